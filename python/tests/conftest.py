"""What the package's tests share: where things are, and TGA files made by hand.

The tests run on the package that ``import tgafilter`` finds: the build
tree's under ctest (PYTHONPATH), the installed one otherwise. tgatool, the
shared corpus and the fuzz regressions are found from the environment that
ctest sets (TGATOOL, TGA_CORPUS_DIR, TGA_REGRESSIONS_DIR) or beside this
checkout; tests that need one that is absent skip and say so.
"""

from __future__ import annotations

import os
import shutil
import struct
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


def _first_existing(*candidates):
    for candidate in candidates:
        if candidate and Path(candidate).exists():
            return Path(candidate)
    return None


@pytest.fixture(scope="session")
def tgatool() -> Path:
    found = _first_existing(os.environ.get("TGATOOL"), ROOT / "build" / "tools" / "tgatool",
                            shutil.which("tgatool"))
    if found is None:
        pytest.skip("no tgatool: build it (cmake --build build) or set TGATOOL")
    return found


@pytest.fixture(scope="session")
def corpus() -> Path:
    found = _first_existing(os.environ.get("TGA_CORPUS_DIR"), ROOT.parent / "shared" / "tga-corpus")
    if found is None or not (found / "MANIFEST.tsv").exists():
        pytest.skip("no TGA corpus (set TGA_CORPUS_DIR to one with MANIFEST.tsv)")
    return found


@pytest.fixture(scope="session")
def regressions() -> Path:
    found = _first_existing(os.environ.get("TGA_REGRESSIONS_DIR"), ROOT / "tests" / "regressions")
    if found is None:
        pytest.skip("no fuzz regressions folder (tests/regressions of the sources)")
    return found


def header(*, id_length=0, map_type=0, image_type=2, map_first=0, map_length=0, map_bits=0,
           x=0, y=0, width=1, height=1, depth=24, descriptor=0) -> bytes:
    return struct.pack("<BBBHHBHHHHBB", id_length, map_type, image_type, map_first, map_length,
                       map_bits, x, y, width, height, depth, descriptor)


def tga(pixels: bytes, *, image_id=b"", color_map=b"", **fields) -> bytes:
    """A TGA file from its parts, the header's fields by name."""
    fields.setdefault("id_length", len(image_id))
    return header(**fields) + image_id + color_map + pixels


def raw_true_color(rgba: np.ndarray, *, depth=32, top=False, right=False, image_id=b"",
                   attribute_bits=None, rle_packets=None) -> bytes:
    """An uncompressed true-color TGA of an (h, w, 4) picture, stored in the
    order its origin says (bottom-left unless top/right)."""
    h, w, _ = rgba.shape
    rows = rgba if top else rgba[::-1]
    if right:
        rows = rows[:, ::-1]
    bgra = rows[..., [2, 1, 0, 3]]
    data = (bgra if depth == 32 else bgra[..., :3]).tobytes()
    bits = (8 if depth == 32 else 0) if attribute_bits is None else attribute_bits
    descriptor = bits | (0x20 if top else 0) | (0x10 if right else 0)
    return tga(data, image_id=image_id, image_type=2, width=w, height=h, depth=depth,
               descriptor=descriptor)


def pattern(h: int, w: int, channels: int = 4, seed: int = 1) -> np.ndarray:
    """A picture with flat runs and noise, so that run-length data has both
    kinds of packet."""
    rng = np.random.default_rng(seed)
    picture = rng.integers(0, 256, (h, w, channels), dtype=np.uint8)
    picture[:, : w // 3] = rng.integers(0, 256, (h, 1, channels), dtype=np.uint8)
    if channels == 4:
        picture[::3, :, 3] = 255
    return picture


def run_length_picture(path, width: int, height: int) -> None:
    """A 32-bit top-left run-length file written row by row, without holding
    the picture: row y is 128-pixel run packets of the colour (y & 255,
    y >> 8, 0, 255), so that every row can be told apart."""
    head = header(image_type=10, width=width, height=height, depth=32, descriptor=0x28)
    with open(path, "wb") as out:
        out.write(head)
        for y in range(height):
            row = bytes([0x80 | 127, 0, y >> 8, y & 255, 255]) * (width // 128)
            if width % 128:
                row += bytes([0x80 | (width % 128 - 1), 0, y >> 8, y & 255, 255])
            out.write(row)
