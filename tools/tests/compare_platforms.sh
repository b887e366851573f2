#!/bin/bash
# tgatool.exe under Wine beside the Linux tgatool: the same commands on the
# same files must give the same exit status, the same words on stdout and
# stderr, and byte-identical outputs (TGA and PNG; both platforms run the
# tool's own PNG codec over the same zlib). The files are tgasamples' set, a
# few corpus files of kinds the samples lack (when the corpus is there), a
# damaged file, and a file with a non-ASCII name (Windows passes it as UTF-16);
# then names as typed on Windows, with backslashes.
#   compare_platforms.sh LINUX_TOOLS_DIR TGATOOL_EXE WINE CORPUS_DIR WORK_DIR
# LINUX_TOOLS_DIR holds the Linux tgatool and tgasamples.
set -u
linux_tools=$(cd "$1" && pwd) windows_tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
wine=$3 corpus=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
# Wine turns the Unix command line into UTF-16 through the locale.
export LC_ALL=C.UTF-8

rm -rf "$work"
mkdir -p "$work/inputs" "$work/linux" "$work/windows"
inputs=$work/inputs
"$linux_tools/tgasamples" "$inputs" >/dev/null || { echo "FAIL: tgasamples"; exit 1; }
mkdir -p "$work/pngs"
mv "$inputs"/*.png "$work/pngs/"
for file in kimageformats/read/tga/top_right.tga kimageformats/read/tga/bottom_right.tga \
            kimageformats/read/tga/extarea.tga kimageformats/read/tga/devarea.tga \
            gdk-pixbuf/reftests/tga/gtk-logo-gray-rle-16bpp-bottom-left.tga \
            twelvemonkeys/tga/CCM8.TGA image-rs/images/tga/testsuite/cmap_offset.tga \
            gdk-pixbuf/fail/overflow.tga gdk-pixbuf/randomly-modified/valid.1.tga; do
    [ -f "$corpus/$file" ] && cp "$corpus/$file" "$inputs/corpus-$(basename "$file")"
done
# Cut short inside the run-length data: a load that fails after some rows.
head -c 300 "$inputs/rgb24-rle-top-left.tga" >"$inputs/damaged.tga"
cp "$inputs/rgba32-rle-bottom-left.tga" "$inputs/ünïcödé 名前.tga"

compared=0 differed=0
# Runs the arguments with both tools, each in its own folder (names of inputs
# as ../inputs/NAME, of outputs bare), and compares status, stdout and stderr.
both() {
    local label=$1
    shift
    local input=${stdin:-/dev/null}
    (cd "$work/linux" && "$linux_tools/tgatool" "$@" <"$input" >"$label.out" 2>"$label.err"; echo $? >"$label.status")
    (cd "$work/windows" && "$wine" "$windows_tool" "$@" <"$input" >"$label.out" 2>"$label.err"; echo $? >"$label.status")
    # The tool says why whenever it fails; a failure without a word is Wine's
    # loader not starting the program (seen once in many runs on a loaded
    # machine). That gets one more try, and says so.
    if ! cmp -s "$work/linux/$label.status" "$work/windows/$label.status" &&
       [ ! -s "$work/windows/$label.err" ] && [ ! -s "$work/windows/$label.out" ]; then
        echo "note: tgatool.exe $* ended with $(cat "$work/windows/$label.status") and no message; once more"
        (cd "$work/windows" && "$wine" "$windows_tool" "$@" <"$input" >"$label.out" 2>"$label.err"; echo $? >"$label.status")
    fi
    local part
    for part in status out err; do
        compared=$((compared + 1))
        if ! cmp -s "$work/linux/$label.$part" "$work/windows/$label.$part"; then
            differed=$((differed + 1))
            echo "FAIL: tgatool $* : $part differs"
            diff "$work/linux/$label.$part" "$work/windows/$label.$part" | head -n 10
        fi
    done
}
# Compares one output file of both runs byte for byte.
same_output() {
    compared=$((compared + 1))
    if [ ! -e "$work/linux/$1" ] && [ ! -e "$work/windows/$1" ]; then return; fi
    if ! cmp -s "$work/linux/$1" "$work/windows/$1"; then
        differed=$((differed + 1))
        echo "FAIL: output $1 differs (or is missing on one side)"
    fi
}

cd "$inputs" || exit 1
names=(*.tga)
cd - >/dev/null || exit 1
relative=("${names[@]/#/../inputs/}")

both info info -q "${relative[@]}"
both info-json info -q --json "${relative[@]}"
both verify verify -q -j 4 "${relative[@]}"
# Names from a list file (UTF-8, one a line) and from standard input.
printf '%s\n' "${relative[@]}" >"$work/list.txt"
both verify-list verify -q --files-from ../list.txt
stdin=$work/list.txt both info-list info -q --files-from -
for name in "${names[@]}"; do
    stem=${name%.*}
    for mode in raw rle; do
        both "convert-$stem-$mode" convert "../inputs/$name" "$stem-$mode.tga" "--$mode"
        same_output "$stem-$mode.tga"
    done
done
both convert-depth16 convert ../inputs/rgb24-raw-bottom-left.tga depth16.tga --depth 16
same_output depth16.tga
both convert-depth8 convert ../inputs/mapped8-rle-top-left.tga depth8.tga --depth 8 --raw
same_output depth8.tga
for name in "${names[@]}"; do
    stem=${name%.*}
    both "decode-$stem" decode -q "../inputs/$name" "$stem.png"
    same_output "$stem.png"
done
both decode-batch decode -q -j 4 -o decoded "${relative[@]}"
for name in "${names[@]}"; do same_output "decoded/${name%.*}.png"; done
# Standard input and output carry the bytes unchanged (no text mode on Windows).
both decode-stdout decode -q ../inputs/rgba32-rle-bottom-left.tga -
stdin=$inputs/rgb16-rle-bottom-left.tga both pipe-decode decode -q - -
stdin=$inputs/mapped8-rle-top-left.tga both pipe-convert convert -q - - --raw
stdin=$work/pngs/sample.png both pipe-encode encode -q - piped.tga --rle
same_output piped.tga
# PNGs in: the samples' PNG, what the Linux tool decoded, and some of the
# codec's fixtures (interlaced ones are read through a spool file), at every depth.
cp "$work"/linux/*.png "$work/pngs/"
for fixture in type6-8-adam7 type3-8-adam7 type0-16 type4-16-adam7 type2-16; do
    cp "$here/../png/tests/png-fixtures/magick-$fixture.png" "$work/pngs/"
done
for png in "$work"/pngs/*.png; do
    stem=$(basename "$png" .png)
    for depth in 8 16 24 32; do
        both "encode-$stem-$depth" encode -q "../pngs/$stem.png" "$stem-e$depth.tga" --depth "$depth" --rle
        same_output "$stem-e$depth.tga"
    done
    both "encode-$stem" encode -q "../pngs/$stem.png" "$stem-e.tga"
    same_output "$stem-e.tga"
done
# The newer commands and outputs: compare, PAM and PPM, a partial rescue,
# pixel statistics, a kept folder tree and a rewrite in place.
both compare-same compare ../inputs/rgb24-raw-bottom-left.tga ../inputs/rgb24-rle-top-left.tga
both compare-differ compare ../inputs/rgb24-raw-bottom-left.tga ../inputs/rgba32-raw-top-left.tga
both compare-png compare ../pngs/sample.png ../inputs/rgba32-rle-bottom-left.tga
for format in pam ppm; do
    both "decode-$format" decode ../inputs/rgba32-rle-bottom-left.tga "out.$format"
    same_output "out.$format"
done
both partial decode --partial ../inputs/damaged.tga partial.png
same_output partial.png
both stats info --stats --json ../inputs/mapped8-rle-top-left.tga ../inputs/damaged.tga
both keep-folders decode -o tree --keep-folders --base .. ../inputs/rgb16-raw-top-left.tga
same_output tree/inputs/rgb16-raw-top-left.png
for side in linux windows; do cp "$inputs/rgb24-raw-bottom-left.tga" "$work/$side/again.tga"; done
both in-place convert --in-place --rle again.tga
same_output again.tga
both usage convert ../inputs/rgb24-raw-bottom-left.tga
both over-input convert ../inputs/rgb24-raw-bottom-left.tga ../inputs/rgb24-raw-bottom-left.tga

# Names as typed on Windows: backslashes stay single, mixed with slashes or
# not, in words and in JSON (which escapes them by its own rule), and a name
# that starts with / is a file (Wine's drive Z: is the Unix root), not an option.
windows_only() {  # label, then the arguments
    local label=$1
    shift
    (cd "$work/windows" && "$wine" "$windows_tool" "$@" >"$label.out" 2>"$label.err"; echo $? >"$label.status")
}
windows_only backslash verify '..\inputs\damaged.tga' '../inputs\rgb24-rle-top-left.tga' '..\inputs/nothing.tga'
for name in '..\inputs\damaged.tga:' '..\inputs/nothing.tga:'; do
    compared=$((compared + 1))
    if ! grep -qF -- "$name" "$work/windows/backslash.err" || grep -qF '\\' "$work/windows/backslash.err"; then
        differed=$((differed + 1))
        echo "FAIL: tgatool.exe verify names $name otherwise:"
        cat "$work/windows/backslash.err"
    fi
done
windows_only backslash-json info --json '..\inputs\rgb16-raw-top-left.tga'
compared=$((compared + 1))
if ! python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))[0]["file"] != sys.argv[2])' \
        "$work/windows/backslash-json.out" '..\inputs\rgb16-raw-top-left.tga'; then
    differed=$((differed + 1))
    echo "FAIL: tgatool.exe info --json gives another name back:"
    head -n 3 "$work/windows/backslash-json.out"
fi
both absolute info "$inputs/rgb24-raw-bottom-left.tga"
# Both sides failing alike proves nothing: the Linux side has to have done
# what these commands do.
expect() {  # label, status
    compared=$((compared + 1))
    if [ "$(cat "$work/linux/$1.status")" != "$2" ]; then
        differed=$((differed + 1))
        echo "FAIL: the Linux tool's $1 ended with $(cat "$work/linux/$1.status"), not $2"
    fi
}
expect convert-rgb24-rle-top-left-raw 0
expect "convert-ünïcödé 名前-rle" 0
expect verify 1
expect verify-list 1
expect info-list 0
expect usage 2
expect over-input 2
expect decode-rgb24-raw-bottom-left 0
expect encode-sample-32 0
expect encode-magick-type6-8-adam7 0
expect pipe-decode 0
expect pipe-convert 0
expect pipe-encode 0
expect compare-same 0
expect compare-differ 1
expect compare-png 0
expect decode-pam 0
expect decode-ppm 0
expect partial 1
expect keep-folders 0
expect in-place 0
expect absolute 0
[ -s "$work/linux/ünïcödé 名前-raw.tga" ] || { differed=$((differed + 1)); echo "FAIL: no output for the UTF-8 name"; }

echo "$compared comparisons of Linux tgatool and tgatool.exe, $differed differ"
[ "$differed" -eq 0 ]
