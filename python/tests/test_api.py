"""tgafilter's own API: info, read, iter_rows, write, sources and errors."""

from __future__ import annotations

import io
import json
import os
import pickle
import subprocess
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import tgafilter
from conftest import header, pattern, raw_true_color, tga


def rle_raw_packets(rows: bytes, pixel_bytes: int) -> bytes:
    """Run-length data made of raw packets only (at most 128 pixels each,
    never across a row): valid, and independent of our encoder."""
    out = bytearray()
    pixels = len(rows) // pixel_bytes
    for start in range(0, pixels, 128):
        count = min(128, pixels - start)
        out.append(count - 1)
        out += rows[start * pixel_bytes:(start + count) * pixel_bytes]
    return bytes(out)


def stored_rows(rgba, top, right, depth):
    rows = rgba if top else rgba[::-1]
    if right:
        rows = rows[:, ::-1]
    bgra = rows[..., [2, 1, 0, 3]]
    return bgra if depth == 32 else bgra[..., :3]


@pytest.fixture
def picture():
    return pattern(13, 21)


# --- read -------------------------------------------------------------------
@pytest.mark.parametrize("top", [False, True])
@pytest.mark.parametrize("right", [False, True])
@pytest.mark.parametrize("rle", [False, True])
@pytest.mark.parametrize("depth", [24, 32])
def test_every_origin_and_compression(picture, top, right, rle, depth):
    rows = stored_rows(picture, top, right, depth)
    if rle:
        data = b"".join(rle_raw_packets(r.tobytes(), depth // 8) for r in rows)
    else:
        data = rows.tobytes()
    descriptor = (8 if depth == 32 else 0) | (0x20 if top else 0) | (0x10 if right else 0)
    file = tga(data, image_type=10 if rle else 2, width=21, height=13, depth=depth,
               descriptor=descriptor)
    expected = picture if depth == 32 else picture[..., :3]
    got = tgafilter.read(file, layout="rgba" if depth == 32 else "rgb")
    assert got.dtype == np.uint8 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(tgafilter.read(file, "natural"), expected)
    np.testing.assert_array_equal(tgafilter.read(file, order="bottom")[..., :3],
                                  picture[::-1, :, :3])
    # Stored: the file's bytes per pixel, rows in the order asked, not mirrored.
    stored = tgafilter.read(file, "stored")
    unmirrored = rows if top else rows[::-1]
    np.testing.assert_array_equal(stored, unmirrored)


def test_layouts_and_alpha(picture):
    file = raw_true_color(picture, attribute_bits=0)  # 32 bits, no alpha declared
    assert tgafilter.info(file)["alpha"] is False
    assert (tgafilter.read(file)[..., 3] == 255).all()
    np.testing.assert_array_equal(tgafilter.read(file, alpha="keep"), picture)
    assert (tgafilter.read(file, alpha="drop")[..., 3] == 255).all()
    assert tgafilter.read(file, "rgb").shape == (13, 21, 3)
    assert tgafilter.read(file, "natural").shape == (13, 21, 3)
    gray = tgafilter.read(file, "gray")
    assert gray.shape == (13, 21, 1)
    luma = (picture[..., :3].astype(np.float64) @ [0.299, 0.587, 0.114])
    assert np.abs(gray[..., 0] - luma).max() <= 1
    assert tgafilter.read(file, "gray_alpha", alpha="keep").shape == (13, 21, 2)
    with pytest.raises(ValueError):
        tgafilter.read(file, "cmyk")
    with pytest.raises(ValueError):
        tgafilter.read(file, alpha="maybe")


def test_rows(picture):
    file = raw_true_color(picture)
    whole = tgafilter.read(file)
    np.testing.assert_array_equal(tgafilter.read(file, rows=slice(3, 7)), whole[3:7])
    np.testing.assert_array_equal(tgafilter.read(file, rows=(2, 5)), whole[2:5])
    np.testing.assert_array_equal(tgafilter.read(file, rows=range(0, 2)), whole[:2])
    np.testing.assert_array_equal(tgafilter.read(file, rows=slice(-4, None)), whole[-4:])
    assert tgafilter.read(file, rows=slice(5, 5)).shape == (0, 21, 4)
    with pytest.raises(ValueError):
        tgafilter.read(file, rows=slice(0, 10, 2))


def test_indexed_gives_the_palette():
    rng = np.random.default_rng(3)
    palette = rng.integers(0, 256, (40, 3), dtype=np.uint8)
    indexes = rng.integers(0, 40, (9, 11), dtype=np.uint8)
    file = tgafilter.write(None, indexes, palette=palette)
    assert tgafilter.info(file)["kind"] == "color-mapped"
    got, entries = tgafilter.read(file, "indexed")
    assert got.shape == (9, 11, 1) and entries.shape == (256, 4)
    np.testing.assert_array_equal(got[..., 0], indexes)
    np.testing.assert_array_equal(entries[:40, :3], palette)
    np.testing.assert_array_equal(entries[got[..., 0]][..., :3], tgafilter.read(file, "rgb"))


def test_sixteen_bit_pixels_and_the_attribute_bit():
    # A1R5G5B5: blue opaque, green with the attribute bit clear.
    file = tga(np.array([0x801F, 0x03E0], "<u2").tobytes(), width=2, height=1, depth=16,
               descriptor=0x21)
    assert tgafilter.info(file)["alpha"] is False
    np.testing.assert_array_equal(tgafilter.read(file)[0], [[0, 0, 255, 255], [0, 255, 0, 255]])
    np.testing.assert_array_equal(tgafilter.read(file, alpha="keep")[0, :, 3], [255, 0])


# --- iter_rows ------------------------------------------------------------------
def test_iter_rows_gives_the_picture_in_strips(picture):
    file = raw_true_color(picture)
    strips = list(tgafilter.iter_rows(file, strip=4))
    assert [s.shape[0] for s in strips] == [4, 4, 4, 1]
    np.testing.assert_array_equal(np.concatenate(strips), tgafilter.read(file))
    ys = [y for y, _ in tgafilter.iter_rows(file, strip=5, with_y=True)]
    assert ys == [0, 5, 10]
    bottom = [y for y, _ in tgafilter.iter_rows(file, strip=5, with_y=True, order="bottom")]
    assert bottom == [12, 7, 2]
    assert len(list(tgafilter.iter_rows(file, rows=slice(2, 4)))) == 1
    assert list(tgafilter.iter_rows(file, rows=slice(4, 4))) == []
    with pytest.raises(ValueError):
        tgafilter.iter_rows(file, strip=0)


def test_iter_rows_palette_and_format():
    indexes = np.arange(64, dtype=np.uint8).reshape(8, 8) % 5
    file = tgafilter.write(None, indexes, palette=[[i * 10, 0, 0] for i in range(5)])
    rows = tgafilter.iter_rows(file, "indexed", strip=3)
    assert rows.format["channels"] == 1 and rows.format["rows"] == 8
    got = np.concatenate(list(rows))
    np.testing.assert_array_equal(got[..., 0], indexes)
    assert rows.palette[4, 0] == 40


def test_a_damaged_file_gives_its_rows_then_the_error(picture):
    file = raw_true_color(picture, top=True)
    cut = file[: 18 + 21 * 4 * 5 + 7]  # five whole rows and a bit
    got = []
    with pytest.raises(tgafilter.TgaError) as caught:
        for strip in tgafilter.iter_rows(cut, strip=2):
            got.append(strip)
    assert caught.value.status == tgafilter.Status.TRUNCATED
    np.testing.assert_array_equal(np.concatenate(got), picture[:5])
    with pytest.raises(tgafilter.TgaError) as caught:
        tgafilter.read(cut)
    assert caught.value.status == tgafilter.Status.TRUNCATED
    assert "row" in caught.value.message


def test_a_file_in_use_is_refused_not_shared(picture):
    with tgafilter.open(raw_true_color(picture)) as f:
        rows = f.iter_rows(strip=1)
        next(rows)
        with pytest.raises(ValueError, match="in use"):
            f.read()
        rows.close()
        assert f.read().shape == (13, 21, 4)
        still_open = f.iter_rows(strip=1)
        next(still_open)
    # Closing the file closes its iterators first.
    with pytest.raises(StopIteration):
        next(still_open)
    with pytest.raises(ValueError, match="closed"):
        f.read()


# --- sources ------------------------------------------------------------------
def test_every_kind_of_source(tmp_path, picture):
    file = raw_true_color(picture)
    path = tmp_path / "a.tga"
    path.write_bytes(file)
    expected = tgafilter.read(file)
    sources = [str(path), path, file, bytearray(file), memoryview(file), io.BytesIO(file)]
    for source in sources:
        np.testing.assert_array_equal(tgafilter.read(source), expected)
    with open(path, "rb") as stream:
        stream.read(5)  # read whole from its start, wherever it stands
        np.testing.assert_array_equal(tgafilter.read(stream), expected)
    # The descriptor is our own: the file object may be closed first.
    stream = open(path, "rb")
    tga_file = tgafilter.open(stream)
    stream.close()
    np.testing.assert_array_equal(tga_file.read(), expected)
    tga_file.close()
    # A pipe: read whole, once.
    read_end, write_end = os.pipe()
    with os.fdopen(write_end, "wb") as w:
        w.write(file)
    with os.fdopen(read_end, "rb") as r:
        np.testing.assert_array_equal(tgafilter.read(r), expected)

    class OnlyRead:
        def __init__(self):
            self.data = io.BytesIO(file)

        def read(self, n=-1):
            return self.data.read(n)

    np.testing.assert_array_equal(tgafilter.read(OnlyRead()), expected)
    with pytest.raises(TypeError):
        tgafilter.read(12)


def test_a_changing_buffer_is_copied(picture):
    data = bytearray(raw_true_color(picture))
    f = tgafilter.open(data)
    data[18:] = bytes(len(data) - 18)
    np.testing.assert_array_equal(f.read(), picture)
    f.close()


# --- errors --------------------------------------------------------------------
def test_errors_are_os_errors_with_the_library_words(tmp_path):
    path = tmp_path / "short.tga"
    path.write_bytes(header(width=4, height=4, depth=24) + bytes(20))
    with pytest.raises(OSError) as caught:
        tgafilter.read(path)
    error = caught.value
    assert isinstance(error, tgafilter.TgaError)
    assert error.status == tgafilter.Status.TRUNCATED and error.status == 6
    assert error.filename == str(path) and str(error).startswith(str(path) + ": ")
    assert error.filter_call == "fltLoad" and error.filter_status == -7
    assert error.rows_delivered == 1
    again = pickle.loads(pickle.dumps(error))
    assert (again.status, again.message, again.filename, again.rows_delivered) == (
        error.status, error.message, error.filename, error.rows_delivered)
    with pytest.raises(FileNotFoundError):
        tgafilter.read(tmp_path / "missing.tga")
    not_tga = tgafilter.info(b"GIF89a" + bytes(40))
    assert not_tga["ok"] is False and not_tga["message"]
    with pytest.raises(tgafilter.TgaError) as caught:
        tgafilter.read(b"GIF89a" + bytes(40))
    assert caught.value.status == tgafilter.Status.NOT_TGA


@pytest.mark.parametrize("image_type", [2, 10])
def test_a_header_alone_allocates_nothing_on_its_word(image_type):
    # 65535 x 65535 at 32 bits would be 16 GiB.
    file = header(image_type=image_type, width=65535, height=65535, depth=32, descriptor=8)
    tracemalloc.start()
    try:
        with pytest.raises(tgafilter.TgaError):
            tgafilter.read(file)
        with pytest.raises(tgafilter.TgaError):
            for _ in tgafilter.iter_rows(file):
                pass
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 << 20
    with tgafilter.open(file, max_pixels=1 << 20) as limited:
        with pytest.raises(tgafilter.TgaError) as caught:
            limited.read()
    assert caught.value.status == tgafilter.Status.LIMIT


# --- write --------------------------------------------------------------------
@pytest.mark.parametrize("channels,depth", [(1, None), (1, 24), (2, None), (3, None), (3, 16),
                                            (3, 8), (4, None), (4, 16)])
@pytest.mark.parametrize("rle", [False, True])
def test_write_and_read_back(channels, depth, rle):
    if depth == 8:
        picture = pattern(10, 12, 3, seed=4) // 64 * 64  # few colors
    else:
        picture = pattern(10, 12, channels, seed=4)
    if depth == 16:
        picture = picture // 8 * 8 | picture // 32  # what 5 bits keep
        if channels == 4:
            picture[..., 3] = np.where(picture[..., 3] >= 128, 255, 0)
    result = {}
    data = tgafilter.write(None, picture, depth=depth, rle=rle)
    facts = tgafilter.info(data)
    assert facts["compression"] == ("run-length" if rle else "uncompressed")
    assert facts["tgaVersion"] == 2 and facts["extension"]["software"] == "tgafilter"
    layout = {1: "gray", 2: "gray_alpha", 3: "rgb", 4: "rgba"}[channels]
    got = tgafilter.read(data, layout, alpha="keep" if channels in (2, 4) else "auto")
    np.testing.assert_array_equal(got, picture if picture.ndim == 3 else picture[..., None])
    del result


def test_write_destinations_and_fields(tmp_path):
    picture = pattern(6, 5, 3)
    fields = {"author": "Ada", "comments": ["one", "two"], "job": "tests",
              "jobTime": (1, 2, 3), "softwareVersion": "4.13b",
              "date": {"year": 2024, "month": 5, "day": 6, "hour": 7, "minute": 8, "second": 9},
              "keyColor": (1, 2, 3, 4), "pixelAspectRatio": (4, 3), "gamma": (22, 10)}
    result = tgafilter.write(tmp_path / "a.tga", picture, fields=fields, image_id=b"ID!")
    assert result["depth"] == 24 and result["run_length"] is False
    stream = io.BytesIO()
    tgafilter.write(stream, picture, fields=fields, image_id=b"ID!")
    assert stream.getvalue() == (tmp_path / "a.tga").read_bytes()
    facts = tgafilter.info(tmp_path / "a.tga")
    x = facts["extension"]
    assert facts["imageId"] == "ID!"
    assert (x["author"], x["comments"], x["job"]) == ("Ada", ["one", "two"], "tests")
    assert x["jobTime"] == {"hours": 1, "minutes": 2, "seconds": 3}
    assert x["softwareVersion"] == "4.13b" and x["software"] == ""
    assert x["date"] == fields["date"]
    assert x["keyColor"] == {"red": 1, "green": 2, "blue": 3, "alpha": 4}
    assert x["pixelAspectRatio"] == {"numerator": 4, "denominator": 3}
    assert x["gamma"]["value"] == pytest.approx(2.2)
    # The fields of a file write another file with the same fields.
    copy = tgafilter.write(None, picture, fields=x)
    assert tgafilter.info(copy)["extension"] == x


def test_write_refusals():
    with pytest.raises(TypeError):
        tgafilter.write(None, np.zeros((2, 2, 3), np.float32))
    with pytest.raises(ValueError):
        tgafilter.write(None, np.zeros((2, 2, 5), np.uint8))
    with pytest.raises(ValueError):
        tgafilter.write(None, np.zeros((2, 2, 3), np.uint8), fields={"colour": 1})
    with pytest.raises(ValueError):
        tgafilter.write(None, np.zeros((2, 2, 3), np.uint8), fields={"author": "x" * 41})
    with pytest.raises(tgafilter.TgaError) as caught:
        tgafilter.write(None, pattern(20, 20, 3), depth=8)
    assert caught.value.status == tgafilter.Status.TOO_MANY_COLORS

    class Full:
        def write(self, data):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space"):
        tgafilter.write(Full(), pattern(8, 8, 3))


# --- the same facts and files as tgatool ----------------------------------------
def _comparable(ours, theirs):
    """Both sides without what the Python side gives otherwise: the name, and
    the strings that the JSON could only give in the \\xHH form (beside a
    *Escaped key), whose bytes Python's str carries as they are."""
    if isinstance(ours, dict) and isinstance(theirs, dict):
        escaped = {k[: -len("Escaped")] for k in theirs if k.endswith("Escaped")}
        drop = escaped | {k for k in theirs if k.endswith("Escaped")} | {"file"}
        keys = (set(ours) | set(theirs)) - drop
        return ({k: _comparable(ours.get(k), theirs.get(k))[0] for k in keys if k in ours},
                {k: _comparable(ours.get(k), theirs.get(k))[1] for k in keys if k in theirs})
    return ours, theirs


def _info_files(corpus_dir: Path | None, tmp_path: Path) -> list[Path]:
    made = [tmp_path / f"{n}.tga" for n in range(3)]
    made[0].write_bytes(tgafilter.write(None, pattern(5, 6), rle=True, fields={"author": "me"}))
    made[1].write_bytes(header(width=9, height=9) + bytes(30))
    made[2].write_bytes(b"\x00" * 10)
    files = list(made)
    if corpus_dir is not None:
        files += sorted(p for p in corpus_dir.rglob("*") if p.suffix.lower() == ".tga")
    return files


def test_info_is_tgatool_info_json(tgatool, tmp_path):
    corpus_dir = os.environ.get("TGA_CORPUS_DIR")
    corpus_path = Path(corpus_dir) if corpus_dir and Path(corpus_dir).is_dir() else None
    files = _info_files(corpus_path, tmp_path)
    out = subprocess.run([str(tgatool), "info", "--json", *map(str, files)], capture_output=True)
    reports = json.loads(out.stdout)
    assert len(reports) == len(files)
    for path, report in zip(files, reports):
        mine = tgafilter.info(path)
        assert mine["file"] == str(path)
        ours, theirs = _comparable(mine, report)
        assert ours == theirs, path


def test_convert_writes_what_tgatool_convert_writes(tgatool, tmp_path):
    source = tmp_path / "in.tga"
    source.write_bytes(raw_true_color(pattern(17, 19), top=True))
    for options, flags in [({"rle": True}, ["--rle"]), ({"depth": 16}, ["--depth", "16"]),
                           ({}, [])]:
        ours, theirs = tmp_path / "ours.tga", tmp_path / "theirs.tga"
        tgafilter.convert(source, ours, software="tgatool", **options)
        subprocess.run([str(tgatool), "convert", str(source), str(theirs), "--force", *flags],
                       check=True)
        assert ours.read_bytes() == theirs.read_bytes(), options
