"""The package's API over the extension: sources, TgaFile, read, iter_rows, write."""

from __future__ import annotations

import io
import os
import stat
import weakref
from typing import Any, Iterator

import numpy as np

from . import _tgafilter
from ._errors import TgaError
from ._fields import extension_from_fields
from ._info import info_from_facts

# The C API's codes.
LAYOUTS = {
    "natural": 0,
    "rgba": 1,
    "rgb": 2,
    "gray": 3,
    "gray_alpha": 4,
    "indexed": 5,
    "stored": 6,
}
ALPHA = {"auto": 0, "keep": 1, "drop": 2}
ORDERS = {"top": 0, "bottom": 1, "file": 2}

# A strip of iter_rows holds about this many bytes unless told otherwise.
DEFAULT_STRIP_BYTES = 4 << 20


def _code(table: dict, value: str, what: str) -> int:
    try:
        return table[value]
    except (KeyError, TypeError):
        raise ValueError(f"{what} is one of {', '.join(map(repr, table))}, not {value!r}") from None


def version() -> str:
    """The version of libtgaimage that runs, "0.10.0"."""
    return _tgafilter.version()


def software_version() -> int:
    """The library's version as a TGA 2.0 file records it, times 100 (0.10.0 -> 10)."""
    major, _, rest = version().partition(".")
    fraction = ""
    for ch in rest:
        if not ch.isdigit() or len(fraction) == 2:
            break
        fraction += ch
    if len(fraction) == 1:
        fraction += "0"
    return int(major or 0) * 100 + int(fraction or 0)


def _name_of(src) -> str | None:
    if isinstance(src, (str, os.PathLike)):
        return os.fsdecode(src)
    name = getattr(src, "name", None)
    return name if isinstance(name, str) else None


def _open_source(src, limits: dict):
    """The extension's File for any source: a path, bytes-like contents or a
    binary file object (read whole from its start, as Pillow does)."""
    if isinstance(src, (str, os.PathLike)):
        fd = os.open(src, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            regular = stat.S_ISREG(os.fstat(fd).st_mode)
        except BaseException:
            os.close(fd)
            raise
        if regular:
            # The File owns the descriptor from here on, failure or not.
            return _tgafilter.File.open_fd(fd, True, limits)
        # A pipe or a device: its bytes, read once.
        with os.fdopen(fd, "rb") as stream:
            data = stream.read()
        return _tgafilter.File.open_memory(data, limits)
    if isinstance(src, (bytes, bytearray, memoryview)) or _is_buffer(src):
        view = memoryview(src)
        if not view.readonly or not view.c_contiguous or view.itemsize != 1:
            # A buffer that may change under the reader is copied: the library
            # reads the bytes in place until the file is closed.
            view = memoryview(view.tobytes())
        return _tgafilter.File.open_memory(view, limits)
    if hasattr(src, "read"):
        return _open_stream(src, limits)
    raise TypeError(f"a TGA source is a path, bytes or a binary file object, not {type(src).__name__}")


def _is_buffer(src) -> bool:
    try:
        memoryview(src)
    except TypeError:
        return False
    return True


def _open_stream(stream, limits: dict):
    if isinstance(stream, io.BytesIO):
        return _tgafilter.File.open_memory(stream.getvalue(), limits)
    fileno = getattr(stream, "fileno", None)
    if fileno is not None:
        try:
            fd = fileno()
        except (OSError, ValueError, io.UnsupportedOperation):
            fd = None
        if fd is not None and stat.S_ISREG(os.fstat(fd).st_mode):
            # A descriptor of our own: the file object may be closed (Pillow
            # closes its own) before the file is read, and its number reused.
            return _tgafilter.File.open_fd(os.dup(fd), True, limits)
    try:
        stream.seek(0)
    except (AttributeError, OSError, io.UnsupportedOperation):
        pass
    data = stream.read()
    if isinstance(data, str):
        raise TypeError("a TGA file object is opened in binary mode")
    return _tgafilter.File.open_memory(bytes(data), limits)


def _limits(max_width, max_height, max_pixels) -> dict:
    limits = {}
    if max_width is not None:
        limits["max_width"] = int(max_width)
    if max_height is not None:
        limits["max_height"] = int(max_height)
    if max_pixels is not None:
        limits["max_pixels"] = int(max_pixels)
    return limits


def _row_range(rows, height: int) -> tuple[int, int]:
    """(first, count) from None, a slice, a range or a (start, stop) pair;
    count -1 for an empty selection."""
    if rows is None:
        return 0, height
    if isinstance(rows, (slice, range)):
        step = rows.step if rows.step is not None else 1
        if step != 1:
            raise ValueError("rows are consecutive (a step of 1)")
        start, stop, _ = slice(rows.start, rows.stop).indices(height)
    else:
        try:
            start, stop = rows
        except (TypeError, ValueError):
            raise TypeError("rows is None, a slice, a range or (start, stop)") from None
        start, stop, _ = slice(start, stop).indices(height)
    return start, max(0, stop - start)


class TgaFile:
    """An open TGA file: its facts, its pixels, its parts.

    ``src`` is a path, ``bytes``/``memoryview`` contents or a binary file
    object. Use it as a context manager, or call :meth:`close`. One thread at
    a time may use a TgaFile; open one per thread to read side by side.
    """

    def __init__(self, src, *, max_width=None, max_height=None, max_pixels=None):
        self.name = _name_of(src)
        try:
            self._file = _open_source(src, _limits(max_width, max_height, max_pixels))
        except TgaError as error:
            error.filename = self.name
            raise
        self._facts = self._file.facts()
        self._info = None
        self._strips = weakref.WeakSet()

    # --- lifetime -----------------------------------------------------------
    def close(self) -> None:
        """Closes the file, and first any row iterator still open on it."""
        for strips in list(self._strips):
            strips.close()
        self._file.close()

    @property
    def closed(self) -> bool:
        return self._file.closed

    def __enter__(self) -> "TgaFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self):
        f = self._facts
        return (f"<tgafilter.TgaFile {self.name or '(bytes)'} {f['width']}x{f['height']} "
                f"{f['pixel_depth']}-bit {f['kind_name']}>")

    def _named(self, error: TgaError) -> TgaError:
        error.filename = self.name
        return error

    # --- facts --------------------------------------------------------------
    @property
    def facts(self) -> dict:
        """The C API's tgaimage_facts under its own names (a copy)."""
        return dict(self._facts)

    @property
    def info(self) -> dict:
        """The facts under the names of ``tgatool info --json`` (schema 2)."""
        if self._info is None:
            self._info = info_from_facts(self._facts, self._file.developer_tags(), self.name)
        return self._info

    @property
    def width(self) -> int:
        return self._facts["width"]

    @property
    def height(self) -> int:
        return self._facts["height"]

    @property
    def shape(self) -> tuple[int, int]:
        return self._facts["height"], self._facts["width"]

    def postage_stamp(self) -> bytes | None:
        """The postage stamp's pixels as stored, or None."""
        return self._file.postage_stamp()

    def color_correction(self) -> bytes | None:
        """The color correction table's 2048 bytes, or None."""
        return self._file.color_correction()

    def row_format(self, layout="rgba", alpha="auto") -> dict:
        """What a read in this layout gives: width, rows, channels, row_bytes,
        layout (natural resolved), alpha."""
        try:
            return self._file.row_format(_code(LAYOUTS, layout, "layout"),
                                         _code(ALPHA, alpha, "alpha"), 0, 0, 0)
        except TgaError as error:
            raise self._named(error)

    def bytes_can_hold(self) -> int:
        """The most pixels that this file's bytes can decode to."""
        f = self._facts
        if f["rows_known"]:
            return f["rows_in_file"] * f["width"]
        packet = 1 + max(1, (f["pixel_depth"] + 7) // 8)
        return -(-max(0, f["file_size"] - 18) // packet) * 128

    # --- pixels -------------------------------------------------------------
    def read(self, layout="rgba", alpha="auto", rows=None, *, order="top", spool_folder=None):
        """The picture as an ``(h, w, c)`` uint8 array, top row first.

        ``layout``: "rgba", "rgb", "gray", "gray_alpha", "natural" (what the
        file holds without loss), "indexed" (palette indexes; gives
        ``(pixels, palette)`` with a ``(256, 4)`` RGBA palette) or "stored"
        (the stored bytes of each pixel). ``alpha``: "auto" (as the file
        declares it), "keep", "drop". ``rows``: a slice, range or (start,
        stop) of rows counted from the top. ``order``: "top", "bottom" or
        "file" (as stored). Raises TgaError for a file that does not decode
        whole (``rows_delivered`` says how far it got).
        """
        layout_code = _code(LAYOUTS, layout, "layout")
        alpha_code = _code(ALPHA, alpha, "alpha")
        order_code = _code(ORDERS, order, "order")
        first, count = _row_range(rows, self._facts["height"])
        spool = os.fsencode(spool_folder) if spool_folder is not None else None
        try:
            if count == 0:
                fmt = self._file.row_format(layout_code, alpha_code, order_code, 0, 0)
                empty = np.zeros((0, fmt["width"], fmt["channels"]), np.uint8)
                return (empty, np.zeros((256, 4), np.uint8)) if layout == "indexed" else empty
            return self._file.read(layout_code, alpha_code, order_code, first, count, spool)
        except TgaError as error:
            raise self._named(error)

    def iter_rows(self, layout="rgba", alpha="auto", rows=None, *, strip=None, order="top",
                  with_y=False, spool_folder=None) -> "RowStrips":
        """Strips of at most ``strip`` rows, ``(k, w, c)`` arrays, in bounded
        memory: the strip and a few rows whatever the size of the picture.
        With ``with_y`` each item is ``(y, strip)``, y the top-based row of
        the strip's first row. The returned iterator has ``.palette`` (for
        "indexed") and ``.format``. A damaged file gives its strips up to the
        damage, then raises TgaError."""
        return RowStrips(self, layout, alpha, rows, strip, order, with_y, spool_folder)

    def check(self) -> None:
        """Decodes every row and keeps none; raises TgaError unless the file
        loads whole."""
        try:
            self._file.check()
        except TgaError as error:
            raise self._named(error)

    def convert(self, dst, *, depth=None, rle=None, alpha="auto", software="tgafilter",
                software_version=None, spool_folder=None) -> dict:
        """Writes this picture as a new TGA at path ``dst``, the TGA 2.0
        fields, color correction table and postage stamp carried over, rows
        that need no change moved as stored (``tgaimage_convert_to_path``).
        ``depth`` None keeps what the file holds; ``rle`` None keeps the
        compression. ``software`` names the writer for an input without an
        extension area. Gives what the write did (depth, run_length,
        alpha_dropped, alpha_to_one_bit, not_kept)."""
        settings = {
            "depth": int(depth or 0),
            "run_length": -1 if rle is None else int(bool(rle)),
            "alpha": _code(ALPHA, alpha, "alpha"),
            "software": software.encode("utf-8", "surrogateescape"),
            "software_version": software_version_default(software_version),
            "spool_folder": os.fsencode(spool_folder) if spool_folder is not None else None,
        }
        try:
            return self._file.convert_to(os.fsencode(dst), settings)
        except TgaError as error:
            error.filename = error.filename or (os.fsdecode(dst) if error.output_problem
                                                else self.name)
            raise


def software_version_default(value) -> int:
    return software_version() if value is None else int(value)


class RowStrips:
    """The iterator of :meth:`TgaFile.iter_rows`."""

    def __init__(self, file: TgaFile, layout, alpha, rows, strip, order, with_y, spool_folder,
                 owns_file=False):
        self._tga = file
        self._owns = owns_file
        self._with_y = with_y
        first, count = _row_range(rows, file.height)
        self._empty = count == 0
        layout_code = _code(LAYOUTS, layout, "layout")
        alpha_code = _code(ALPHA, alpha, "alpha")
        order_code = _code(ORDERS, order, "order")
        spool = os.fsencode(spool_folder) if spool_folder is not None else None
        try:
            self.format = file._file.row_format(layout_code, alpha_code, order_code, first, count)
            if self._empty:
                self._reader = None
            else:
                self._reader = _tgafilter.RowReader(file._file, layout_code, alpha_code,
                                                    order_code, first, count, spool)
        except TgaError as error:
            self._finish()
            raise file._named(error)
        file._strips.add(self)
        if strip is None:
            strip = max(1, DEFAULT_STRIP_BYTES // max(1, self.format["row_bytes"]))
        if int(strip) < 1:
            raise ValueError("a strip holds at least one row")
        self._strip = int(strip)
        self.rows_done = 0

    @property
    def palette(self) -> np.ndarray | None:
        """The (256, 4) RGBA palette of an "indexed" read, filled once the
        first strip has come."""
        if getattr(self, "_reader", None) is not None:
            return self._reader.palette()
        return getattr(self, "_saved_palette", None)

    def __iter__(self) -> Iterator:
        return self

    def __next__(self):
        if self._reader is None:
            self._finish()
            raise StopIteration
        try:
            item = self._reader.next(self._strip)
        except TgaError as error:
            self._finish()
            raise self._tga._named(error)
        if item is None:
            self._finish()
            raise StopIteration
        y, strip = item
        self.rows_done += strip.shape[0]
        return (y, strip) if self._with_y else strip

    def close(self) -> None:
        """Stops the read where it is."""
        self._finish()

    def _finish(self) -> None:
        reader = getattr(self, "_reader", None)
        if reader is not None:
            self._saved_palette = reader.palette()
            reader.close()
            self._reader = None
        if self._owns and not self._tga.closed:
            self._owns = False
            self._tga.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self._finish()
        except Exception:
            pass


def open(src, **limits) -> TgaFile:  # noqa: A001 - the module's open, like PIL.Image.open
    """A :class:`TgaFile` on ``src`` (a path, bytes, or a binary file object).
    ``max_width``, ``max_height``, ``max_pixels`` refuse larger pictures
    before any row is read."""
    return TgaFile(src, **limits)


def info(src) -> dict:
    """The facts of a TGA file as a dict under the names of
    ``tgatool info --json`` (schema 2)."""
    with TgaFile(src) as f:
        return f.info


def read(src, layout="rgba", alpha="auto", rows=None, *, order="top", spool_folder=None):
    """The picture as an ``(h, w, c)`` uint8 array; see :meth:`TgaFile.read`."""
    with TgaFile(src) as f:
        return f.read(layout, alpha, rows, order=order, spool_folder=spool_folder)


def iter_rows(src, layout="rgba", alpha="auto", rows=None, *, strip=None, order="top",
              with_y=False, spool_folder=None) -> RowStrips:
    """Strips of rows in bounded memory; see :meth:`TgaFile.iter_rows`. The
    file is closed when the iterator ends or is closed."""
    f = TgaFile(src)
    try:
        return RowStrips(f, layout, alpha, rows, strip, order, with_y, spool_folder,
                         owns_file=True)
    except BaseException:
        f.close()
        raise


def check(src) -> None:
    """Raises TgaError unless the file loads whole."""
    with TgaFile(src) as f:
        f.check()


def convert(src, dst, **options) -> dict:
    """``src`` written as a new TGA at path ``dst``; see :meth:`TgaFile.convert`."""
    with TgaFile(src) as f:
        return f.convert(dst, **options)


_WRITE_LAYOUTS = {1: "gray", 2: "gray_alpha", 3: "rgb", 4: "rgba"}


def _palette_array(palette) -> np.ndarray:
    entries = np.asarray(palette)
    if entries.ndim == 1:
        if entries.size % 3:
            raise ValueError("a flat palette holds R, G, B triples")
        entries = entries.reshape(-1, 3)
    if entries.ndim != 2 or entries.shape[1] not in (3, 4):
        raise ValueError("a palette is (n, 3) RGB or (n, 4) RGBA entries")
    if entries.dtype != np.uint8:
        if entries.size and (entries.min() < 0 or entries.max() > 255):
            raise ValueError("palette entries are 0 to 255")
        entries = entries.astype(np.uint8)
    if entries.shape[1] == 3:
        entries = np.concatenate([entries, np.full((entries.shape[0], 1), 255, np.uint8)], 1)
    if not 1 <= entries.shape[0] <= 256:
        raise ValueError("a palette holds 1 to 256 entries")
    return np.ascontiguousarray(entries)


def write(dst, pixels, *, depth=None, rle=False, fields=None, palette=None, alpha="auto",
          image_id=None, software="tgafilter", software_version=None, spool_folder=None):
    """Writes a picture as a TGA file with the TGA 2.0 tail.

    ``pixels``: a uint8 array ``(h, w)`` or ``(h, w, 1)`` gray (palette
    indexes with ``palette``), ``(h, w, 2)`` gray and alpha, ``(h, w, 3)``
    RGB or ``(h, w, 4)`` RGBA, top row first. ``depth``: 8 (color-mapped),
    16, 24 or 32; None picks 32 with alpha, 8 for gray and indexed pixels, 24
    otherwise. ``rle``: run-length. ``fields``: the TGA 2.0 extension fields,
    under the names of ``info()["extension"]`` (author, comments, date, job,
    jobTime, software, softwareVersion, keyColor, pixelAspectRatio, gamma).
    ``palette``: (n, 3) or (n, 4) entries for indexed pixels. ``alpha``
    "drop" writes every pixel opaque. ``image_id``: up to 255 bytes.

    ``dst`` is a path, a binary file object, or None for the file's bytes
    (returned). Otherwise gives what the write did: depth, run_length,
    alpha_dropped, alpha_to_one_bit.
    """
    array = np.asarray(pixels)
    if array.dtype != np.uint8:
        raise TypeError(f"pixels are uint8, not {array.dtype}")
    if array.ndim == 2:
        array = array[:, :, np.newaxis]
    if array.ndim != 3 or array.shape[2] not in _WRITE_LAYOUTS:
        raise ValueError("pixels are (h, w), (h, w, 1), (h, w, 2), (h, w, 3) or (h, w, 4)")
    array = np.ascontiguousarray(array)
    layout = _WRITE_LAYOUTS[array.shape[2]]
    entries = None
    if palette is not None:
        if array.shape[2] != 1:
            raise ValueError("indexed pixels are (h, w) or (h, w, 1)")
        layout = "indexed"
        entries = _palette_array(palette)
    if image_id is not None:
        if isinstance(image_id, str):
            image_id = image_id.encode("utf-8", "surrogateescape")
        image_id = bytes(image_id)
        if len(image_id) > 255:
            raise ValueError("an image ID holds at most 255 bytes")
        if not image_id:
            image_id = None
    settings = {
        "layout": LAYOUTS[layout],
        "palette": entries,
        "depth": int(depth or 0),
        "run_length": bool(rle),
        "alpha": _code(ALPHA, alpha, "alpha"),
        "extension": extension_from_fields(fields) if fields is not None else None,
        "image_id": image_id,
        "software": (software or "").encode("utf-8", "surrogateescape"),
        "software_version": software_version_default(software_version) if software else 0,
        "spool_folder": os.fsencode(spool_folder) if spool_folder is not None else None,
    }
    if dst is None:
        out = io.BytesIO()
        _tgafilter.write(out.write, array, settings)
        return out.getvalue()
    if isinstance(dst, (str, os.PathLike)):
        try:
            return _tgafilter.write(os.fsencode(dst), array, settings)
        except TgaError as error:
            error.filename = os.fsdecode(dst)
            raise
    if hasattr(dst, "write"):
        return _tgafilter.write(dst.write, array, settings)
    raise TypeError(f"a TGA destination is a path, a binary file object or None, "
                    f"not {type(dst).__name__}")
