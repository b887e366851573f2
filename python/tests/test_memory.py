"""iter_rows over a 16384 x 16384 32-bit picture (1 GiB of pixels) within
64 MiB of address space beyond the interpreter's own, under RLIMIT_AS.

The file is generated: run-length rows of a few packets each (about 10 MiB,
top-left origin), every row of its own colour so that each strip is checked.
The measure runs in a child process: its address space after the imports
and after one small read (which makes the reader's thread and its malloc
arena once, costs of the process and not of the picture) is its baseline;
RLIMIT_AS is set to that plus 64 MiB, and the whole picture is read in
strips of 64 rows (4 MiB).
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import run_length_picture

SIDE = 16384
BUDGET = 64 << 20

CHILD = textwrap.dedent("""
    import mmap, resource, sys
    import numpy as np
    import tgafilter

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    path, side, budget, small = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    for strip in tgafilter.iter_rows(small, strip=64):   # the machinery, once
        pass
    baseline = address_space()
    resource.setrlimit(resource.RLIMIT_AS, (baseline + budget, resource.RLIM_INFINITY))
    try:
        mmap.mmap(-1, budget + (1 << 20))                   # the limit holds
        print("the limit did not hold"); sys.exit(1)
    except OSError:
        pass
    rows, peak = 0, 0
    for y, strip in tgafilter.iter_rows(path, strip=64, with_y=True):
        assert strip.shape == (64, side, 4) and y == rows, (strip.shape, y, rows)
        expected = np.arange(y, y + 64, dtype=np.uint32)
        got = strip[:, ::4096, :].astype(np.uint32)
        assert (got[:, :, 0] == (expected & 255)[:, None]).all()
        assert (got[:, :, 1] == (expected >> 8)[:, None]).all()
        assert (got[:, :, 3] == 255).all()
        rows += strip.shape[0]
        peak = max(peak, address_space() - baseline)
    assert rows == side, rows
    print(f"ok {rows} rows, at most {peak >> 20} MiB of address space over the baseline")
""")


def test_iter_rows_of_a_gigabyte_picture_within_64_mib(tmp_path):
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc to measure the address space")
    import tgafilter

    big, small = tmp_path / "big.tga", tmp_path / "small.tga"
    run_length_picture(big, SIDE, SIDE)
    small.write_bytes(tgafilter.write(None, np.zeros((8, 8, 4), np.uint8), rle=True))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(big), str(SIDE), str(BUDGET),
                           str(small)], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("ok 16384 rows"), done.stdout
