#!/bin/sh
# Installs a build into a fresh prefix and uses it as another project would:
# the CMake package and the pkg-config files, each with a host that links the
# filter, one that loads it with dlopen and a C host of libtgaimage, all run
# on one small file; then the installed tgatool, its man page and its bash
# completion.
#   check_package.sh BUILD_DIR WORK_DIR GENERATOR CXX [CC]
set -eu
build=$1 work=$2 generator=$3 cxx=$4 cc=${5:-cc}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

# A 3 x 2 24-bit uncompressed picture stored bottom row first; its top-left
# pixel (the fourth stored) is blue 30, green 20, red 10.
file=$work/small.tga
{ printf '\000\000\002\000\000\000\000\000\000\000\000\000\003\000\002\000\030\000'
  head -c 9 /dev/zero; printf '\036\024\012'; head -c 6 /dev/zero; } >"$file"
expect="3 2 24"
image_expect="3 2 10 20 30 255
3 2 10 20 30 255"
check_run() {  # name, command...
    name=$1; shift
    out=$("$@") || fail "$name exited with $?"
    [ "$out" = "$expect" ] || fail "$name printed '$out', not '$expect'"
    echo "ok: $name"
}
check_image() {  # name, command...
    name=$1; shift
    out=$("$@") || fail "$name exited with $?"
    [ "$out" = "$image_expect" ] || fail "$name printed '$out', not '$image_expect'"
    echo "ok: $name"
}

# find_package, with the target names the README gives.
log=$(cmake -S "$here" -B "$work/cmake" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" 2>&1) || fail "find_package: $log"
log=$(cmake --build "$work/cmake" 2>&1) || fail "linking the installed targets: $log"
libdir=$(dirname "$(find "$prefix" -name 'libtgafilter.so' | head -n 1)")
check_run "find_package: linked" "$work/cmake/link_host" "$file"
check_run "find_package: dlopen" "$work/cmake/load_host" "$libdir/libtgafilter.so" "$file"
check_image "find_package: libtgaimage" "$work/cmake/image_host" "$file"

# pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_libdir=$(pkg-config --variable=libdir tgafilter)
[ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$libdir" && pwd -P)" ] ||
    fail "tgafilter.pc gives libdir $pc_libdir; the library is in $libdir"
# shellcheck disable=SC2046  # the flags are words
"$cxx" -o "$work/pc_link" "$here/link_host.cpp" $(pkg-config --cflags --libs tgafilter) -Wl,-rpath,"$pc_libdir"
# shellcheck disable=SC2046
"$cxx" -o "$work/pc_load" "$here/load_host.cpp" $(pkg-config --cflags tgafilter) -ldl
check_run "pkg-config: linked" "$work/pc_link" "$file"
check_run "pkg-config: dlopen" "$work/pc_load" "$pc_libdir/libtgafilter.so" "$file"
# shellcheck disable=SC2046
"$cc" -o "$work/pc_image" "$here/image_host.c" $(pkg-config --cflags --libs tgaimage) -Wl,-rpath,"$pc_libdir"
check_image "pkg-config: libtgaimage" "$work/pc_image" "$file"

# The installed tool finds the installed filter; the sample generator is not installed.
"$prefix/bin/tgatool" info "$file" | grep -q '3x2' || fail "installed tgatool info"
[ ! -e "$prefix/bin/tgasamples" ] || fail "tgasamples is installed"
echo "ok: installed tgatool"

page=$prefix/share/man/man1/tgatool.1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page"
[ -z "$warnings" ] || fail "man -l $page: $warnings"
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q 'tgatool decode' || fail "the man page lacks the commands"
echo "ok: man page"

completion=$prefix/share/bash-completion/completions/tgatool
bash -c '. "$1" && complete -p tgatool' sh "$completion" >/dev/null || fail "bash completion $completion"
echo "ok: bash completion"
