#!/bin/sh
# Builds everything and runs every test.   scripts/test.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
"$root/scripts/deps.sh"
# Warnings are errors here (TGA_WERROR=OFF scripts/test.sh only warns).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTGA_WERROR="${TGA_WERROR:-ON}" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
if [ ! -d "$build/python/tgafilter" ]; then
    echo "note: the Python package and its tests skipped (the configure step says what to" \
        "install; python/README.md)"
fi
corpus=$(sed -n 's/^TGA_CORPUS_DIR:PATH=//p' "$build/CMakeCache.txt")
if [ ! -d "$corpus" ]; then
    echo "note: the corpus tests skipped: no TGA corpus at $corpus" \
        "(cmake -B $build -DTGA_CORPUS_DIR=DIR names one elsewhere)"
fi
