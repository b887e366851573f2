#!/bin/sh
# The desktop benchmark: 4096 x 4096 pictures at 24 and 32 bits, raw and
# run-length, through gdk_pixbuf_new_from_file with gdk-pixbuf's own TGA
# loader and with ours, and through QImageReader with Qt's own TGA plugin
# and with ours, side by side in one run. Each program checks the picture
# against the library's pixels once, then times RUNS reads (median and
# fastest, milliseconds, files in the page cache).
#
#   plugins/bench/desktop-bench.sh [BUILD_DIR] [RUNS]     (default build/, 9)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-9}
pixbuf_bench=$build/plugins/bench/pixbuf-bench
qt_bench=$build/plugins/bench/qt-bench
[ -x "$pixbuf_bench" ] || { echo "no $pixbuf_bench: build with gdk-pixbuf's development files"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$pixbuf_bench" --make "$work"
qt_own=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
have_qt_tga=no
[ -f "$qt_own/imageformats/libqtga.so" ] && have_qt_tga=yes

echo "| file | gdk-pixbuf's loader | ours (gdk-pixbuf) | speed-up | Qt's plugin | ours (Qt) | speed-up |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for name in raw24 rle24 raw32 rle32; do
    file=$work/$name.tga
    builtin=$(GDK_PIXBUF_MODULE_FILE=$build/plugins/gdk-pixbuf/builtin.cache "$pixbuf_bench" "$file" "$runs" | awk '{print $2}')
    ours=$(GDK_PIXBUF_MODULE_FILE=$build/plugins/gdk-pixbuf/loaders.cache "$pixbuf_bench" "$file" "$runs" | awk '{print $2}')
    qt_theirs="-" qt_ours="-" qt_ratio="-"
    if [ -x "$qt_bench" ]; then
        qt_ours=$("$qt_bench" "$build/plugins/qt/plugins" "$file" "$runs" | awk '{print $1}')
        if [ $have_qt_tga = yes ]; then
            if qt_theirs=$("$qt_bench" "$qt_own" "$file" "$runs" 2>/dev/null | awk '{print $1}') &&
                [ -n "$qt_theirs" ]; then
                qt_ratio=$(awk "BEGIN { printf \"%.1f x\", $qt_theirs / $qt_ours }")
            else
                qt_theirs="refused"
            fi
        fi
    fi
    ratio=$(awk "BEGIN { printf \"%.1f x\", $builtin / $ours }")
    echo "| $name.tga | $builtin | $ours | $ratio | $qt_theirs | $qt_ours | $qt_ratio |"
done
