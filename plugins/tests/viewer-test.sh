#!/bin/sh
# A viewer sees it: under Xvfb, a GTK viewer and a Qt viewer each open FILE
# through our modules; a screenshot of the screen's top-left corner must hold
# the library's pixels (tgatool compare decodes FILE through libtgaimage).
#
#   viewer-test.sh FILE TGATOOL GTK_VIEWER|- QT_VIEWER|-
# GDK_PIXBUF_MODULE_FILE and QT_PLUGIN_PATH name our modules. Exit 77 (a
# skip) when xvfb-run or ImageMagick's import is missing.
set -eu
file=$1 tgatool=$2 gtk_viewer=$3 qt_viewer=$4
for tool in xvfb-run import convert; do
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
status=0
for viewer in "$gtk_viewer" "$qt_viewer"; do
    [ "$viewer" = "-" ] && continue
    name=$(basename "$viewer")
    rm -f "$work/screen.png"
    # The viewer says "shown" once its frame is on the screen; the screenshot
    # is taken then, of the whole screen, and cut to the picture's corner.
    # A second try when the first shows nothing: xvfb-run -a can lose the
    # race for a free display to another X server starting at that moment.
    attempt=1
    while ! xvfb-run -a -s "-screen 0 800x600x24" sh -c '
        "$1" "$2" 20 > "$3/out" 2> "$3/err" &
        viewer=$!
        tries=0
        until grep -q shown "$3/out" 2>/dev/null; do
            tries=$((tries + 1))
            if [ $tries -gt 200 ] || ! kill -0 $viewer 2>/dev/null; then exit 1; fi
            sleep 0.05
        done
        import -window root "$3/screen.png"
        kill $viewer
    ' sh "$viewer" "$file" "$work"; do
        if [ $attempt -eq 2 ]; then break; fi
        echo "note: $name showed nothing under Xvfb; once more"
        attempt=2
    done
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
