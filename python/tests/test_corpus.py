"""The shared corpus through tgafilter.read and through the Pillow plugin,
from a path, from bytes and from BytesIO, judged by the rule of
tools/tests/corpus_check.cpp: each decode as RGBA against the reference
decode that the file's source project ships, compared as that project
compares (5-bit sources within 1, MegaZeux's within 3 and by colour alone
where it expects opaque pixels, rgb555 references at 5 bits). The files
that may differ are tools/tests/corpus-known-mismatches.txt's, with their
reasons: 182 of the 188 files with a reference match.
"""

from __future__ import annotations

import csv
import io
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import tgafilter
import tgafilter.pillow
from conftest import ROOT

KNOWN = ROOT / "tools" / "tests" / "corpus-known-mismatches.txt"
# Pillow opens names and file objects; bytes reach it as BytesIO.
READ_SOURCES = ("path", "bytes", "BytesIO", "file")
PILLOW_SOURCES = ("path", "file", "BytesIO")


def known_mismatches() -> set[str]:
    names = set()
    for line in KNOWN.read_text().splitlines():
        if line and not line.startswith("#"):
            names.add(line.split()[0])
    return names


def entries(corpus: Path) -> list[dict]:
    with open(corpus / "MANIFEST.tsv", newline="") as f:
        return [row for row in csv.DictReader(f, delimiter="\t") if row.get("reference")]


class Reference:
    def __init__(self, corpus: Path, entry: dict, facts: dict):
        path = corpus / entry["reference"]
        count = facts["width"] * facts["height"]
        five_bit_source = (
            (facts["kind"] == 2 and facts["pixel_depth"] <= 16)
            or (facts["kind"] == 1 and facts["color_map_entry_size"] <= 16))
        self.tolerance = 1 if five_bit_source else 0
        self.has_alpha, self.five_bit = True, False
        if path.suffix == ".png":
            with Image.open(path) as im:
                if im.size[0] * im.size[1] != count:
                    raise ValueError(f"reference is {im.size[0]}x{im.size[1]}")
                self.pixels = np.asarray(im.convert("RGBA")).reshape(-1, 4).astype(np.int32)
            return
        data = np.frombuffer(path.read_bytes(), np.uint8)
        per_pixel = data.size // max(count, 1)
        if per_pixel * count != data.size or not 1 <= per_pixel <= 4:
            raise ValueError("reference size does not fit the image")
        data = data.reshape(count, per_pixel).astype(np.int32)
        if per_pixel == 1:
            self.pixels = np.concatenate([np.repeat(data, 3, 1), np.full((count, 1), 255)], 1)
        elif per_pixel == 2:
            word = data[:, 0] | (data[:, 1] << 8)  # rgb555, red on top
            self.pixels = np.stack([(word >> 10) & 31, (word >> 5) & 31, word & 31,
                                    np.full(count, 255)], 1)
        elif per_pixel == 3:
            self.pixels = np.concatenate([data, np.full((count, 1), 255)], 1)
        else:
            self.pixels = data
        self.five_bit = per_pixel == 2
        self.has_alpha = per_pixel == 4
        if self.five_bit:
            self.tolerance = 0
        if entry["source"] == "megazeux":
            if five_bit_source:
                self.tolerance = 3
            if facts["pixel_depth"] != 32 and facts["color_map_entry_size"] != 32:
                self.pixels = self.pixels.copy()
                self.pixels[:, 3] = 255

    def differs(self, rgba: np.ndarray) -> str:
        decoded = rgba.reshape(-1, 4).astype(np.int32)
        if decoded.shape != self.pixels.shape:
            return f"decoded {decoded.shape[0]} pixels, the reference {self.pixels.shape[0]}"
        if self.five_bit:
            decoded = decoded.copy()
            decoded[:, :3] >>= 3
        delta = np.abs(decoded[:, :3] - self.pixels[:, :3]).max(axis=1, initial=0)
        bad = delta > self.tolerance
        if self.has_alpha:
            bad |= decoded[:, 3] != self.pixels[:, 3]
        if not bad.any():
            return ""
        first = int(np.argmax(bad))
        return (f"{int(bad.sum())} of {bad.size} pixels differ; first {first}: decoded "
                f"{decoded[first].tolist()}, reference {self.pixels[first].tolist()}")


def source_of(path: Path, kind: str):
    if kind == "path":
        return path
    if kind == "file":
        return open(path, "rb")
    data = path.read_bytes()
    return data if kind == "bytes" else io.BytesIO(data)


def decode_with_read(src) -> np.ndarray:
    return tgafilter.read(src, "rgba")


def decode_with_pillow(src) -> np.ndarray:
    with Image.open(src) as im:
        assert isinstance(im, tgafilter.pillow.TgaImageFile), type(im)
        return np.asarray(im.convert("RGBA"))


@pytest.fixture(scope="module", autouse=True)
def plugin():
    tgafilter.pillow.register()
    yield
    tgafilter.pillow.unregister()


@pytest.mark.parametrize("decoder,kind",
                         [(decode_with_read, k) for k in READ_SOURCES]
                         + [(decode_with_pillow, k) for k in PILLOW_SOURCES],
                         ids=[f"read-{k}" for k in READ_SOURCES]
                         + [f"pillow-{k}" for k in PILLOW_SOURCES])
def test_the_corpus_matches_182_of_188(corpus, decoder, kind):
    known = known_mismatches()
    matched, unexpected, now_matching = 0, [], []
    listed = entries(corpus)
    for entry in listed:
        path = corpus / entry["file"]
        try:
            with tgafilter.open(path) as f:
                facts = f.facts
            reference = Reference(corpus, entry, facts)
            source = source_of(path, kind)
            try:
                why = reference.differs(decoder(source))
            finally:
                if kind == "file":
                    source.close()
        except (OSError, ValueError, SyntaxError) as error:
            why = f"{type(error).__name__}: {error}"
        if not why:
            matched += 1
            if entry["file"] in known:
                now_matching.append(entry["file"])
        elif entry["file"] not in known:
            unexpected.append(f"{entry['file']}: {why}")
    assert not unexpected, "\n".join(unexpected)
    assert not now_matching, f"now matching, take off the known list: {now_matching}"
    assert (matched, len(listed)) == (182, 188)
