#!/bin/bash
# The longer proofs that CI runs after the main test run:
#   1. the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
#      (asan preset, no recovery: any report fails);
#   2. the thread tests under ThreadSanitizer (tsan preset, label "threads");
#   3. each libFuzzer target for a bounded time (fuzz preset), seeded from
#      tests/regressions and the shared corpus when present;
#      any finding fails, and its input is kept under build/fuzz/findings/.
#      fuzz_tool drives tgatool's own commands on the mutated files, fuzz_image
#      libtgaimage's C API on them. The targets run as many at once as there
#      are cores, so that the phase lasts ceil(5 / cores) x FUZZ_SECONDS.
#   scripts/reliability.sh                 everything
#   FUZZ_SECONDS=30 scripts/reliability.sh  shorter fuzzing
#   RELIABILITY_STEPS="fuzz" scripts/reliability.sh   some steps only (asan tsan fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fuzz_seconds=${FUZZ_SECONDS:-100}
steps=${RELIABILITY_STEPS:-"asan tsan fuzz"}
cores=$(nproc)
corpus=${TGA_CORPUS_DIR:-"$root/../shared/tga-corpus"}
started=$(date +%s)

phase_started=$started
phase() {
    local now
    now=$(date +%s)
    echo "== $1 (at $((now - started)) s)"
    phase_started=$now
}
phase_done() {
    echo "   $1 took $(($(date +%s) - phase_started)) s"
}

# clang with its fuzzer and sanitizer runtimes for the fuzz preset; the g++
# sanitizer runtimes come with g++.
scripts/deps.sh clang libclang-rt-14-dev

if [[ " $steps " == *" asan "* ]]; then
    phase "ASan + UBSan: build and run the whole suite"
    cmake --preset asan -DTGA_WERROR="${TGA_WERROR:-ON}" >/dev/null
    cmake --build --preset asan
    ctest --preset asan -j"$cores"
    phase_done "ASan + UBSan"
fi

if [[ " $steps " == *" tsan "* ]]; then
    phase "TSan: build and run the thread tests"
    cmake --preset tsan -DTGA_WERROR="${TGA_WERROR:-ON}" >/dev/null
    # Only what the thread tests run (test_stream: the tool's row queue, through
    # the tool it starts; test_image_row_queue and test_image_threads: the
    # library's row queue and its handles); the other tests stay unbuilt and unrun.
    cmake --build --preset tsan --target test_threads test_stream test_image_row_queue \
        test_image_threads
    ctest --preset tsan -j"$cores"
    phase_done "TSan"
fi

if [[ " $steps " == *" fuzz "* ]]; then
    phase "fuzzing: build, then each target for $fuzz_seconds s"
    cmake --preset fuzz -DTGA_WERROR="${TGA_WERROR:-ON}" >/dev/null
    cmake --build --preset fuzz
    out="$root/build/fuzz"
    rm -rf "$out/seeds" "$out/findings" "$out/logs"
    rm -rf "$out/tmp"
    targets="load save rle tool image"
    for target in $targets; do mkdir -p "$out/seeds/$target"; done
    mkdir -p "$out/findings" "$out/logs" "$out/tmp"

    # Each target reads a few parameter bytes before its data: TGA files are
    # seeded behind the parameters that load them whole (load: 12 zero bytes)
    # or decode their bytes as a packet stream (rle: 3-byte pixels, 256 per
    # call, 16 calls), or behind the byte that picks the tool's convert (the
    # default, then by turns 8 bits run-length, 16 raw, 24 keeping alpha, 32,
    # 8 dropping alpha; the last two set the high bit, which also reads the
    # pixels in info and rescues rows in decode), or behind the image
    # target's six (by turns the range's order, alpha rule and layout, and the
    # convert's depth, compression and alpha rule; the whole picture as the
    # range). Regression inputs are seeded as they stand.
    n=0
    convert_choices=(000 011 022 043 004 101 200 213)
    seed_tga() {
        n=$((n + 1))
        { head -c 12 /dev/zero; head -c 65536 "$1"; } >"$out/seeds/load/tga-$n"
        { printf '\001\003\000\001\005\017\000'; head -c 65536 "$1"; } >"$out/seeds/rle/tga-$n"
        { printf "\\${convert_choices[$((n % 8))]}"; head -c 65536 "$1"; } >"$out/seeds/tool/tga-$n"
        local range=$(((n % 3) | (n / 3 % 3) << 2 | (n % 7) << 4))
        local convert=$(((n % 5) | (n / 5 % 3) << 3 | (n / 15 % 3) << 5))
        { printf "\\$(printf %03o "$range")\\$(printf %03o "$convert")"; head -c 4 /dev/zero
          head -c 65536 "$1"; } >"$out/seeds/image/tga-$n"
    }
    if [ -d "$corpus" ]; then
        while IFS= read -r -d '' file; do seed_tga "$file"; done \
            < <(find "$corpus" -type f -iname '*.tga' -print0)
    else
        echo "   (no $corpus: not seeded from it)"
    fi
    for target in $targets; do
        if [ -d "tests/regressions/$target" ]; then
            find "tests/regressions/$target" -type f -exec cp {} "$out/seeds/$target/" \;
        fi
    done
    echo "   seeds: load $(ls "$out/seeds/load" | wc -l), save $(ls "$out/seeds/save" | wc -l)," \
         "rle $(ls "$out/seeds/rle" | wc -l), tool $(ls "$out/seeds/tool" | wc -l)," \
         "image $(ls "$out/seeds/image" | wc -l)"

    run_fuzzer() {
        local target=$1
        mkdir -p "$out/corpus/$target"
        TMPDIR="$out/tmp" "$out/fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=20 \
            -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$out/findings/$target-" \
            "$out/corpus/$target" "$out/seeds/$target" >"$out/logs/$target.log" 2>&1
    }
    # As many at once as there are cores, up to all five.
    pids=()
    for target in $targets; do
        run_fuzzer "$target" &
        pids+=($!)
        if [ "${#pids[@]}" -ge "$cores" ]; then
            wait "${pids[0]}" || true
            pids=("${pids[@]:1}")
        fi
    done
    for pid in "${pids[@]}"; do wait "$pid" || true; done

    failed=0
    for target in $targets; do
        log="$out/logs/$target.log"
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
        echo "   fuzz_$target: ${runs:-?} executions (${rate:-?} per s)"
        if ! grep -q '^Done [0-9]* runs' "$log" || ls "$out/findings/$target-"* >/dev/null 2>&1; then
            failed=1
            echo "   fuzz_$target FOUND A PROBLEM; the end of its log:"
            tail -n 40 "$log" | sed 's/^/     /'
        fi
    done
    if [ "$failed" -ne 0 ]; then
        echo "   findings (add each to tests/regressions/<target>/ with the fix):"
        ls -l "$out/findings"
        exit 1
    fi
    phase_done "fuzzing"
fi

echo "== reliability: all passed in $(($(date +%s) - started)) s"
