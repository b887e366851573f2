"""tgafilter: TGA pictures as NumPy arrays, on libtgaimage.

    import tgafilter
    facts = tgafilter.info("photo.tga")           # the facts, as tgatool info --json names them
    pixels = tgafilter.read("photo.tga")          # (h, w, 4) uint8, top row first
    for strip in tgafilter.iter_rows("huge.tga", strip=256):
        ...                                        # bounded memory, whatever the size
    tgafilter.write("out.tga", pixels, rle=True, fields={"author": "me"})

A source is a path, ``bytes``/``memoryview`` contents or a binary file
object. Errors are :class:`TgaError` (an ``OSError``) with the library's
status and words. ``tgafilter.pillow.register()`` puts the reader under
Pillow's ``Image.open``; ``tgafilter.batch`` converts and verifies many files
on a Dask cluster.
"""

from ._errors import Status, TgaError
from ._core import (
    RowStrips,
    TgaFile,
    check,
    convert,
    info,
    iter_rows,
    open,
    read,
    software_version,
    version,
    write,
)

__version__ = version()

__all__ = [
    "Status",
    "TgaError",
    "TgaFile",
    "RowStrips",
    "check",
    "convert",
    "info",
    "iter_rows",
    "open",
    "read",
    "software_version",
    "version",
    "write",
]
