#!/bin/sh
# tgatool.exe needs nothing beside it but tgaimage.dll, which brings
# tgafilter.dll and tessoral.dll: apart from it, it imports only DLLs that
# every Windows has (zlib, the C++ runtime and winpthread are linked in).
#   check_imports_windows.sh tgatool.exe
set -eu
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
system=" kernel32.dll msvcrt.dll shell32.dll user32.dll advapi32.dll ws2_32.dll tgaimage.dll "
imports=$("$objdump" -p "$1" | awk '/^[ \t]*DLL Name:/ { print tolower($NF) }')
[ -n "$imports" ] || { echo "FAIL: no import table read from $1"; exit 1; }
fail=0
for dll in $imports; do
    case "$system" in
        *" $dll "*) ;;
        *) echo "FAIL: $1 imports $dll, which Windows does not have"; fail=1 ;;
    esac
done
[ "$fail" -eq 0 ] && echo "ok: $1 imports $(echo $imports)"
exit "$fail"
