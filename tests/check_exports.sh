#!/bin/sh
# The filter exports exactly its three entry points, takes its memory and files
# only from the kernel layer, and links that layer dynamically.
set -eu
lib="$1"
fail=0

exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' | sort)
expected=$(printf 'fltInfo\nfltLoad\nfltSave\n')
if [ "$exports" != "$expected" ]; then
    echo "exports differ from fltInfo, fltLoad, fltSave:"; echo "$exports"; fail=1
fi

undefined=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort)
for service in KernelAlloc KernelFree KernelMemCompare KernelMemCopy KernelMemSet \
               KernelFileClose KernelFileOpen KernelFileRead KernelFileSeek KernelFileWrite \
               KernelSetBitmapPalette; do
    echo "$undefined" | grep -qx "$service" || { echo "does not import $service"; fail=1; }
done

forbidden='^(malloc|calloc|realloc|free|posix_memalign|aligned_alloc|memalign|valloc|_Znwm|_Znam|_ZdlPv|_ZdaPv|_ZnwmSt11align_val_t|_ZdlPvm|fopen|fopen64|fclose|fread|fwrite|open|open64|openat|close|read|write|pread|pwrite|lseek|lseek64|mmap|mmap64|creat|creat64|__cxa_throw|__cxa_allocate_exception)$'
bad=$(echo "$undefined" | grep -E "$forbidden" || true)
if [ -n "$bad" ]; then echo "imports allocator or file I/O of its own:"; echo "$bad"; fail=1; fi

needed=$(readelf -d "$lib" | grep NEEDED || true)
echo "$needed" | grep -q 'libtessoral' || { echo "does not link libtessoral dynamically"; fail=1; }
if readelf -d "$lib" | grep -q SYMBOLIC; then echo "linked with -Bsymbolic"; fail=1; fi
readelf -d "$lib" | grep -q 'RUNPATH.*\$ORIGIN' || { echo "RUNPATH is not \$ORIGIN"; fail=1; }

[ $fail -eq 0 ] && echo "exports and imports as expected"
exit $fail
