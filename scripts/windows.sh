#!/bin/sh
# Builds tgafilter.dll and tessoral.dll with mingw-w64 and runs the Windows
# tests under Wine: the unit tests against the kernel double, the ABI tests
# against the real DLLs, and the check of the DLLs' export and import tables.
#   scripts/windows.sh          (build dir: build/windows, the `windows` preset)
# Wine runs in a throwaway prefix that is removed at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The 64-bit half of mingw-w64 (posix threads) and the 64-bit Wine loader.
"$root/scripts/deps.sh" g++-mingw-w64-x86-64-posix wine64

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tgafilter-wine.XXXXXX")
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko download prompts: the tests are console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Make the prefix once, before tests start Wine side by side.
"$wine" wineboot --init >/dev/null 2>&1

cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows -j"$(nproc)"
