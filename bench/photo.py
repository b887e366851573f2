#!/usr/bin/python3
"""The benchmarks' photo-like picture: gradients under per-pixel noise, few
equal neighbours, stored bottom-left as Pillow writes a TGA.

  bench/photo.py SIZE DEPTH FORM OUT

DEPTH is 24, 32, 8g (gray) or 8m (color-mapped, 256 entries); FORM is raw
or rle for a TGA file, png for a PNG. bench/tool-bench.sh and
bench/pair-bench.py make their pictures with it, so that both time the same.
"""
import sys

from PIL import Image

size, depth, form, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
bands = []
for i, sigma in enumerate((24, 20, 28)):
    field = Image.radial_gradient("L").resize((size, size), Image.BICUBIC).rotate(90 * i)
    bands.append(Image.blend(field, Image.effect_noise((size, size), sigma), 0.12))
if depth == "32":
    bands.append(Image.linear_gradient("L").resize((size, size), Image.BICUBIC))
if depth == "8g":
    picture = bands[0]
elif depth == "8m":
    picture = Image.merge("RGB", bands).quantize(256)
else:
    picture = Image.merge("RGBA" if depth == "32" else "RGB", bands)
if form == "png":
    picture.save(out, format="PNG")
else:
    picture.save(out, format="TGA", compression="tga_rle" if form == "rle" else None)
