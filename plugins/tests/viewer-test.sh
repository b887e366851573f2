#!/bin/sh
# A viewer sees it: under Xvfb, a GTK viewer and a Qt viewer each open FILE
# through our modules; a screenshot of the screen's top-left corner must hold
# the library's pixels (tgatool compare decodes FILE through libtgaimage).
#
#   viewer-test.sh FILE TGATOOL GTK_VIEWER|- QT_VIEWER|-
# GDK_PIXBUF_MODULE_FILE and QT_PLUGIN_PATH name our modules. Exit 77 (a
# skip) when Xvfb or ImageMagick's import is missing.
set -eu
file=$1 tgatool=$2 gtk_viewer=$3 qt_viewer=$4
for tool in Xvfb import convert; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (apt-get install xvfb imagemagick)"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ! -f "$file" ]; then
    echo "skipped: no $file (the corpus)"
    exit 77
fi
width=$("$tgatool" info --json "$file" | sed -n 's/.*"width": *\([0-9]*\).*/\1/p' | head -n 1)
height=$("$tgatool" info --json "$file" | sed -n 's/.*"height": *\([0-9]*\).*/\1/p' | head -n 1)
# An X server of our own, on a display that it picks itself (-displayfd):
# no race with another X server starting at the same moment, as a search
# for a free display number would have.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb-err" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$work"' EXIT
tries=0
until [ -s "$work/display" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 $xvfb 2>/dev/null; then
        echo "Xvfb did not start:"; cat "$work/xvfb-err"; exit 1
    fi
    sleep 0.05
done
DISPLAY=:$(cat "$work/display")
export DISPLAY
status=0
for viewer in "$gtk_viewer" "$qt_viewer"; do
    [ "$viewer" = "-" ] && continue
    name=$(basename "$viewer")
    rm -f "$work/screen.png" "$work/out"
    # The viewer says "shown" once its frame is on the screen; the screenshot
    # is taken then, of the whole screen, and cut to the picture's corner.
    "$viewer" "$file" 20 > "$work/out" 2> "$work/err" &
    shown=$!
    tries=0
    until grep -q shown "$work/out" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 400 ] || ! kill -0 $shown 2>/dev/null; then break; fi
        sleep 0.05
    done
    if grep -q shown "$work/out" 2>/dev/null; then import -window root "$work/screen.png"; fi
    kill $shown 2>/dev/null || true
    wait $shown 2>/dev/null || true
    if [ ! -s "$work/screen.png" ]; then
        echo "$name: the viewer did not show $file"; cat "$work/err"; status=1; continue
    fi
    convert "$work/screen.png" -crop "${width}x${height}+0+0" +repage "$work/$name.png"
    if "$tgatool" compare "$file" "$work/$name.png" > "$work/compare"; then
        echo "$name: the screen holds the library's pixels of $file"
    else
        echo "$name: the screen differs from the library's pixels of $file: $(cat "$work/compare")"
        [ -n "${TGA_KEEP_SCREENSHOTS:-}" ] && cp "$work/screen.png" "$TGA_KEEP_SCREENSHOTS/$name.png"
        status=1
    fi
done
exit $status
