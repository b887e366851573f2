#!/bin/sh
# Reads the PE export and import tables of the Windows build:
#   tgafilter.dll exports exactly fltInfo, fltLoad and fltSave, undecorated, and
#   imports from tessoral.dll only by ordinal, exactly the eleven services;
#   tessoral.dll exports exactly those eleven ordinals and its two stream
#   services (for hosts), and no names.
# The C runtime's start-up code imports allocator and stdio functions of its
# own (calloc, free, fwrite, ...), so those cannot be judged here; the Linux
# symbol check reads the same source.
#   check_exports_windows.sh tgafilter.dll tessoral.dll
set -eu
filter="$1"
kernel="$2"
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
ordinals='135 137 142 144 146 183 184 185 187 188 216'
# The kernel also serves hosts its two stream services, which no filter imports.
host_ordinals='240 241'
fail=0

# Names in the export name table, one a line.
export_names() {
    "$objdump" -p "$1" | awk '
        /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
        on && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
        on { on = 0 }'
}

# Ordinals in the export address table (decimal, one a line).
export_ordinals() {
    "$objdump" -p "$1" | awk '
        /^Export Address Table -- Ordinal Base/ { on = 1; next }
        on && /\+base\[/ { sub(/.*\+base\[ */, ""); sub(/\].*/, ""); print; next }
        on { on = 0 }' | sort -n
}

# Import entries of one DLL, one a line: "ordinal N" or "name NAME".
imports_of() {
    "$objdump" -p "$1" | awk -v dll="$2" '
        /^[ \t]*DLL Name:/ { on = (tolower($NF) == tolower(dll)); next }
        on && /^[ \t]*vma:/ { next }
        on && NF == 0 { on = 0; next }
        on && $NF == "<none>" { print "ordinal 0x" $2; next }
        on { print "name " $NF }' |
    while read -r kind value; do
        if [ "$kind" = ordinal ]; then echo "ordinal $((value))"; else echo "$kind $value"; fi
    done
}

imported_dlls() {
    "$objdump" -p "$1" | awk '/^[ \t]*DLL Name:/ { print tolower($NF) }' | sort
}

expected_ordinals=$(printf '%s\n' $ordinals | sort -n)

names=$(export_names "$filter" | sort)
if [ "$names" != "$(printf 'fltInfo\nfltLoad\nfltSave')" ]; then
    echo "$filter exports other names than fltInfo, fltLoad, fltSave:"; echo "$names"; fail=1
fi
entries=$(export_ordinals "$filter" | wc -l)
if [ "$entries" -ne 3 ]; then
    echo "$filter exports $entries entries, not three (some by ordinal only?)"; fail=1
fi

from_kernel=$(imports_of "$filter" tessoral.dll | sort -k2 -n)
by_name=$(echo "$from_kernel" | grep '^name ' || true)
if [ -n "$by_name" ]; then
    echo "$filter imports from tessoral.dll by name:"; echo "$by_name"; fail=1
fi
got_ordinals=$(echo "$from_kernel" | awk '$1 == "ordinal" { print $2 }' | sort -n)
if [ "$got_ordinals" != "$expected_ordinals" ]; then
    echo "$filter imports these ordinals from tessoral.dll, not the eleven services:"
    echo "$got_ordinals" | tr '\n' ' '; echo; fail=1
fi

# Nothing but the kernel and the system: the C++ runtime, libgcc and winpthread
# are linked in, so that a host needs no further DLL.
others=$(imported_dlls "$filter" | grep -vx -e tessoral.dll -e kernel32.dll -e msvcrt.dll || true)
if [ -n "$others" ]; then echo "$filter needs other DLLs:"; echo "$others"; fail=1; fi

# Files and the allocator that start-up does not use come only from the kernel.
forbidden='^name (malloc|_open|_wopen|_sopen|_wsopen|_sopen_s|_wsopen_s|fopen|_wfopen|fread|_read|_write|_lseek|_lseeki64|_close|CreateFileA|CreateFileW|ReadFile|WriteFile|SetFilePointer|SetFilePointerEx|HeapAlloc|GlobalAlloc|LocalAlloc)$'
own=$( (imports_of "$filter" msvcrt.dll; imports_of "$filter" kernel32.dll) | grep -E "$forbidden" || true)
if [ -n "$own" ]; then echo "$filter does memory or file work of its own:"; echo "$own"; fail=1; fi

kernel_names=$(export_names "$kernel")
if [ -n "$kernel_names" ]; then
    echo "$kernel exports names:"; echo "$kernel_names"; fail=1
fi
if [ "$(export_ordinals "$kernel")" != "$(printf '%s\n' $ordinals $host_ordinals | sort -n)" ]; then
    echo "$kernel exports these ordinals, not the eleven services and the two of streams:"
    export_ordinals "$kernel" | tr '\n' ' '; echo; fail=1
fi

[ $fail -eq 0 ] && echo "export and import tables as expected"
exit $fail
