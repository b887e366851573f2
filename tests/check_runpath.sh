#!/bin/sh
# Every shared object and program that is installed finds its libraries by
# paths from its own place: no empty RUNPATH entry (the loader reads it as
# the current folder), no relative one, no folder of the build tree.
#   check_runpath.sh BUILD_DIR FILE...
set -eu
build=$1
shift
status=0
for file in "$@"; do
    [ -f "$file" ] || { echo "FAIL: no $file"; status=1; continue; }
    runpath=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    [ -z "$runpath" ] && continue
    entries=$(printf '%s\n' "$runpath" | tr ':' '\n')
    case ":$runpath:" in *::*) empty=1 ;; *) empty=0 ;; esac
    if [ $empty -eq 1 ]; then
        echo "FAIL: $file: its RUNPATH '$runpath' has an empty entry (the current folder)"
        status=1
    fi
    if printf '%s\n' "$entries" | grep -v -e '^$' -e '^\$ORIGIN' -e '^/' | grep -q .; then
        echo "FAIL: $file: its RUNPATH '$runpath' has a path relative to the current folder"
        status=1
    fi
    if printf '%s\n' "$entries" | grep -qF "$build"; then
        echo "FAIL: $file: its RUNPATH '$runpath' names the build tree"
        status=1
    fi
done
exit $status
