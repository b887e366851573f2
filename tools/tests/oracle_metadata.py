#!/usr/bin/env python3
"""Other readers read the TGA files that tgatool writes, and their fields.

    oracle_metadata.py DIR

DIR holds NAME.tga files written by tgatool, each with NAME.json beside it:
{"width": W, "height": H, "alpha": [A, ...] or null, "fields": {...} or null}.
Pillow, ImageMagick and OpenImageIO (each when installed) must open and
decode every file at its size. ImageMagick, which honours the declared
attribute bits, must find the alpha values given (one per pixel, top row
first). OpenImageIO must report each of "fields" (its attribute names:
Artist, Software, ...) with the value given. Prints one line per reader and
file; exit status 0 when all agree, 1 on any difference, 77 when no reader is
installed.
"""
import json
import os
import re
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
    if shutil.which("iinfo"):
        found.append("openimageio")
    return found


def check(reader, path, want):
    """Returns a list of problems, empty when the reader agrees."""
    w, h = want["width"], want["height"]
    if reader == "pillow":
        from PIL import Image
        with Image.open(path) as image:
            image.load()
            return [] if image.size == (w, h) else [f"size {image.size}"]
    if reader == "imagemagick":
        out = subprocess.run(["convert", path, "-auto-orient", "-depth", "8", "rgba:-"],
                             capture_output=True)
        if out.returncode != 0:
            return [out.stderr.decode(errors="replace").strip()]
        if len(out.stdout) != w * h * 4:
            return [f"{len(out.stdout)} bytes of RGBA"]
        if want.get("alpha") is not None:
            got = list(out.stdout[3::4])
            if got != want["alpha"]:
                return [f"alpha {got}, not {want['alpha']}"]
        return []
    out = subprocess.run(["iinfo", "-v", path], capture_output=True, text=True, errors="replace")
    size = re.search(r":\s+(\d+) x\s+(\d+),", out.stdout)
    if out.returncode != 0 or not size:
        return [out.stderr.strip() or f"iinfo says {out.stdout!r}"]
    if (int(size.group(1)), int(size.group(2))) != (w, h):
        return [f"size {size.group(1)} x {size.group(2)}"]
    attributes = {}
    for line in out.stdout.splitlines()[1:]:
        name, _, value = line.strip().partition(": ")
        attributes[name] = value.strip('"')
    problems = []
    for name, value in (want.get("fields") or {}).items():
        if attributes.get(name) != str(value):
            problems.append(f"{name} is {attributes.get(name)!r}, not {value!r}")
    return problems


def main():
    folder = sys.argv[1]
    found = readers()
    if not found:
        print("no other TGA reader installed (python3-pil, imagemagick, openimageio-tools): skipped")
        return 77
    failures = 0
    names = sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".tga"))
    for reader in found:
        for name in names:
            with open(os.path.join(folder, name + ".json")) as f:
                want = json.load(f)
            problems = check(reader, os.path.join(folder, name + ".tga"), want)
            print(f"{reader} {name}: {'; '.join(problems) if problems else 'reads it'}")
            failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
