#!/bin/bash
# tgatool's PNG side beside Pillow, in one run on the same files:
#   decode  TGA -> PNG   (tgatool decode      vs  Image.open(tga).save(png))
#   encode  PNG -> TGA   (tgatool encode      vs  Image.open(png).save(tga))
# for photo-like and screen-like pictures, 24 and 32 bits, at the given sizes.
# Prints a Markdown table: the best of N runs' wall time, peak memory (RSS),
# the PNG's size against Pillow's at its default level, and the ratios.
#   bench/png-bench.sh [build-dir] [sizes...]     (default: build, 4096 16384)
#   RUNS=3 bench/png-bench.sh build 4096
#   KINDS=screen bench/png-bench.sh build 16384   (photo, screen or both)
# Pictures are made once with Pillow into $PNG_BENCH_DIR (default
# /tmp/tgatool-png-bench) and kept there; files stay in the page cache
# between runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
shift || true
sizes=${*:-"4096 16384"}
runs=${RUNS:-3}
kinds=${KINDS:-photo screen}
tool="$build/tools/tgatool"
work=${PNG_BENCH_DIR:-/tmp/tgatool-png-bench}
python=$(command -v /usr/bin/python3 || command -v python3)
mkdir -p "$work"
[ -x "$tool" ] || { echo "no tgatool in $build/tools (build first)" >&2; exit 2; }
"$python" -c "import PIL" 2>/dev/null || { echo "Pillow is not installed (python3-pil)" >&2; exit 2; }

# The pictures: photo-like is smooth colour fields under per-pixel noise;
# screen-like is flat panels, thin rules and text-like marks in few colours.
make_picture() {  # size kind depth out.tga
    "$python" - "$@" <<'EOF'
import sys
from PIL import Image, ImageDraw
size, kind, depth, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
if kind == "photo":
    bands = []
    for i, sigma in enumerate((24, 20, 28)):
        field = Image.radial_gradient("L").resize((size, size), Image.BICUBIC)
        field = field.rotate(90 * i).transpose(Image.FLIP_LEFT_RIGHT if i == 1 else Image.FLIP_TOP_BOTTOM)
        noise = Image.effect_noise((size, size), sigma)
        bands.append(Image.blend(field, noise, 0.12))
    alpha = Image.linear_gradient("L").resize((size, size), Image.BICUBIC)
else:
    screen = Image.new("RGB", (size, size), (236, 236, 236))
    draw = ImageDraw.Draw(screen)
    for y in range(0, size, 384):
        for x in range(0, size, 512):
            draw.rectangle((x + 8, y + 8, x + 500, y + 40), fill=(40 + x % 200, 90, 160))
            draw.rectangle((x + 8, y + 48, x + 500, y + 376), fill=(255, 255, 255), outline=(128, 128, 128))
            for line in range(y + 60, y + 370, 14):
                draw.text((x + 16, line), "tgatool decode -o out *.tga  %d,%d" % (x, line), fill=(20, 20, 20))
    bands = list(screen.split())
    alpha = Image.new("L", (size, size), 255)
    ImageDraw.Draw(alpha).rectangle((size // 4, size // 4, size // 2, size // 2), fill=128)
if depth == 32:
    Image.merge("RGBA", bands + [alpha]).save(out)
else:
    Image.merge("RGB", bands).save(out)
EOF
}

# Best wall time (s) and peak RSS (MiB) of N runs of a command.
measure() {
    local best="" mem="" t m
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %M" -o "$work/.time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
        read -r t m < "$work/.time"
        if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
        if [ -z "$mem" ] || [ "$m" -gt "$mem" ]; then mem=$m; fi
    done
    echo "$best $((mem / 1024))"
}

ratio() { awk "BEGIN { if ($2 > 0) printf \"%.2f\", $1 / $2; else print \"-\" }"; }

echo "| picture | Pillow decode s | tgatool decode s | speed-up | Pillow MiB | tgatool MiB | Pillow PNG bytes | tgatool PNG bytes | size | Pillow encode s | tgatool encode s | speed-up |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for size in $sizes; do
    for kind in $kinds; do
        for depth in 24 32; do
            name="$kind-$depth-$size"
            tga="$work/$name.tga"
            [ -s "$tga" ] || make_picture "$size" "$kind" "$depth" "$tga"
            read -r pd pm < <(measure "$python" -c "from PIL import Image; Image.MAX_IMAGE_PIXELS = None; Image.open('$tga').save('$work/$name.pillow.png')")
            read -r td tm < <(measure "$tool" decode -q "$tga" "$work/$name.tgatool.png")
            ps=$(stat -c %s "$work/$name.pillow.png")
            ts=$(stat -c %s "$work/$name.tgatool.png")
            read -r pe _ < <(measure "$python" -c "from PIL import Image; Image.MAX_IMAGE_PIXELS = None; Image.open('$work/$name.pillow.png').save('$work/$name.pillow.tga')")
            read -r te _ < <(measure "$tool" encode -q "$work/$name.pillow.png" "$work/$name.tgatool.tga")
            echo "| $name | $pd | $td | $(ratio "$pd" "$td") × | $pm | $tm | $ps | $ts | $(ratio "$ts" "$ps") | $pe | $te | $(ratio "$pe" "$te") × |"
            rm -f "$work/$name.pillow.tga" "$work/$name.tgatool.tga"
        done
    done
done
