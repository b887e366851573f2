#!/bin/sh
# Builds the web module (build/web/package) and its page (build/web/site)
# with emscripten, the `web` preset, and runs their tests: the module under
# node (its functions, the corpus, the hostile files) and the page in
# headless Chromium.
#   scripts/web.sh [BUILD_DIR]        (default build/web)
# TGAIMAGE_SCREENSHOT=web/screenshot.png scripts/web.sh remakes the README's
# screenshot of the page.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(realpath -m "${1:-build/web}")

# Debian's emscripten and Chromium; node runs the tests (and emscripten).
"$root/scripts/deps.sh" emscripten chromium nodejs
if ! command -v npm >/dev/null; then "$root/scripts/deps.sh" npm; fi

cmake --preset web -B "$build" -DTGA_WERROR="${TGA_WERROR:-ON}" >/dev/null
cmake --build "$build"

# The tests' two npm packages (playwright-core, which drives Chromium, and
# TypeScript, which checks the declarations), pinned by
# web/tests/package-lock.json; nothing the module itself needs.
(cd web/tests && npm ci --no-audit --no-fund --loglevel=error)

TGAIMAGE_WEB_BUILD="$build" node --test web/tests/
