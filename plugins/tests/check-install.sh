#!/bin/sh
# cmake --install puts the plugins where their hosts look below the prefix,
# with a loaders.cache that names the module, and each finds libtgaimage
# there; the installed module then passes the loader's test.
#   check-install.sh BUILD_DIR WORK_DIR TEST_LOADER
set -eu
build=$1 work=$2 test_loader=$3
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" > "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
status=0
module=$(find "$work/prefix" -name libpixbufloader-tgafilter.so)
cache=$(dirname "$(dirname "$module")")/loaders.cache
plugin=$(find "$work/prefix" -path '*/plugins/imageformats/imageformat-tgafilter.so')
for f in "$module" "$cache" "$plugin" "$work/prefix/share/thumbnailers/tgafilter.thumbnailer"; do
    [ -n "$f" ] && [ -f "$f" ] || { echo "not installed: ${f:-a plugin}"; status=1; }
done
[ $status -eq 0 ] || exit 1
grep -q "\"$module\"" "$cache" || { echo "$cache does not name $module"; exit 1; }
for f in "$module" "$plugin"; do
    if ldd "$f" | grep -q "libtgaimage.*not found"; then
        echo "$f: libtgaimage not found from where it is installed"; status=1
    fi
    ldd "$f" | grep -q "$work/prefix/lib.*libtgaimage" ||
        { echo "$f: does not load the installed libtgaimage"; status=1; }
done
GDK_PIXBUF_MODULE_FILE=$cache "$test_loader" || status=1
[ $status -eq 0 ] && echo "installed: $module, $plugin, and $cache names the module"
exit $status
