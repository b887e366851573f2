"""The README's front door from a fresh copy of the sources: pip installs
the package into a new virtual environment (which sees Debian's packages),
and the package's tests run on what pip installed, from outside the sources.

    python3 python/tests/pip_install.py SOURCE_DIR WORK_DIR

Exit 77 (a skip for ctest) when this Python cannot make a virtual
environment with pip (python3-venv).
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

# The README's command, run by the environment's Python.
INSTALL = ["-m", "pip", "install", "--no-build-isolation", "--break-system-packages", "."]
TESTS = ["test_api.py", "test_pillow.py", "test_threads.py", "test_corpus.py"]


def copy_sources(source: Path, clone: Path) -> None:
    """The files a clone has: git's tracked ones (and new ones not ignored),
    or, outside a git checkout, the tree without build folders."""
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode != 0:
        shutil.copytree(source, clone, symlinks=True, ignore=lambda folder, names: [
            n for n in names if n.startswith("build") or n in (".git", "__pycache__")])
        return
    for name in filter(None, listed.stdout.decode().split("\0")):
        origin = source / name
        if not origin.is_file():
            continue
        (clone / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(origin, clone / name)


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        print(f"$ {' '.join(map(str, command))}\n{done.stdout[-6000:]}\n{done.stderr[-6000:]}")
        sys.exit(1)
    return done


def main() -> int:
    source, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    try:
        import ensurepip  # noqa: F401
        import venv  # noqa: F401
    except ImportError:
        print("skipped: install python3-venv (apt-get install python3-venv)")
        return 77
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    clone = work / "src"
    copy_sources(source, clone)
    env_dir = work / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)])
    python = env_dir / "bin" / "python3"
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run([str(python), *INSTALL], cwd=clone, env=environment)
    where = run([str(python), "-c", "import tgafilter; print(tgafilter.__file__)"],
                cwd=work, env=environment).stdout.strip()
    if not where.startswith(str(env_dir)):
        print(f"tgafilter was imported from {where}, not from the environment")
        return 1
    print(f"installed: {where}")
    runpaths = run(["readelf", "-d", *map(str, Path(where).parent.glob("*.so*"))]).stdout
    for line in runpaths.splitlines():
        if "RUNPATH" in line and "[$ORIGIN]" not in line:
            print(f"a bundled library looks elsewhere than beside itself: {line.strip()}")
            return 1
    tests = [str(clone / "python" / "tests" / t) for t in TESTS]
    done = subprocess.run([str(python), str(clone / "python" / "tests" / "run.py"), *tests],
                          cwd=work, env=environment)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
