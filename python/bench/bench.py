"""Benchmarks of the Python package beside Debian's Pillow, in one run.

    python3 python/bench/bench.py [read] [memory] [batch] [--size 4096] [--runs 7]

read    tgafilter.read(f) against numpy.asarray(Image.open(f)) (Pillow's own
        reader), and Image.open(f).load() through our plugin against
        Pillow's own plugin, on 24 and 32-bit files, raw and run-length;
        the median of --runs, files in the page cache.
memory  the peak resident memory of one read beyond the interpreter's,
        beside the array's size, each in a fresh process; and iter_rows
        over a 16384 x 16384 32-bit picture.
batch   tgafilter.batch.convert (to run-length) of --files files on a
        LocalCluster of 1, 2 and 4 worker processes (the cluster started
        before the clock).

Prints Markdown tables; nothing is asserted. Needs the package importable
(PYTHONPATH=build/python after a CMake build, or pip installed).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
from PIL import Image

import tgafilter
import tgafilter.pillow


def picture(size: int, channels: int, seed: int = 1) -> np.ndarray:
    """Each row 28 % flat and 72 % noise, as the project's other benchmarks."""
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, 256, (size, size, channels), dtype=np.uint8)
    flat = size * 28 // 100
    pixels[:, :flat] = rng.integers(0, 256, (size, 1, channels), dtype=np.uint8)
    return pixels


# One reader on one file in a process of its own, so that each starts from
# the same allocator state (a fresh picture's pages cost as much as decoding
# it): the median of the runs after one untimed run.
TIMED = textwrap.dedent("""
    import statistics, sys, time
    import numpy as np
    from PIL import Image
    import tgafilter, tgafilter.pillow
    path, how, layout, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if how == "plugin-load":
        tgafilter.pillow.register()

    def read():
        return tgafilter.read(path, layout)

    def pillow_array():
        with Image.open(path) as im:
            return np.asarray(im)

    def load():
        with Image.open(path) as im:
            im.load()

    call = {"read": read, "pillow-array": pillow_array, "pillow-load": load,
            "plugin-load": load}[how]
    call()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    print(statistics.median(times) * 1000)
""")


def median_ms(path: Path, how: str, layout: str, runs: int) -> float:
    out = subprocess.run([sys.executable, "-c", TIMED, str(path), how, layout, str(runs)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout)


def pillow_array(path):
    with Image.open(path) as im:
        return np.asarray(im)


def bench_read(folder: Path, size: int, runs: int) -> None:
    print(f"\n### Reading {size} x {size} pictures (median of {runs}, ms; each reader in a "
          "process of its own)\n")
    print("| file | MiB | `tgafilter.read` | `numpy.asarray(Image.open(f))` | × | "
          "plugin `load()` | Pillow's `load()` | × |")
    print("|:---|---:|---:|---:|---:|---:|---:|---:|")
    for depth in (24, 32):
        pixels = picture(size, depth // 8)
        for rle in (False, True):
            path = folder / f"{depth}{'-rle' if rle else ''}.tga"
            tgafilter.write(path, pixels, rle=rle)
            layout = "rgb" if depth == 24 else "rgba"
            # The same pixels from every reader before any clock.
            tgafilter.pillow.unregister()
            assert np.array_equal(pillow_array(path), pixels)
            assert np.array_equal(tgafilter.read(path, layout), pixels)
            tgafilter.pillow.register()
            assert np.array_equal(pillow_array(path), pixels)
            tgafilter.pillow.unregister()
            ours = median_ms(path, "read", layout, runs)
            theirs = median_ms(path, "pillow-array", layout, runs)
            pillow_load = median_ms(path, "pillow-load", layout, runs)
            plugin_load = median_ms(path, "plugin-load", layout, runs)
            mib = path.stat().st_size / (1 << 20)
            print(f"| {depth}-bit {'run-length' if rle else 'raw'} | {mib:.1f} | {ours:.1f} | "
                  f"{theirs:.1f} | {theirs / ours:.1f} | {plugin_load:.1f} | {pillow_load:.1f} | "
                  f"{pillow_load / plugin_load:.2f} |")


# One read in a fresh process: the peak resident memory is reset just before
# it (clear_refs 5 resets VmHWM), so that the increase is the read's alone.
PEAK = textwrap.dedent("""
    import sys
    import numpy as np
    import tgafilter

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024

    path, how, small, layout = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    tgafilter.read(small)  # the machinery, once
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    if how == "read":
        pixels = tgafilter.read(path, layout)
        size = pixels.nbytes
    else:
        size = 0
        for strip in tgafilter.iter_rows(path, layout, strip=64):
            size = max(size, strip.nbytes)
    print(status("VmHWM") - before, size)
""")


def bench_memory(folder: Path, size: int) -> None:
    print("\n### Peak resident memory of one read, beyond the process's before it (MiB)\n")
    print("| file | call | array or strip | peak increase |")
    print("|:---|:---|---:|---:|")
    small = folder / "small.tga"
    tgafilter.write(small, np.zeros((4, 4, 4), np.uint8))
    for depth in (24, 32):
        for rle in (False, True):
            path = folder / f"{depth}{'-rle' if rle else ''}.tga"
            if not path.exists():
                tgafilter.write(path, picture(size, depth // 8), rle=rle)
            layout = "rgb" if depth == 24 else "rgba"
            out = subprocess.run([sys.executable, "-c", PEAK, str(path), "read", str(small),
                                  layout], capture_output=True, text=True, check=True).stdout.split()
            grew, array = int(out[0]), int(out[1])
            print(f"| {size}² {depth}-bit {'run-length' if rle else 'raw'} | `read` | "
                  f"{array / (1 << 20):.1f} | {grew / (1 << 20):.1f} |")
    big = folder / "16384.tga"
    side = 16384
    with open(big, "wb") as out:
        out.write(bytes([0, 0, 10] + [0] * 9) + side.to_bytes(2, "little") * 2 + bytes([32, 0x28]))
        for y in range(side):
            out.write(bytes([0xFF, 0, y >> 8, y & 255, 255]) * (side // 128))
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", PEAK, str(big), "iter", str(small), "rgba"],
                         capture_output=True, text=True, check=True).stdout.split()
    seconds = time.perf_counter() - start
    print(f"| 16384² 32-bit run-length (1 GiB of pixels) | `iter_rows(strip=64)` | "
          f"{int(out[1]) / (1 << 20):.1f} | {int(out[0]) / (1 << 20):.1f} "
          f"(whole run {seconds:.2f} s) |")


def bench_batch(folder: Path, files: int, size: int) -> None:
    from distributed import Client, LocalCluster

    from tgafilter import batch

    inputs = folder / "batch-in"
    inputs.mkdir(exist_ok=True)
    names = []
    for n in range(files):
        path = inputs / f"{n:04d}.tga"
        if not path.exists():
            tgafilter.write(path, picture(size, 3, seed=n))
        names.append(path)
    mib = sum(p.stat().st_size for p in names) / (1 << 20)
    print(f"\n### `tgafilter.batch.convert` of {files} files of {size} x {size} 24-bit "
          f"({mib:.0f} MiB) to run-length, on {os.cpu_count()} cores\n")
    print("| workers | seconds | files/s | MiB/s | speed-up |")
    print("|---:|---:|---:|---:|---:|")
    first = None
    for workers in (1, 2, 4):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            batch.verify(names[:workers * 2], client=client)  # workers warm
            out = folder / f"batch-out-{workers}"
            start = time.perf_counter()
            results = batch.convert(names, out, client=client, rle=True)
            seconds = time.perf_counter() - start
        assert all(r.ok for r in results)
        first = first or seconds
        print(f"| {workers} | {seconds:.2f} | {files / seconds:.0f} | {mib / seconds:.0f} | "
              f"{first / seconds:.2f} |")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("what", nargs="*", default=["read", "memory", "batch"])
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--files", type=int, default=400)
    parser.add_argument("--batch-size", type=int, default=512)
    args = parser.parse_args()
    print(f"tgafilter {tgafilter.__version__}, Pillow {Image.__version__}, "
          f"numpy {np.__version__}, Python {sys.version.split()[0]}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(prefix="tgafilter-bench-") as folder:
        if "read" in args.what:
            bench_read(Path(folder), args.size, args.runs)
        if "memory" in args.what:
            bench_memory(Path(folder), args.size)
        if "batch" in args.what:
            bench_batch(Path(folder), args.files, args.batch_size)


if __name__ == "__main__":
    main()
