#!/bin/sh
# The Windows build installed as a user gets it: tgatool.exe in bin/ finds
# tgafilter.dll and tessoral.dll beside it and describes and converts a file.
#   check_install_windows.sh BUILD_DIR WINE WORK_DIR
set -eu
build=$1 wine=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in tgatool.exe tgafilter.dll tessoral.dll; do
    [ -f "$work/prefix/bin/$file" ] || fail "bin/$file is not installed"
done
[ ! -e "$work/prefix/bin/tgasamples.exe" ] || fail "tgasamples.exe is installed"
# A 3 x 2 24-bit uncompressed picture.
{ printf '\000\000\002\000\000\000\000\000\000\000\000\000\003\000\002\000\030\000'
  head -c 18 /dev/zero; } >"$work/small.tga"
cd "$work"
out=$("$wine" prefix/bin/tgatool.exe info small.tga) || fail "installed tgatool.exe info exited with $?"
case "$out" in
    "small.tga: 3x2, 24-bit true-color"*) ;;
    *) fail "installed tgatool.exe info printed: $out" ;;
esac
"$wine" prefix/bin/tgatool.exe convert -q small.tga small-rle.tga --rle || fail "installed tgatool.exe convert"
[ -s small-rle.tga ] || fail "no output from the installed tgatool.exe"
# --filter names the DLL as it names the .so on Linux.
"$wine" prefix/bin/tgatool.exe --filter prefix/bin/tgafilter.dll info small.tga >/dev/null ||
    fail "tgatool.exe --filter prefix/bin/tgafilter.dll"
status=0
message=$("$wine" prefix/bin/tgatool.exe --filter missing.dll info small.tga 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || fail "--filter missing.dll ended with $status, not 2"
case "$message" in
    "tgatool: cannot load the filter missing.dll: "*) ;;
    *) fail "--filter missing.dll said: $message" ;;
esac
echo "ok: the installed tgatool.exe loads the installed filter"
