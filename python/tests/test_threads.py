"""The GIL is released while rows are read: other threads run meanwhile, and
threads read files side by side with the results of one at a time."""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import tgafilter
from conftest import pattern


def big_file(rle: bool) -> bytes:
    return tgafilter.write(None, pattern(1024, 1536, 4, seed=7), rle=rle)


def python_steps_during(call) -> int:
    """How many steps a Python loop on another thread makes while call() runs
    on this one: none when call holds the GIL throughout."""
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


def test_reads_let_other_threads_run():
    for rle in (False, True):
        data = big_file(rle)
        # Each of these decodes 6 MiB of pixels in C; with the GIL held the
        # spinning thread would not make a step until it returns.
        assert python_steps_during(lambda: tgafilter.read(data)) > 1000
        assert python_steps_during(lambda: list(tgafilter.iter_rows(data, strip=1024))) > 1000
        assert python_steps_during(lambda: tgafilter.check(data)) > 1000
    picture = pattern(1024, 1536, 4, seed=8)
    assert python_steps_during(lambda: tgafilter.write(None, picture, rle=True)) > 1000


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
    data = big_file(True)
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
