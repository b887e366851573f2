#!/bin/sh
# Builds tgafilter.dll, tessoral.dll and tgatool.exe with mingw-w64 and runs
# the Windows tests under Wine: the unit tests against the kernel double, the
# ABI tests against the real DLLs, the check of the DLLs' export and import
# tables, and tgatool.exe beside the Linux tgatool (built here too, in
# build/windows-linux): the same commands give the same words and bytes.
#   scripts/windows.sh          (build dir: build/windows, the `windows` preset)
# Wine runs in a throwaway prefix that is removed at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The 64-bit half of mingw-w64 (posix threads), its zlib (for the PNG codec)
# and the 64-bit Wine loader.
"$root/scripts/deps.sh" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tgafilter-wine.XXXXXX")
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko download prompts: the tests are console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    # -k only asks; -w waits until the server has gone (it writes the
    # registry into the prefix as it goes), so that nothing is still writing
    # there while the prefix is removed.
    WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
    WINEPREFIX="$prefix" "$wineserver" -w 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Make the prefix once and let that finish, then keep one server up for the
# whole run: test programs start side by side, and one that connects while an
# idle server is shutting down can fail to start. Wine's own background
# processes start with the first program of a server; start them here, away
# from the pipes through which ctest reads the tests' output.
"$wine" wineboot --init >/dev/null 2>&1 </dev/null
"$wineserver" -w
"$wineserver" -p
"$wine" wineboot >/dev/null 2>&1 </dev/null
# ctest runs the test programs through cmake/wine-test.sh (the toolchain's
# emulator), which tells a crash of Wine's loader after a reported pass from
# a failure.

cmake -S "$root" -B "$root/build/windows-linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTGA_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/windows-linux" --target tgatool tgasamples
cmake --preset windows -DTGA_LINUX_TOOLS="$root/build/windows-linux/tools" \
      -DTGA_WERROR="${TGA_WERROR:-ON}" >/dev/null
cmake --build --preset windows
ctest --preset windows -j"$(nproc)"
