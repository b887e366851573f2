#!/bin/sh
# Builds the filter and tgatool, makes a few sample files and takes them
# through the filter: encode a PNG to TGA, convert raw <-> run-length, decode
# back to PNG, and describe the results.   scripts/demo.sh [build-dir]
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
"$tool" encode --rle "$out/samples/sample.png" "$out/sample.tga"
echo "== convert: run-length to raw, and a raw sample to run-length"
"$tool" convert --raw "$out/sample.tga" "$out/sample-raw.tga"
"$tool" convert --rle "$out/samples/rgb24-raw-bottom-left.tga" "$out/rgb24-rle.tga"
echo "== decode: every TGA back to PNG"
"$tool" decode -q -o "$out/png" "$out"/*.tga "$out/samples"/*.tga
echo "== verify and info"
"$tool" verify "$out"/*.tga "$out/samples"/*.tga
"$tool" info -q "$out"/*.tga "$out/samples"/*.tga
echo "results are in $out (PNG decodes in $out/png)"
