#!/usr/bin/env python3
"""Decodes TGA files with other readers and compares them with the pixels we saved.

    oracle_decode.py DIR

DIR holds NAME.tga files written by our filter and NAME.rgba beside each: the
picture, top row first, as RGBA bytes. Pillow and ImageMagick (each when
installed) decode every file; 16-bit files are compared within the rounding of
5-bit channels, the others exactly; alpha only for 32-bit files. Prints one
line per reader and file; exit status 0 when all agree, 1 on any difference,
77 when no reader is installed.
"""
import os
import shutil
import subprocess
import sys


def readers():
    found = []
    try:
        from PIL import Image  # noqa: F401
        found.append("pillow")
    except ImportError:
        pass
    if shutil.which("convert"):
        found.append("imagemagick")
    return found


def decode(reader, path, width, height):
    if reader == "pillow":
        from PIL import Image
        with Image.open(path) as image:
            return image.convert("RGBA").tobytes()
    # Without -auto-orient this ImageMagick leaves bottom-left files upside down.
    out = subprocess.run(["convert", path, "-auto-orient", "-depth", "8", "rgba:-"], check=True,
                         capture_output=True).stdout
    return out


def main():
    folder = sys.argv[1]
    found = readers()
    if not found:
        print("no other TGA reader installed (python3-pil, imagemagick): skipped")
        return 77
    failures = 0
    names = sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".tga"))
    for reader in found:
        for name in names:
            depth = int(name.split("-")[1])
            width, height = (int(v) for v in name.split("-")[3].split("x"))
            want = open(os.path.join(folder, name + ".rgba"), "rb").read()
            got = decode(reader, os.path.join(folder, name + ".tga"), width, height)
            tolerance = 8 if depth == 16 else 0
            channels = 4 if depth == 32 else 3
            bad = len(got) != len(want)
            worst = 0
            if not bad:
                for i in range(0, len(want), 4):
                    for c in range(channels):
                        worst = max(worst, abs(got[i + c] - want[i + c]))
                bad = worst > tolerance
            print(f"{reader} {name}: {'DIFFERS' if bad else 'same'}"
                  f"{'' if bad or not worst else f' (within {worst})'}")
            failures += bad
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
