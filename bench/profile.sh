#!/bin/sh
# Profiles one benchmark of tga_bench with perf (software clock, so it works
# where hardware counters do not) and prints where the time goes by library
# and by function.
#   bench/profile.sh '24-rle-screen-4096/dec_ours_sink' [build-dir] [seconds]
set -eu
name=$1
build=${2:-"$(cd "$(dirname "$0")/.." && pwd)/build/bench"}
seconds=${3:-3}
data=$(mktemp /tmp/tga-perf-XXXXXX)
trap 'rm -f "$data"' EXIT
size=$(echo "$name" | sed -n 's/^[0-9]*-[a-z]*-[a-z]*-\([0-9]*\)\/.*/\1/p')
perf record -q -e cpu-clock -F 2000 -o "$data" "$build/bench/tga_bench" --sizes="${size:-4096}" \
    --min-time="$seconds" --benchmark_color=false --benchmark_filter="^$name/" 2>/dev/null | grep "$name"
echo "--- by library"
perf report -i "$data" --stdio --sort dso 2>/dev/null | grep -v '^#' | grep -v '^$' | head -8
echo "--- by function"
perf report -i "$data" --stdio --sort dso,symbol 2>/dev/null | grep -v '^#' | grep -v '^$' | head -25 |
    sed 's/  */ /g'
