#!/bin/sh
# Builds the filter and tgatool, makes a few sample files and takes them
# through the filter: encode a PNG to TGA, convert raw <-> run-length, decode
# back to PNG, compare, keep a folder tree, rescue a damaged file, and
# describe the results.   scripts/demo.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tgatool tgasamples tgafilter
tool="$build/tools/tgatool"
out="$build/demo"
rm -rf "$out"
mkdir -p "$out/samples" "$out/png"
"$build/tools/tgasamples" "$out/samples"

echo "== encode: PNG to TGA (32-bit, run-length)"
"$tool" encode -v --rle --set author="tgatool demo" "$out/samples/sample.png" "$out/sample.tga"
echo "== convert: run-length to raw, and a raw sample to run-length"
"$tool" convert -v --raw "$out/sample.tga" "$out/sample-raw.tga"
"$tool" convert -v --rle "$out/samples/rgb24-raw-bottom-left.tga" "$out/rgb24-rle.tga"
echo "== decode: every TGA back to PNG"
"$tool" decode -v -o "$out/png" "$out"/*.tga "$out/samples"/*.tga
echo "== compare: the PNG and the TGA made of it, then two different samples"
"$tool" compare -v "$out/samples/sample.png" "$out/sample-raw.tga"
"$tool" compare "$out/samples/rgb24-raw-bottom-left.tga" "$out/samples/rgba32-raw-top-left.tga" ||
    echo "(exit $?: they differ)"
echo "== a folder tree kept: assets/ decoded into tree/ with the same folders"
mkdir -p "$out/assets/props" "$out/assets/characters/hero"
cp "$out/samples/rgb24-rle-top-left.tga" "$out/assets/props/crate.tga"
cp "$out/samples/mapped8-raw-bottom-left.tga" "$out/assets/props/barrel.tga"
cp "$out/samples/rgba32-rle-bottom-left.tga" "$out/assets/characters/hero/face.tga"
cp "$out/samples/rgba32-raw-top-left.tga" "$out/assets/characters/face.tga"
(cd "$out" && find assets -name '*.tga' | "$tool" decode --files-from - -o tree --keep-folders)
(cd "$out" && find tree -type f | sort)
echo "== decode --partial: the whole rows of a file cut short"
head -c 6000 "$out/samples/rgb24-raw-bottom-left.tga" >"$out/cut.tga"
"$tool" decode --partial "$out/cut.tga" "$out/png/cut.png" || echo "(exit $?: the file is damaged)"
echo "== verify and info"
"$tool" verify -v "$out"/*.tga "$out/samples"/*.tga || echo "(exit $?: cut.tga is damaged)"
"$tool" info "$out/sample.tga" "$out/cut.tga"
echo "results are in $out (PNG decodes in $out/png and $out/tree)"
