#!/usr/bin/python3
"""tgatool against Pillow, command by command, in pairs: each pair runs the
two commands one after the other, so that a machine whose speed drifts
(other jobs, the page cache) touches both alike; the ratio is taken pair by
pair and its median, least and greatest are printed with each command's
median wall time. Outputs are flushed by tgatool as always; Pillow flushes
nothing. Not run by CI (minutes); the pictures come from bench/tool-bench.sh.

  bench/pair-bench.py [build-dir]            encode and convert at 4096², 24 and 32 bits
  SIZES="4096 16384" RUNS=5 bench/pair-bench.py
  BATCH=200 bench/pair-bench.py              also convert -j of 200 files of 1024²
                                             against a pool of as many Pillow processes
Pictures: $TOOL_BENCH_DIR (default /tmp/tgatool-tool-bench), made by
bench/photo.py when missing, as tool-bench.sh makes them (photo-like,
bottom-left).
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
TOOL = os.path.join(BUILD, "tools", "tgatool")
WORK = os.environ.get("TOOL_BENCH_DIR", "/tmp/tgatool-tool-bench")
SIZES = os.environ.get("SIZES", "4096").split()
RUNS = int(os.environ.get("RUNS", "5"))
BATCH = int(os.environ.get("BATCH", "0"))
PYTHON = "/usr/bin/python3"

PILLOW_SAVE = """
import sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
picture = Image.open(sys.argv[1])
if sys.argv[3] == "rle": picture.save(sys.argv[2], compression="tga_rle")
else: picture.save(sys.argv[2])
"""

PILLOW_POOL = """
import os, sys
from multiprocessing import Pool
from PIL import Image
def one(names):
    Image.open(names[0]).save(names[1], compression="tga_rle")
if __name__ == "__main__":
    workers, out, names = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    with Pool(workers) as pool:
        pool.map(one, [(n, os.path.join(out, os.path.basename(n))) for n in names])
"""

PHOTO = os.path.join(ROOT, "bench", "photo.py")


def picture(size, depth, kind):
    name = os.path.join(WORK, "pair-%s-%s%s" % (size, depth, kind))
    if not os.path.exists(name):
        form = "png" if kind == ".png" else "rle" if kind == "-rle.tga" else "raw"
        subprocess.run([PYTHON, PHOTO, str(size), depth, form, name], check=True)
    return name


def wall(command):
    """Seconds of one run; the outputs it names are removed first, so that
    no run pays for freeing another's file."""
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def pair(label, ours, theirs, outputs):
    times = []
    for run in range(RUNS + 1):  # the first pair warms the page cache
        for name in outputs:  # a name ending in / is a folder, made anew
            if name.endswith("/"):
                shutil.rmtree(name, ignore_errors=True)
                os.makedirs(name)
            elif os.path.exists(name):
                os.remove(name)
        a, b = wall(ours), wall(theirs)
        if run > 0:
            times.append((a, b))
    ratios = sorted(b / a for a, b in times)
    print("| %s | %.3f | %.3f | %.2f × (%.2f-%.2f) |" % (
        label, statistics.median(a for a, _ in times), statistics.median(b for _, b in times),
        statistics.median(ratios), ratios[0], ratios[-1]), flush=True)


def main():
    if not os.access(TOOL, os.X_OK):
        sys.exit("no tgatool in %s/tools (build first)" % BUILD)
    os.makedirs(WORK, exist_ok=True)
    out = lambda name: os.path.join(WORK, "pair-out-" + name)
    print("| command | tgatool s | Pillow s | Pillow ÷ tgatool, median (least-greatest) |")
    print("|---|---|---|---|")
    for size in SIZES:
        for depth in ("24", "32"):
            png, raw, rle = (picture(size, depth, k) for k in (".png", ".tga", "-rle.tga"))
            for flag, mode, what in (([], "raw", "raw"), (["--rle"], "rle", "run-length")):
                pair("encode %s² %s-bit PNG → %s" % (size, depth, what),
                     [TOOL, "encode", "-q"] + flag + [png, out("a.tga")],
                     [PYTHON, "-c", PILLOW_SAVE, png, out("b.tga"), mode], [out("a.tga"), out("b.tga")])
            pair("convert %s² %s-bit raw → run-length" % (size, depth),
                 [TOOL, "convert", "-q", "--rle", raw, out("a.tga")],
                 [PYTHON, "-c", PILLOW_SAVE, raw, out("b.tga"), "rle"], [out("a.tga"), out("b.tga")])
            pair("convert %s² %s-bit run-length → raw" % (size, depth),
                 [TOOL, "convert", "-q", "--raw", rle, out("a.tga")],
                 [PYTHON, "-c", PILLOW_SAVE, rle, out("b.tga"), "raw"], [out("a.tga"), out("b.tga")])
    if BATCH:
        one = picture(1024, "24", ".tga")
        folder = os.path.join(WORK, "pair-batch")
        os.makedirs(folder, exist_ok=True)
        names = []
        for i in range(BATCH):
            name = os.path.join(folder, "f%04d.tga" % i)
            if not os.path.exists(name):
                shutil.copyfile(one, name)
            names.append(name)
        workers = str(min(7, os.cpu_count() or 1))
        pair("convert -j %s --rle of %d files of 1024² 24-bit" % (workers, BATCH),
             [TOOL, "convert", "-q", "-j", workers, "--rle", "-o", out("batch-a")] + names,
             [PYTHON, "-c", PILLOW_POOL, workers, out("batch-b")] + names,
             [out("batch-a") + "/", out("batch-b") + "/"])


main()
