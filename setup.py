"""Builds the Python package tgafilter: its extension and the three shared
libraries it loads come from this project's CMake build (target
tgafilter_python_package), and are copied into the package beside its
modules, where the extension's RUNPATH ($ORIGIN) finds them.

    python3 -m pip install --no-build-isolation --break-system-packages .

Environment: TGAFILTER_CMAKE_ARGS adds arguments to the configure step;
TGAFILTER_BUILD_DIR names the CMake build folder (default: under build/).
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
LIBRARIES = ("libtgaimage.so.0", "libtgafilter.so.0", "libtessoral.so.0")


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tgafilter VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """The one extension, built by CMake rather than by setuptools."""

    def build_extension(self, ext):
        build = Path(os.environ.get("TGAFILTER_BUILD_DIR")
                     or Path(self.build_temp).resolve() / "cmake")
        configure = ["cmake", "-S", str(ROOT), "-B", str(build),
                     "-DCMAKE_BUILD_TYPE=Release", "-DTGA_BUILD_TESTS=OFF",
                     "-DTGA_BUILD_TOOLS=OFF", "-DTGA_BUILD_PYTHON=ON",
                     "-DTGA_PYTHON_REQUIRED=ON", f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("TGAFILTER_CMAKE_ARGS", ""))
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build), "--target",
                               "tgafilter_python_package", "--parallel", str(os.cpu_count() or 1)])
        package = build / "python" / "tgafilter"
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        built = sorted(package.glob("_tgafilter*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one extension in {package}, found {built}")
        shutil.copyfile(built[0], target)
        for library in LIBRARIES:
            shutil.copyfile(package / library, target.parent / library)


setup(
    version=project_version(),
    packages=["tgafilter"],
    package_dir={"tgafilter": "python/tgafilter"},
    ext_modules=[Extension("tgafilter._tgafilter", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build/python-setup"}},
    zip_safe=False,
)
