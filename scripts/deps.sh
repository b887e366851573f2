#!/bin/sh
# Makes sure the Debian packages a build needs are present. As root it installs
# what is missing; otherwise it prints the one apt-get line that would.
#   scripts/deps.sh [extra package...]
set -eu
# The Python package (python/) is built with Debian's pybind11 for Debian's
# Python and tested with its numpy, Pillow, pytest and Dask; pip installs it
# into a virtual environment in its own test (python3-venv, python3-wheel).
python="python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pil python3-pytest \
python3-setuptools python3-wheel python3-pip python3-venv python3-dask python3-distributed"
packages="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev libpng-dev help2man man-db $python $*"
missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    echo "installing:$missing" >&2
    if [ -z "${TGA_APT_UPDATED:-}" ]; then apt-get update -qq; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
fi
