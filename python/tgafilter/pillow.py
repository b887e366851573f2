"""Pillow's ``Image.open`` and ``save`` of TGA files on tgafilter.

    import tgafilter.pillow
    tgafilter.pillow.register()          # once; calling it again changes nothing
    from PIL import Image
    with Image.open("photo.tga") as im:  # our reader, Pillow's conventions
        im.info["compression"], im.info["orientation"]
    im.save("out.tga", compression="tga_rle")   # our writer

``register()`` calls ``Image.init()`` first, so that Pillow's own TGA plugin,
which Pillow imports there, cannot replace ours afterwards; ``unregister()``
puts Pillow's own back.

Modes: ``P`` with the file's palette for color-mapped files (palette mode
``RGBA`` when the entries carry alpha under the rule), ``L`` for gray and for
color-mapped files whose map is the identity gray ramp (what our writer makes
of ``L``, the filter writing no gray type), ``LA`` for 16-bit gray with alpha,
``RGB``/``RGBA`` otherwise. ``info``: ``compression`` ("tga_rle" for
run-length files), ``orientation`` (1 top, -1 bottom), ``id_section`` (the
image ID's bytes), ``tga`` (every fact, as ``tgafilter.info`` gives them),
``tga_extension`` (the TGA 2.0 fields, when the file has them) and ``gamma``
when they give one. ``load()`` is lazy and decodes in strips into the
image's own memory.

Alpha follows the library's ``auto`` rule, under which the attribute bit of
16-bit pixels is not alpha; ``register(alpha16=True)`` takes it as alpha (as
Pillow does), ``register(alpha="keep"|"drop")`` changes the rule for every
file.
"""

from __future__ import annotations

import warnings

import numpy as np
from PIL import Image, ImageFile, ImagePalette

from . import _core
from ._errors import TgaError

FORMAT = "TGA"
EXTENSIONS = [".tga", ".icb", ".vda", ".vst"]
MIME = "image/x-tga"

_settings = {"alpha": "auto", "alpha16": False}
# load() hands the decoder rows in strips of about this many bytes.
STRIP_BYTES = 1 << 20
_pillow_own: dict = {}


def _accept(prefix: bytes) -> bool:
    # TGA has no signature: the header's map type and image type, as any
    # reader checks them; the library decides the rest.
    return len(prefix) >= 3 and prefix[1] in (0, 1) and prefix[2] in (1, 2, 3, 9, 10, 11)


def register(*, alpha: str = "auto", alpha16: bool = False) -> None:
    """Puts tgafilter's reader and writer under Pillow's name "TGA".

    Safe to call again (the settings are replaced, nothing is registered
    twice). ``alpha``: the rule for every file ("auto", "keep", "drop");
    ``alpha16``: take the attribute bit of 16-bit true-color pixels as alpha.
    """
    _core._code(_core.ALPHA, alpha, "alpha")
    Image.init()  # Pillow's own plugins first: an opener registered before is replaced
    if not _pillow_own:
        _pillow_own["open"] = Image.OPEN.get(FORMAT)
        _pillow_own["save"] = Image.SAVE.get(FORMAT)
    _settings.update(alpha=alpha, alpha16=bool(alpha16))
    if FORMAT in Image.ID:
        Image.OPEN[FORMAT] = (TgaImageFile, _accept)
    else:
        Image.register_open(FORMAT, TgaImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extensions(FORMAT, EXTENSIONS)
    Image.register_mime(FORMAT, MIME)


def unregister() -> None:
    """Gives "TGA" back to Pillow's own plugin."""
    if not _pillow_own:
        return
    if _pillow_own.get("open") is not None:
        Image.OPEN[FORMAT] = _pillow_own["open"]
    if _pillow_own.get("save") is not None:
        Image.SAVE[FORMAT] = _pillow_own["save"]


def registered() -> bool:
    """Whether Image.open's "TGA" is ours."""
    return Image.OPEN.get(FORMAT, (None,))[0] is TgaImageFile


def _is_gray_ramp(palette: np.ndarray) -> bool:
    ramp = np.arange(256, dtype=np.uint8)
    return (palette.shape[0] == 256 and all((palette[:, c] == ramp).all() for c in range(3))
            and (palette[:, 3] == 255).all())


class TgaImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Targa (tgafilter)"

    def _set_mode(self, mode: str) -> None:
        # Pillow 9 keeps the mode in .mode, later ones in ._mode behind a property.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def _open(self):
        try:
            tga = _core.TgaFile(self.fp)
        except TgaError as error:
            raise SyntaxError(f"not a TGA file: {error.message}") from None
        facts = tga._facts
        if facts["decodable"] != 0:
            tga.close()
            raise SyntaxError(f"not a TGA file that can be read: {facts['problem']}")
        self._tga = tga
        alpha = _settings["alpha"]
        if (_settings["alpha16"] and alpha == "auto" and facts["kind"] == 2
                and facts["pixel_depth"] in (15, 16)):
            alpha = "keep"
        self._alpha = alpha
        natural = tga.row_format("natural", alpha)
        self._palette_pending = False
        kind = facts["kind"]
        if kind == 1:
            mode, layout, rawmode = "P", "indexed", "P"
            palette = self._first_palette()
            if palette is not None and _is_gray_ramp(palette):
                mode, rawmode = "L", "L"
            elif palette is not None:
                self._put_palette(palette, natural["alpha"])
            else:
                self._palette_pending = True
            self._palette_alpha = natural["alpha"]
        elif kind == 3:
            mode = "LA" if natural["channels"] == 2 else "L"
            layout, rawmode = ("gray_alpha", "LA") if mode == "LA" else ("gray", "L")
        else:
            mode = "RGBA" if natural["alpha"] else "RGB"
            layout, rawmode = ("rgba", "RGBA") if mode == "RGBA" else ("rgb", "RGB")
        self._set_mode(mode)
        self._size = (facts["width"], facts["height"])
        self._layout, self._rawmode = layout, rawmode
        # Pillow's ImageFile.load runs the tiles; ours is load() below.
        self.tile = []
        self._lazy = True

        info = tga.info
        if facts["run_length"]:
            self.info["compression"] = "tga_rle"
        self.info["orientation"] = 1 if facts["origin"] >= 2 else -1
        if facts["id_length"]:
            self.info["id_section"] = facts["image_id"]
        self.info["tga"] = info
        extension = info.get("extension")
        if extension is not None:
            self.info["tga_extension"] = extension
            if extension["gamma"] is not None:
                self.info["gamma"] = extension["gamma"]["value"]

    def _first_palette(self):
        """The palette, from the one row the file stores first (cheap for
        every origin and compression); None when that row does not decode."""
        f = self._tga._facts
        if f["width"] == 0 or f["height"] == 0:
            return None
        y = 0 if f["origin"] >= 2 else f["height"] - 1
        try:
            _, palette = self._tga.read("indexed", self._alpha, rows=(y, y + 1), order="file")
        except TgaError:
            return None
        return palette

    def _map_entries(self) -> int:
        f = self._tga._facts
        return max(1, min(256, f["color_map_first"] + f["color_map_length"]))

    def _put_palette(self, palette: np.ndarray, alpha: bool, entries: int | None = None) -> None:
        if entries is None:
            entries = self._map_entries()
        if alpha:
            self.palette = ImagePalette.raw("RGBA", palette[:entries].tobytes())
        else:
            self.palette = ImagePalette.raw("RGB", palette[:entries, :3].tobytes())

    def load(self):
        if getattr(self, "_lazy", False) and self._tga is not None:
            self._lazy = False
            try:
                self._decode()
            finally:
                self._close_tga()
            self.readonly = 0
            if self._exclusive_fp and self._close_exclusive_fp_after_loading and self.fp:
                self.fp.close()
                self.fp = None
        return Image.Image.load(self)

    def _decode(self) -> None:
        tga = self._tga
        width, height = self.size
        if width * height > tga.bytes_can_hold() and not ImageFile.LOAD_TRUNCATED_IMAGES:
            # More pixels than the file's bytes can give: say why without
            # allocating the picture (unless the rows that decode are wanted,
            # Pillow's decompression-bomb limit then bounding the size).
            tga.check()
        # Rows as stored, the cheapest read (no spool, no strips read back to
        # front) and the one that gives a cut file's rows, pushed by the
        # library a strip of about a megabyte at a time straight into
        # Pillow's raw decoder, which places them upward for a bottom origin.
        ystep = 1 if tga._facts["origin"] >= 2 else -1
        row_bytes = tga.row_format(self._layout, self._alpha)["row_bytes"]
        self.load_prepare()
        decoder = Image._getdecoder(self.mode, "raw", (self._rawmode, 0, ystep))
        decoder.setimage(self.im, (0, 0, width, height))
        indexed = self._layout == "indexed" and self.mode == "P"
        state = {"largest": 0, "palette": None}

        def take(y, rows, palette):
            if palette is not None:
                state["palette"] = palette
                if self._palette_pending:
                    self._palette_pending = False
                    self._put_palette(palette, self._palette_alpha)
            if indexed:
                state["largest"] = max(state["largest"], int(rows.max(initial=0)))
            decoder.decode(rows)

        try:
            tga._file.read_strips(_core.LAYOUTS[self._layout], _core.ALPHA[self._alpha],
                                  _core.ORDERS["file"], 0, 0,
                                  max(1, STRIP_BYTES // max(1, row_bytes)), take, None)
        except TgaError as error:
            if not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise tga._named(error)
        finally:
            decoder.cleanup()
        if indexed and state["palette"] is not None and state["largest"] >= self._map_entries():
            # Indexes past the map: the library's palette has an entry for
            # every index (black past the map), Pillow's would not.
            self._put_palette(state["palette"], self._palette_alpha, 256)

    def _close_tga(self) -> None:
        tga = getattr(self, "_tga", None)
        if tga is not None:
            tga.close()
            self._tga = None

    def close(self):
        self._close_tga()
        super().close()

    def __exit__(self, *args):
        try:
            return super().__exit__(*args)
        finally:
            self._close_tga()


# --- save -----------------------------------------------------------------
_SAVE_MODES = ("1", "L", "LA", "P", "RGB", "RGBA")


def _palette_of(im) -> np.ndarray:
    colors = im.getpalette()
    if colors is None:
        ramp = np.arange(256, dtype=np.uint8)
        return np.stack([ramp, ramp, ramp, np.full(256, 255, np.uint8)], 1)
    entries = len(colors) // 3
    rgba = np.array(im.getpalette("RGBA")[: entries * 4], np.uint8).reshape(entries, 4)
    if im.palette is not None and im.palette.mode != "RGBA":
        rgba[:, 3] = 255
    transparency = im.info.get("transparency")
    if isinstance(transparency, int) and 0 <= transparency < entries:
        rgba[transparency, 3] = 0
    elif isinstance(transparency, (bytes, bytearray)):
        alphas = np.frombuffer(bytes(transparency[:entries]), np.uint8)
        rgba[: alphas.size, 3] = alphas
    return rgba


def _save(im, fp, filename):
    options = im.encoderinfo
    if im.mode not in _SAVE_MODES:
        raise OSError(f"cannot write mode {im.mode} as TGA")
    if "rle" in options:
        rle = bool(options["rle"])
    else:
        rle = options.get("compression", im.info.get("compression")) == "tga_rle"
    id_section = options.get("id_section", im.info.get("id_section", b""))
    if isinstance(id_section, str):
        id_section = id_section.encode("latin-1")
    id_section = bytes(id_section or b"")
    if len(id_section) > 255:
        id_section = id_section[:255]
        warnings.warn("id_section has been trimmed to 255 characters")
    if options.get("orientation", -1) > 0:
        warnings.warn("tgafilter writes TGA files bottom row first (orientation -1), "
                      "as the filter's save does; orientation 1 is not kept")
    fields = options.get("fields", im.info.get("tga_extension"))
    image = im.convert("L") if im.mode == "1" else im
    palette = _palette_of(image) if image.mode == "P" else None
    pixels = np.asarray(image)
    kwargs = {}
    if "depth" in options:
        kwargs["depth"] = options["depth"]
    try:
        _core.write(fp, pixels, rle=rle, fields=fields, palette=palette,
                    image_id=id_section or None, **kwargs)
    except TgaError as error:
        if filename and error.filename is None:
            error.filename = filename if isinstance(filename, str) else None
        raise

