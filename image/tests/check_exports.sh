#!/bin/sh
# libtgaimage exports exactly the functions tgaimage.h declares, by name, and
# nothing of the C++ beneath them.
#   check_exports.sh LIBRARY tgaimage.h      (libtgaimage.so, or tgaimage.dll)
set -eu
lib=$1 header=$2
declared=$(sed -n 's/^TGAIMAGE_API [^(]*[ *]\(tgaimage_[a-z_0-9]*\)(.*/\1/p' "$header" | sort)
[ -n "$declared" ] || { echo "FAIL: no functions read from $header"; exit 1; }
case "$lib" in
*.dll)
    objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
    exported=$("$objdump" -p "$lib" |
        awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' |
        sort) ;;
*)
    exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' |
        sort) ;;
esac
if [ "$exported" != "$declared" ]; then
    echo "FAIL: $lib exports other names than tgaimage.h declares:"
    printf '%s\n' "$exported" >"${TMPDIR:-/tmp}/exported.$$"
    printf '%s\n' "$declared" | diff - "${TMPDIR:-/tmp}/exported.$$" || true
    rm -f "${TMPDIR:-/tmp}/exported.$$"
    exit 1
fi
echo "ok: $lib exports the $(echo "$declared" | wc -l) functions of tgaimage.h"
