"""The GIL is released while rows are read: other threads run meanwhile, and
threads read files side by side with the results of one at a time."""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tgafilter
from conftest import pattern, run_length_picture


def python_steps_during(call) -> int:
    """How many steps a Python loop on another thread makes while call() runs
    on this one: exactly none when call holds the GIL throughout, since this
    thread holds it before and after."""
    counter = [0]
    stop = threading.Event()
    started = threading.Event()

    def spin():
        started.set()
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    started.wait()
    try:
        before = counter[0]
        call()
        return counter[0] - before
    finally:
        stop.set()
        spinner.join()


def steps_in_some_try(call, tries: int = 10) -> int:
    # On a loaded machine the other thread may get no processor during one
    # call; with the GIL held it could never step, so any step is the proof.
    # The calls are long ones (a tenth of a second or more), since a thread
    # that waits for the GIL may wait a whole scheduling period for a core.
    for _ in range(tries):
        steps = python_steps_during(call)
        if steps > 0:
            return steps
    return 0


def test_reads_and_writes_let_other_threads_run(tmp_path):
    big = tmp_path / "big.tga"
    run_length_picture(big, 16384, 4096)  # 256 MiB of pixels in a 2.5 MiB file
    data = big.read_bytes()
    # Every call below runs the library with the GIL released, as check()
    # and the opening do, by the same guard.
    assert steps_in_some_try(lambda: tgafilter.read(data, "gray")) > 0
    assert steps_in_some_try(
        lambda: [s for s in tgafilter.iter_rows(data, "gray", strip=512)]) > 0
    picture = pattern(4096, 4096, 4, seed=8)
    assert steps_in_some_try(lambda: tgafilter.write(None, picture, depth=16, rle=True)) > 0
    small = tmp_path / "small.tga"
    run_length_picture(small, 16384, 512)
    assert steps_in_some_try(
        lambda: tgafilter.convert(small, tmp_path / "out.tga", depth=16, rle=True)) > 0


def test_threads_read_side_by_side():
    files = [tgafilter.write(None, pattern(300, 200 + 7 * n, 4, seed=n), rle=n % 2 == 1)
             for n in range(8)]
    alone = [tgafilter.read(f) for f in files]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            together = list(pool.map(tgafilter.read, files))
            for a, b in zip(alone, together):
                np.testing.assert_array_equal(a, b)


def test_one_file_is_refused_to_a_second_thread():
    data = tgafilter.write(None, pattern(1024, 1024, 4, seed=7), rle=True)
    with tgafilter.open(data) as f:
        errors = []
        barrier = threading.Barrier(4)

        def read():
            barrier.wait()
            try:
                f.read()
            except ValueError as error:  # in use: refused, never shared
                errors.append(error)

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all("in use" in str(e) for e in errors)
        np.testing.assert_array_equal(f.read(), tgafilter.read(data))


def test_one_iterator_shared_by_threads_is_refused_not_shared(tmp_path):
    big = tmp_path / "rows.tga"
    run_length_picture(big, 4096, 2048)
    rows = tgafilter.iter_rows(big, strip=4)
    barrier = threading.Barrier(5)
    taken, refused = [], []

    def take():
        barrier.wait()
        while True:
            try:
                taken.append(next(rows).shape[0])
            except StopIteration:
                return
            except ValueError:  # in use by another thread: refused, never shared
                refused.append(1)

    def close():
        barrier.wait()
        for _ in range(200):
            try:
                rows.close()
                return
            except ValueError:
                refused.append(1)

    threads = [threading.Thread(target=take) for _ in range(4)] + [threading.Thread(target=close)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(taken) <= 2048
    with pytest.raises(StopIteration):
        next(rows)
