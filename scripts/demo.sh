#!/bin/sh
# Builds the filter and tgatool, makes a few sample TGA files and describes
# them through the filter.   scripts/demo.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tgatool tgasamples tgafilter
out="$build/demo"
mkdir -p "$out"
"$build/tools/tgasamples" "$out"
"$build/tools/tgatool" info "$out"/*.tga
echo "samples are in $out"
