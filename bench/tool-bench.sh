#!/bin/bash
# tgatool's commands end to end beside Pillow and ImageMagick (and, when
# given, an earlier tgatool) in one run on the same files: wall time and peak
# memory (RSS) of each whole command, files in the page cache, every output
# removed before each run so that no run pays for freeing another's file.
#
#   bench/tool-bench.sh [build-dir]                 4096² and 16384², 24 and 32 bits,
#                                                   the 65535 x 8192 run-length file,
#                                                   the 18-byte 16384² header
#   bench/tool-bench.sh --smoke [build-dir]         256² only, one run: checks the script
#   BEFORE=/path/to/old/tgatool bench/tool-bench.sh times that tool in the same run
#   RUNS=3 SIZES="4096" bench/tool-bench.sh         best of 3, one size
#   TIMEOUT=60 bench/tool-bench.sh                  stop any command after 60 s (default 300)
#   DEPTHS="8g 8m 16" bench/tool-bench.sh           other layouts: 8-bit gray, 8-bit
#                                                   color-mapped, 16-bit (default "24 32")
#
# Prints Markdown tables: one row per command and file, one column per tool,
# "seconds / MiB". Pictures are made once with Pillow into $TOOL_BENCH_DIR
# (default /tmp/tgatool-tool-bench) and kept; the big files take about 12 GB
# of disk with their outputs. Not run by CI (too slow); --smoke is quick.
#
# To add a command: add a line to the table in `commands` below: a label and,
# for each tool, the command (with IN and OUT standing for the files).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
build=${1:-"$root/build"}
tool="$build/tools/tgatool"
before=${BEFORE:-}
work=${TOOL_BENCH_DIR:-/tmp/tgatool-tool-bench}
python=$(command -v /usr/bin/python3 || command -v python3)
if [ $smoke = 1 ]; then sizes=${SIZES:-256}; runs=1; big=0; else sizes=${SIZES:-"4096 16384"}; runs=${RUNS:-1}; big=${BIG:-1}; fi
limit=${TIMEOUT:-300}
depths=${DEPTHS:-"24 32"}
[ -x "$tool" ] || { echo "no tgatool in $build/tools (build first)" >&2; exit 2; }
"$python" -c "import PIL" 2>/dev/null || { echo "Pillow is not installed (python3-pil)" >&2; exit 2; }
magick=$(command -v convert || true)
[ -n "$magick" ] || echo "ImageMagick is not installed (imagemagick): its column stays empty" >&2
mkdir -p "$work/magick"
# Debian's ImageMagick policy stops at 128 M pixels and 256 MiB of memory;
# these runs lift the caps, so that it works in memory as it would unbound.
cat > "$work/magick/policy.xml" <<'EOF'
<policymap>
  <policy domain="resource" name="memory" value="64GiB"/>
  <policy domain="resource" name="map" value="64GiB"/>
  <policy domain="resource" name="width" value="128KP"/>
  <policy domain="resource" name="height" value="128KP"/>
  <policy domain="resource" name="area" value="64GP"/>
  <policy domain="resource" name="disk" value="64GiB"/>
</policymap>
EOF
export MAGICK_CONFIGURE_PATH="$work/magick"

# --- the files ------------------------------------------------------------------

# A photo-like picture (smooth fields under per-pixel noise) as a bottom-left
# TGA: size depth rle out. Depth 24 or 32; 8g is gray, 8m color-mapped (the
# picture cut to 256 colours); 16 is made from the 24-bit file by tgatool.
make_picture() {
    if [ "$2" = 16 ]; then
        local from="$work/photo-$1-24.tga"
        [ -s "$from" ] || make_picture "$1" 24 0 "$from"
        "$tool" convert -q --depth 16 "$([ "$3" = 1 ] && echo --rle || echo --raw)" "$from" "$4"
        return
    fi
    "$python" "$root/bench/photo.py" "$1" "$2" "$([ "$3" = 1 ] && echo rle || echo raw)" "$4"
}

# The 65535 x 8192 run-length file (537 M pixels, 24-bit, bottom-left):
# bands of colour in runs of 128 pixels, 17 MB on disk, 1.6 GB as pixels.
make_wide() {
    "$python" - "$1" <<'EOF'
import struct, sys
w, h = 65535, 8192
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, w, h, 24, 0))
    for y in range(h):
        row = bytearray()
        for x in range(0, w, 128):
            n = min(128, w - x)
            row += bytes((0x80 | (n - 1), (x >> 8) & 255, y & 255, (x + y) >> 6 & 255))
        f.write(row)
EOF
}

# --- measuring -------------------------------------------------------------------

# "seconds / MiB": best wall time and largest peak RSS of N runs; the output
# is removed before each run. A command that fails is timed all the same and
# marked "(failed)"; one stopped after TIMEOUT seconds shows "> TIMEOUT s".
measure() {  # out command...
    local out=$1 best="" mem=0 t m status=0 note=""
    shift
    for _ in $(seq "$runs"); do
        rm -f "$out"
        status=0
        /usr/bin/time -f "%e %M" -o "$work/.time" timeout "$limit" "$@" >/dev/null 2>"$work/.err" || status=$?
        if [ $status = 124 ]; then
            rm -f "$out"
            echo "> $limit s"
            return
        fi
        [ $status != 0 ] && note=" (failed)"
        read -r t m < <(tail -n 1 "$work/.time")
        if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
        [ "$m" -gt "$mem" ] && mem=$m
    done
    rm -f "$out"
    echo "$best s / $((mem / 1024)) MiB$note"
}

# Pillow refuses pictures above 179 M pixels unless told otherwise.
pillowStart="from PIL import Image; Image.MAX_IMAGE_PIXELS = None"
pil() { "$python" -c "$pillowStart; $1"; }

# One row: label, then the command for each tool as words with IN and OUT.
# An empty command leaves its cell empty.
row() {  # label in out tgatool-args pillow-code magick-args
    local label=$1 in=$2 out=$3 mine=$4 pillow=$5 magickArgs=$6 cells
    cells="$(measure "$out" $tool ${mine//IN/$in})"
    if [ -n "$before" ]; then cells="$cells | $(measure "$out" $before ${mine//IN/$in})"; fi
    if [ -n "$pillow" ]; then
        pillow=${pillow//IN/$in}
        cells="$cells | $(measure "$out" "$python" -c "$pillowStart; ${pillow//OUT/$out}")"
    else
        cells="$cells | "
    fi
    if [ -n "$magick" ] && [ -n "$magickArgs" ]; then
        magickArgs=${magickArgs//IN/$in}
        cells="$cells | $(measure "$out" $magick ${magickArgs//OUT/$out})"
    else
        cells="$cells | "
    fi
    echo "| $label | $cells |"
}

# The commands of one picture; OUT is replaced after IN in the tgatool words.
commands() {  # name raw.tga rle.tga
    local name=$1 raw=$2 rle=$3 png="${2%.tga}.png"
    # The PNG that encode reads is Pillow's, made once.
    [ -s "$png" ] || pil "Image.open('$raw').save('$png')"
    row "verify (raw) $name" "$raw" "$work/none" "verify -q IN" "Image.open('IN').load()" "IN null:"
    row "verify (run-length) $name" "$rle" "$work/none" "verify -q IN" "Image.open('IN').load()" "IN null:"
    row "convert raw → run-length $name" "$raw" "$work/out.tga" "convert -q --rle IN $work/out.tga" \
        "Image.open('IN').save('OUT', compression='tga_rle')" "IN -compress RLE OUT"
    row "convert run-length → raw $name" "$rle" "$work/out.tga" "convert -q --raw IN $work/out.tga" \
        "Image.open('IN').save('OUT', compression=None)" "IN -compress None OUT"
    row "decode to PNG $name" "$raw" "$work/out.png" "decode -q IN $work/out.png" \
        "Image.open('IN').save('OUT')" "IN OUT"
    row "decode to PNG (run-length) $name" "$rle" "$work/out.png" "decode -q IN $work/out.png" \
        "Image.open('IN').save('OUT')" "IN OUT"
    row "encode from PNG $name" "$png" "$work/out.tga" "encode -q IN $work/out.tga" \
        "Image.open('IN').save('OUT')" "IN OUT"
}

header="| command | tgatool"
[ -n "$before" ] && header="$header | tgatool before"
header="$header | Pillow | ImageMagick |"
echo "$header"
echo "$header" | sed 's/[^|]*|/---|/g; s/^---|/|/'

for size in $sizes; do
    for depth in $depths; do
        case $depth in 8g) name="${size}² 8-bit gray" ;; 8m) name="${size}² 8-bit mapped" ;; *) name="${size}² ${depth}-bit" ;; esac
        raw="$work/photo-$size-$depth.tga"
        rle="$work/photo-$size-$depth-rle.tga"
        [ -s "$raw" ] || make_picture "$size" "$depth" 0 "$raw"
        [ -s "$rle" ] || make_picture "$size" "$depth" 1 "$rle"
        cat "$raw" "$rle" > /dev/null
        commands "$name" "$raw" "$rle"
    done
done

if [ "$big" = 1 ]; then
    wide="$work/wide-65535x8192-rle.tga"
    [ -s "$wide" ] || make_wide "$wide"
    cat "$wide" > /dev/null
    row "verify 65535×8192 run-length" "$wide" "$work/none" "verify -q IN" "Image.open('IN').load()" "IN null:"
    row "convert 65535×8192 run-length → raw" "$wide" "$work/out.tga" "convert -q --raw IN $work/out.tga" \
        "Image.open('IN').save('OUT', compression=None)" "IN -compress None OUT"
    row "decode 65535×8192 run-length to PNG" "$wide" "$work/out.png" "decode -q IN $work/out.png" \
        "Image.open('IN').save('OUT')" "IN OUT"
fi

# 18 bytes claiming 16384 x 16384 at 32 bits: every reader should fail fast.
claim="$work/claim-16384.tga"
"$python" -c "import struct,sys; open(sys.argv[1],'wb').write(struct.pack('<BBBHHBHHHHBB',0,0,2,0,0,0,0,0,16384,16384,32,8))" "$claim"
row "verify 18-byte 16384² header (fails)" "$claim" "$work/none" "verify -q IN" "Image.open('IN').load()" "IN null:"
row "decode 18-byte 16384² header (fails)" "$claim" "$work/out.png" "decode -q IN $work/out.png" \
    "Image.open('IN').save('OUT')" "IN OUT"
