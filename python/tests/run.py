"""Runs the package's tests with pytest, or skips (exit 77, ctest's skip)
with the one apt-get line that brings what is missing.

    python3 python/tests/run.py [pytest arguments...]
"""

import importlib.util
import sys

# Module -> the Debian package that brings it to Debian's Python.
NEEDED = {"numpy": "python3-numpy", "PIL": "python3-pil", "pytest": "python3-pytest"}


def main() -> int:
    missing = [package for module, package in NEEDED.items()
               if importlib.util.find_spec(module) is None]
    if missing:
        print("skipped: install " + " ".join(missing)
              + f" (apt-get install {' '.join(missing)}) for {sys.executable}")
        return 77
    import pytest

    arguments = sys.argv[1:] or [__file__.rsplit("/", 1)[0]]
    return int(pytest.main(["-q", "-p", "no:cacheprovider", "-rs", *arguments]))


# Dask's worker processes start by importing the main module: only a run as
# a program runs the tests.
if __name__ == "__main__":
    sys.exit(main())
