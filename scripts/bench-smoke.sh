#!/bin/sh
# Builds the benchmark preset and runs every benchmark once on small pictures,
# with each output checked against the generator; nothing about time is
# asserted. Exits non-zero when the build fails or any check fails.
#   scripts/bench-smoke.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh" libbenchmark-dev libstb-dev libfreeimage-dev
cmake --preset bench -DTGA_WERROR="${TGA_WERROR:-ON}" >/dev/null
cmake --build --preset bench --target tga_bench tga_peak_memory
# Odd sizes: rows that are no multiple of a packet or of 4 bytes.
build/bench/bench/tga_bench --sizes=61,250 --min-time=0.005 --benchmark_color=false
build/bench/bench/tga_peak_memory --size=1000
