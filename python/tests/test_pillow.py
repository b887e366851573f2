"""The Pillow plugin: the behaviours that Pillow's own TGA tests
(Tests/test_file_tga.py) check, one test of ours for each of theirs, on
Pillow's own test files (the shared corpus keeps them under pillow/); where
we differ on purpose, the test checks what we do instead, and
python/README.md lists each difference with its reason. Then the plugin's
own promises: registration, laziness, memory.
"""

from __future__ import annotations

import io
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageFile, UnidentifiedImageError

import tgafilter
import tgafilter.pillow
from conftest import header


@pytest.fixture(autouse=True)
def plugin():
    tgafilter.pillow.register()
    yield
    tgafilter.pillow.register()  # a test may change the settings


@pytest.fixture(scope="session")
def images(corpus) -> Path:
    folder = corpus / "pillow"
    if not (folder / "tga" / "common").is_dir():
        pytest.skip("the corpus has no pillow/ folder (Pillow's TGA test files)")
    return folder


def same_pixels(a: Image.Image, b: Image.Image) -> bool:
    return a.mode == b.mode and a.size == b.size and np.array_equal(np.asarray(a), np.asarray(b))


def hopper(mode: str) -> Image.Image:
    rng = np.random.default_rng(5)
    rgb = Image.fromarray(rng.integers(0, 256, (32, 40, 3), dtype=np.uint8))
    return rgb.convert(mode)


# --- Pillow's test_sanity: every mode, origin and compression, and a round trip
SIZE_MODES = [("1x1", "L"), ("200x32", "L"), ("200x32", "LA"), ("200x32", "P"),
              ("200x32", "RGB"), ("200x32", "RGBA")]


@pytest.mark.parametrize("size,mode", SIZE_MODES)
@pytest.mark.parametrize("origin", ["tl", "bl"])
@pytest.mark.parametrize("rle", [True, False])
def test_sanity(images, tmp_path, size, mode, origin, rle):
    common = images / "tga" / "common"
    with Image.open(common / f"{size}_{mode.lower()}.png") as reference:
        tga_path = common / f"{size}_{mode.lower()}_{origin}_{'rle' if rle else 'raw'}.tga"
        with Image.open(tga_path) as original:
            assert isinstance(original, tgafilter.pillow.TgaImageFile)
            assert original.format == "TGA"
            assert original.get_format_mimetype() == "image/x-tga"
            if rle:
                assert original.info["compression"] == "tga_rle"
            assert original.info["orientation"] == (1 if origin == "tl" else -1)
            if mode == "P":
                assert original.getpalette() == reference.getpalette()
            assert same_pixels(original, reference)

            out = tmp_path / "temp.tga"
            original.save(out, rle=rle)
            with Image.open(out) as saved:
                if rle:
                    assert saved.info["compression"] == original.info["compression"]
                # Difference: our writer writes bottom-left files only.
                assert saved.info["orientation"] == -1
                if mode == "P":
                    assert saved.getpalette() == original.getpalette()
                if mode == "LA":
                    # Difference: LA is written as 32-bit RGBA (no gray type in the filter).
                    assert saved.mode == "RGBA"
                    assert same_pixels(saved.convert("LA"), original)
                else:
                    assert same_pixels(saved, original)


def test_palette_depth_8(images):
    # A header of a map of 8-bit entries that the file does not hold.
    with pytest.raises(UnidentifiedImageError):
        Image.open(images / "p_8.tga")


def test_palette_depth_16(images, tmp_path):
    with Image.open(images / "p_16.tga") as im:
        assert im.palette is not None
        # Difference: 16-bit entries' attribute bit is not alpha (as for
        # 16-bit pixels), so the palette is RGB; Pillow's is RGBA.
        assert im.palette.mode == "RGB"
        with Image.open(images / "p_16.png") as png:
            assert same_pixels(im.convert("RGBA"), png.convert("RGBA"))
            out = tmp_path / "temp.png"
            im.save(out)
            with Image.open(out) as reloaded:
                assert same_pixels(reloaded.convert("RGBA"), png.convert("RGBA"))


def test_rgba_16(images):
    # Difference: under the auto rule the attribute bit of 16-bit pixels is
    # not alpha, and 5-bit channels widen by bit replication (21 -> 173,
    # Pillow's table gives 172).
    with Image.open(images / "rgba16.tga") as im:
        assert im.mode == "RGB"
        assert im.getpixel((0, 0)) == (173, 0, 255)
        assert im.getpixel((1, 0)) == (0, 255, 82)
    # The opt-in takes the bit as alpha, 1 opaque (as the TGA 2.0 attributes
    # and other readers take it; Pillow's test expects the bit inverted).
    tgafilter.pillow.register(alpha16=True)
    with Image.open(images / "rgba16.tga") as im:
        assert im.mode == "RGBA"
        assert im.getpixel((0, 0)) == (173, 0, 255, 0)
        assert im.getpixel((1, 0)) == (0, 255, 82, 255)


def test_id_field(images):
    with Image.open(images / "tga_id_field.tga") as im:
        assert im.size == (100, 100)


def test_id_field_rle(images):
    with Image.open(images / "rgb32rle.tga") as im:
        assert im.size == (199, 199)


def test_cross_scan_line(images):
    with Image.open(images / "cross_scan_line.tga") as im:
        with Image.open(images / "cross_scan_line.png") as png:
            assert same_pixels(im, png)
    with Image.open(images / "cross_scan_line_truncated.tga") as im:
        with pytest.raises(OSError):
            im.load()


def test_save(images, tmp_path):
    with Image.open(images / "tga_id_field.tga") as im:
        out = tmp_path / "temp.tga"
        im.save(out)
        with Image.open(out) as test_im:
            assert test_im.size == (100, 100)
            assert test_im.info["id_section"] == im.info["id_section"]
        im.convert("RGBA").save(out)
    with Image.open(out) as test_im:
        assert test_im.size == (100, 100)


def test_small_palette(tmp_path):
    im = Image.new("P", (1, 1))
    im.putpalette([0, 0, 0])
    out = tmp_path / "temp.tga"
    im.save(out)
    with Image.open(out) as reloaded:
        # Difference: the filter's save writes a map of 256 entries; the
        # image's colours come first, black after.
        assert reloaded.getpalette()[:3] == [0, 0, 0]
        assert len(reloaded.getpalette()) == 768
        assert same_pixels(reloaded, im)


def test_missing_palette(images):
    # Difference: a color-mapped header of 1-bit indexes without a map (a
    # LUT file, not a picture) is refused in the library's words; Pillow
    # opens it as L.
    with pytest.raises(UnidentifiedImageError):
        Image.open(images / "dilation4.lut")
    assert "color-mapped" in tgafilter.info(images / "dilation4.lut")["decodeProblem"]


def test_save_wrong_mode(tmp_path):
    with pytest.raises(OSError):
        hopper("PA").save(tmp_path / "temp.tga")


def test_save_mapdepth(images):
    with Image.open(images / "200x32_p_bl_raw_origin.tga") as im:
        with Image.open(images / "tga" / "common" / "200x32_p.png") as png:
            assert same_pixels(im, png)


def test_save_id_section(images, tmp_path):
    out = tmp_path / "temp.tga"
    with Image.open(images / "rgb32rle.tga") as im:
        im.save(out)
    with Image.open(out) as test_im:
        assert "id_section" not in test_im.info
    im.save(out, id_section=b"Test content")
    with Image.open(out) as test_im:
        assert test_im.info["id_section"] == b"Test content"
    id_section = b"Test content" * 25
    with pytest.warns(UserWarning, match="id_section has been trimmed to 255 characters"):
        im.save(out, id_section=id_section)
    with Image.open(out) as test_im:
        assert test_im.info["id_section"] == id_section[:255]
    with Image.open(images / "tga_id_field.tga") as im:
        im.save(out, id_section="")
    with Image.open(out) as test_im:
        assert "id_section" not in test_im.info


def test_save_orientation(images, tmp_path):
    out = tmp_path / "temp.tga"
    with Image.open(images / "rgb32rle.tga") as im:
        assert im.info["orientation"] == -1
        # Difference: the filter's save writes bottom row first; asked for
        # a top-left file, we say so.
        with pytest.warns(UserWarning, match="bottom row first"):
            im.save(out, orientation=1)
    with Image.open(out) as test_im:
        assert test_im.info["orientation"] == -1


def test_horizontal_orientations(images):
    with Image.open(images / "rgb32rle_top_right.tga") as im:
        assert im.load()[90, 90][:3] == (0, 0, 0)
    with Image.open(images / "rgb32rle_bottom_right.tga") as im:
        assert im.load()[90, 90][:3] == (0, 255, 0)


def test_save_rle(images, tmp_path):
    out = tmp_path / "temp.tga"
    with Image.open(images / "rgb32rle.tga") as im:
        assert im.info["compression"] == "tga_rle"
        im.save(out)
    with Image.open(out) as test_im:
        assert test_im.size == (199, 199)
        assert test_im.info["compression"] == "tga_rle"
    im.save(out, compression=None)
    with Image.open(out) as test_im:
        assert "compression" not in test_im.info
    im.convert("RGBA").save(out)
    with Image.open(out) as test_im:
        assert test_im.size == (199, 199)
    with Image.open(images / "tga_id_field.tga") as im:
        assert "compression" not in im.info
        im.save(out, compression="tga_rle")
    with Image.open(out) as test_im:
        assert test_im.info["compression"] == "tga_rle"


def test_save_l_transparency(images, tmp_path):
    with Image.open(images / "la.tga") as im:
        assert im.mode == "LA"
        assert im.getchannel("A").getcolors()[0][0] == 559
        out = tmp_path / "temp.tga"
        im.save(out)
        with Image.open(out) as test_im:
            # Difference: LA is written as 32-bit RGBA.
            assert test_im.mode == "RGBA"
            assert test_im.getchannel("A").getcolors()[0][0] == 559
            assert same_pixels(test_im.convert("LA"), im)


# --- the plugin's own promises -------------------------------------------------
def test_register_is_idempotent_and_wins_over_pillows_own():
    tgafilter.pillow.register()
    tgafilter.pillow.register()
    assert Image.ID.count("TGA") == 1
    assert tgafilter.pillow.registered()
    assert Image.SAVE["TGA"] is tgafilter.pillow._save
    tgafilter.pillow.unregister()
    assert not tgafilter.pillow.registered()
    assert Image.OPEN["TGA"][0].__module__ == "PIL.TgaImagePlugin"
    tgafilter.pillow.register()
    assert tgafilter.pillow.registered()


def test_an_opener_registered_before_init_is_replaced_ours_is_not():
    # The trap, in a fresh interpreter: Image.init() imports Pillow's own
    # plugin, whose registration replaces any "TGA" opener made before it.
    check = textwrap.dedent("""
        import io
        from PIL import Image
        import numpy as np
        import tgafilter, tgafilter.pillow
        data = tgafilter.write(None, np.zeros((2, 2, 3), np.uint8))
        Image.register_open("TGA", tgafilter.pillow.TgaImageFile)
        Image.init()
        print(type(Image.open(io.BytesIO(data))).__module__)
        tgafilter.pillow.register()
        Image.init()
        print(type(Image.open(io.BytesIO(data))).__module__)
    """)
    done = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["PIL.TgaImagePlugin", "tgafilter.pillow"]


def test_load_is_lazy_and_closes_the_file(tmp_path):
    path = tmp_path / "a.tga"
    tgafilter.write(path, np.full((40, 30, 3), 7, np.uint8), rle=True)
    im = Image.open(path)
    assert im.im is None  # nothing decoded yet
    assert im.size == (30, 40) and im.mode == "RGB"
    im.load()
    assert im.fp is None and im.getpixel((3, 3)) == (7, 7, 7)
    # Closed before loading: nothing was read, and it says so.
    im = Image.open(path)
    im.close()
    with pytest.raises(ValueError):
        im.load()


def test_a_cut_file_loads_its_rows_when_pillow_is_told_to():
    data = tgafilter.write(None, np.full((16, 8, 3), 200, np.uint8))
    cut = data[: 18 + 8 * 3 * 5]
    with Image.open(io.BytesIO(cut)) as im:
        with pytest.raises(OSError):
            im.load()
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    try:
        with Image.open(io.BytesIO(cut)) as im:
            im.load()
            pixels = np.asarray(im)
            assert (pixels[-5:] == 200).all()  # bottom-left: the last rows came first
    finally:
        ImageFile.LOAD_TRUNCATED_IMAGES = False


def test_a_header_alone_allocates_no_picture():
    # 10000 x 10000 RGBA would be 400 MB; the bytes hold none of it.
    data = header(width=10000, height=10000, depth=32, descriptor=8, image_type=10)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        im = Image.open(io.BytesIO(data))
    with pytest.raises(OSError):
        im.load()
    assert im.im is None


def test_save_through_our_writer_with_fields(tmp_path):
    out = tmp_path / "f.tga"
    hopper("RGB").save(out, compression="tga_rle", fields={"author": "Ada"})
    facts = tgafilter.info(out)
    assert facts["compression"] == "run-length"
    assert facts["extension"]["author"] == "Ada"
    assert facts["extension"]["software"] == "tgafilter"
    with Image.open(out) as im:
        assert im.info["tga_extension"]["author"] == "Ada"
        im.save(tmp_path / "g.tga")  # the fields travel with the picture
    assert tgafilter.info(tmp_path / "g.tga")["extension"]["author"] == "Ada"
    transparent = hopper("P")
    transparent.info["transparency"] = 0
    transparent.save(tmp_path / "t.tga")
    with Image.open(tmp_path / "t.tga") as im:
        assert im.mode == "RGBA"  # 8 bits hold no alpha: kept at 32 bits
        assert same_pixels(im, transparent.convert("RGBA"))
