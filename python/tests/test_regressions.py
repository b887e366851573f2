"""Hostile bytes through the binding crash nothing: every fuzz finding of
tests/regressions (whole, and as fuzz_image sees it, after its six bytes of
options), and cut and flipped variants of generated files and of the
corpus's, through info, every layout of read, iter_rows, check, convert and
the Pillow plugin. Only TgaError (and for Pillow its refusals) may come out.

The inputs run in a child interpreter, so that a crash is a failed test
with its input named, not a dead test run.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

import tgafilter
from conftest import pattern, raw_true_color

CHILD = textwrap.dedent(r"""
    import io, os, sys, tempfile, warnings
    import tgafilter, tgafilter.pillow
    from PIL import Image, UnidentifiedImageError

    tgafilter.pillow.register()
    warnings.simplefilter("ignore")
    LAYOUTS = ("rgba", "rgb", "gray", "gray_alpha", "natural", "indexed", "stored")
    out_dir = tempfile.mkdtemp()
    done = 0

    def expected(call):
        try:
            call()
        except tgafilter.TgaError:
            pass

    def pillow(data):
        try:
            with Image.open(io.BytesIO(data)) as im:
                im.load()
        except (UnidentifiedImageError, Image.DecompressionBombError, OSError):
            pass

    for name in sys.stdin.read().split("\0"):
        if not name:
            continue
        with open(name, "rb") as f:
            whole = f.read()
        for data in (whole, whole[6:]):
            sys.stderr.write(f"input {name} ({len(data)} bytes)\n")
            expected(lambda: tgafilter.info(data))
            for layout in LAYOUTS:
                for alpha in ("auto", "keep"):
                    expected(lambda: tgafilter.read(data, layout, alpha))
                expected(lambda: tgafilter.read(data, layout, order="file"))
                expected(lambda: tgafilter.read(data, layout, rows=(1, 3)))
            expected(lambda: [s for s in tgafilter.iter_rows(data, strip=3)])
            expected(lambda: [s for s in tgafilter.iter_rows(data, "indexed", order="bottom")])
            expected(lambda: tgafilter.check(data))
            expected(lambda: tgafilter.convert(data, os.path.join(out_dir, "c.tga"), rle=True))
            with tgafilter.open(data) as f:
                f.info, f.postage_stamp(), f.color_correction()
            pillow(data)
            done += 1
    print(f"replayed {done}")
""")


def variants(data: bytes):
    """Cuts and byte flips of a file, most of them in its header."""
    n = len(data)
    for cut in sorted({0, 1, 17, 18, 19, n // 3, n // 2, n - 27, n - 1}):
        if 0 <= cut < n:
            yield data[:cut]
    for offset in (0, 1, 2, 5, 7, 12, 13, 14, 15, 16, 17, 18, n // 2, n - 10):
        if 0 <= offset < n:
            for value in (0x00, 0xFF, 0x80):
                mutated = bytearray(data)
                mutated[offset] = value
                yield bytes(mutated)


def test_nothing_crashes(tmp_path, regressions):
    inputs = sorted(p for p in regressions.rglob("*") if p.is_file())
    assert inputs, "no fuzz regressions found"
    seeds = [raw_true_color(pattern(5, 7), top=True),
             tgafilter.write(None, pattern(9, 11, 4), rle=True, fields={"author": "a"}),
             tgafilter.write(None, pattern(6, 5, 1)),
             tgafilter.write(None, pattern(6, 5, 3), depth=16, rle=True)]
    corpus = Path(os.environ.get("TGA_CORPUS_DIR", "/nonexistent"))
    if corpus.is_dir():
        seeds += [p.read_bytes() for p in sorted(corpus.rglob("*.tga"))[::6]]
    made = tmp_path / "variants"
    made.mkdir()
    count = 0
    for seed in seeds:
        for variant in variants(seed):
            path = made / f"{count:05d}"
            path.write_bytes(variant)
            inputs.append(path)
            count += 1
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", CHILD], input="\0".join(map(str, inputs)),
                          capture_output=True, text=True, env=env, timeout=900)
    last = done.stderr.strip().splitlines()[-1:] if done.stderr else []
    assert done.returncode == 0, f"status {done.returncode} after {last}:\n{done.stderr[-3000:]}"
    assert done.stdout.strip() == f"replayed {2 * len(inputs)}"
