#!/usr/bin/env python3
"""Other PNG readers and writers beside ours.

    png_oracle.py check DIR   Pillow and ImageMagick (each when installed) read
                              every DIR/NAME.png and compare it with NAME.rgba,
                              the picture as RGBA bytes, top row first.
    png_oracle.py make DIR    Pillow and ImageMagick write one small picture in
                              every color type, bit depth and interlace into DIR,
                              with and without tRNS where the type allows it.

Exit status: 0 when all went well, 1 on a difference or a failure, 77 when
neither Pillow nor ImageMagick is installed.
"""
import os
import shutil
import subprocess
import sys

WIDTH, HEIGHT = 37, 23


def have_pillow():
    try:
        from PIL import Image  # noqa: F401
        return True
    except ImportError:
        return False


def magick():
    # The real ImageMagick, not a stand-in that only shows pictures.
    for path in ("/usr/bin/convert", shutil.which("convert")):
        if path and os.path.exists(path):
            out = subprocess.run([path, "-version"], capture_output=True, text=True)
            if out.returncode == 0 and "ImageMagick" in out.stdout:
                return path
    return None


def check(folder):
    readers = []
    if have_pillow():
        readers.append("pillow")
    convert = magick()
    if convert:
        readers.append("imagemagick")
    if not readers:
        print("neither Pillow nor ImageMagick installed: skipped")
        return 77
    failures = 0
    for name in sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".png")):
        path = os.path.join(folder, name + ".png")
        want = open(os.path.join(folder, name + ".rgba"), "rb").read()
        for reader in readers:
            if reader == "pillow":
                from PIL import Image
                with Image.open(path) as image:
                    image.load()
                    got = image.convert("RGBA").tobytes()
            else:
                got = subprocess.run([convert, path, "-depth", "8", "rgba:-"], capture_output=True).stdout
            same = got == want
            print(f"{reader} {name}: {'same' if same else 'DIFFERS'}")
            failures += not same
    return 1 if failures else 0


def make(folder):
    if not have_pillow():
        print("Pillow is not installed: skipped")
        return 77
    from PIL import Image
    # A gradient under a little noise, with a stretch of one colour and an
    # alpha ramp, so that every filter and the transparency key are used.
    rgba = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if 10 <= x < 16:
                rgba += bytes((5, 5, 5, 255))
                continue
            noise = (x * 7 + y * 13) % 5
            rgba += bytes(((x * 7 + noise) % 256, (y * 11) % 256, (x * y + noise) % 256, (x * 255 // WIDTH)))
    source = Image.frombytes("RGBA", (WIDTH, HEIGHT), bytes(rgba))
    out = lambda name: os.path.join(folder, name + ".png")  # noqa: E731

    # Pillow: 1-bit, 8- and 16-bit gray, gray+alpha, RGB, RGBA, palettes of
    # 1 to 8 bits, tRNS on gray, RGB and palette pictures. It writes no Adam7.
    gray = source.convert("L")
    gray.convert("1").save(out("pillow-gray1"))
    gray.save(out("pillow-gray8"))
    gray.save(out("pillow-gray8-trns"), transparency=5)
    gray.convert("I").point(lambda v: v * 257).convert("I;16").save(out("pillow-gray16"))
    source.convert("LA").save(out("pillow-grayalpha8"))
    rgb = source.convert("RGB")
    rgb.save(out("pillow-rgb8"))
    rgb.save(out("pillow-rgb8-trns"), transparency=(5, 5, 5))
    source.save(out("pillow-rgba8"))
    for bits in (1, 2, 4, 8):
        palette = rgb.quantize(colors=1 << bits)
        palette.save(out(f"pillow-palette{bits}"), bits=bits)
        palette.save(out(f"pillow-palette{bits}-trns"), bits=bits, transparency=bytes(range(0, 256, 37))[: 1 << bits])

    convert = magick()
    if not convert:
        print("ImageMagick is not installed: only Pillow's files")
        return 0
    # ImageMagick: every color type and depth, plain and Adam7.
    start = os.path.join(folder, "source.rgba.png")
    source.save(start)
    kinds = [(0, d) for d in (1, 2, 4, 8, 16)] + [(2, 8), (2, 16), (4, 8), (4, 16), (6, 8), (6, 16)] + \
            [(3, d) for d in (1, 2, 4, 8)]
    failures = 0
    for color_type, depth in kinds:
        for interlace in ("None", "PNG"):
            name = f"magick-type{color_type}-{depth}{'-adam7' if interlace == 'PNG' else ''}"
            args = [convert, start]
            if color_type in (0, 4):
                args += ["-colorspace", "Gray"]
            if color_type in (0, 2, 3):
                args += ["-alpha", "off"]
            if color_type == 3:
                args += ["-colors", str(1 << depth)]
            args += ["-depth", str(min(depth, 16)), "-interlace", interlace,
                     "-define", f"png:color-type={color_type}", "-define", f"png:bit-depth={depth}",
                     out(name)]
            if subprocess.run(args, capture_output=True).returncode != 0:
                print(f"imagemagick could not write {name}")
                failures += 1
    os.remove(start)
    return 1 if failures else 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "make"):
        print(__doc__)
        return 2
    return check(sys.argv[2]) if sys.argv[1] == "check" else make(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
