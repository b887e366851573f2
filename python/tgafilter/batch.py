"""Converting and verifying many TGA files on a Dask cluster.

    from tgafilter import batch
    results = batch.convert(files, "out", rle=True)                      # a LocalCluster here
    results = batch.convert(files, "out", scheduler="tcp://host:8786")   # a cluster's scheduler
    results = batch.verify(files, client=client)                         # a Client you hold

The same call runs on a ``distributed.LocalCluster`` (made for the call when
neither ``client`` nor ``scheduler`` is given, with ``workers`` processes)
and on a real cluster: Dask's scheduler and workers (``dask scheduler``,
``dask worker tcp://host:8786``) on machines that have tgafilter installed
and see the files under the same names (a shared file system). Files go to
the workers in chunks; each worker reads and writes them through
libtgaimage, outside the GIL, so a worker process with several threads
converts several files at once.

``convert`` writes what ``tgatool convert`` writes, byte for byte: the same
library call with the same options, naming tgatool and its version as the
software of an input without a TGA 2.0 extension area (``software=`` names
another), each output written under a temporary name in its folder and
renamed once whole, never over its input. ``verify`` loads each file whole,
as ``tgatool verify`` does. Both give one :class:`Result` per file, in the
order given; a file that fails does not stop the others.
"""

from __future__ import annotations

import dataclasses
import os
import tempfile
from typing import Iterable, Sequence

from ._core import ALPHA, TgaFile, _code
from ._core import software_version as _library_version
from ._errors import TgaError

#: What tgatool names itself in the files it writes.
TGATOOL_SOFTWARE = "tgatool"


@dataclasses.dataclass
class Result:
    """What became of one file."""

    file: str
    ok: bool
    output: str | None = None
    message: str = ""
    status: int = 0
    depth: int = 0
    run_length: bool = False
    not_kept: str = ""

    def __str__(self):
        return f"{self.file}: {self.message}" if self.message else f"{self.file}: ok"


def _convert_one(source: str, target: str, options: dict) -> Result:
    folder = os.path.dirname(os.path.abspath(target))
    try:
        if os.path.exists(target) and os.path.samefile(source, target):
            return Result(source, False, target, "the output would replace its input", 0)
        handle, temporary = tempfile.mkstemp(prefix=".", suffix=".tga.part", dir=folder)
        os.close(handle)
    except OSError as error:
        return Result(source, False, target, str(error.strerror or error), 0)
    try:
        with TgaFile(source) as tga:
            done = tga.convert(temporary, spool_folder=folder, **options)
        os.replace(temporary, target)
        return Result(source, True, target, "", 0, done["depth"], done["run_length"],
                      done["not_kept"])
    except TgaError as error:
        return Result(source, False, target, error.message, int(error.status))
    except OSError as error:
        return Result(source, False, target, str(error.strerror or error), 0)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)


def _verify_one(source: str) -> Result:
    try:
        with TgaFile(source) as tga:
            tga.check()
        return Result(source, True)
    except TgaError as error:
        return Result(source, False, None, error.message, int(error.status))
    except OSError as error:
        return Result(source, False, None, str(error.strerror or error), 0)


def _convert_chunk(pairs: list, options: dict) -> list:
    return [_convert_one(source, target, options) for source, target in pairs]


def _verify_chunk(files: list) -> list:
    return [_verify_one(source) for source in files]


def _chunks(items: list, size: int) -> list:
    return [items[i:i + size] for i in range(0, len(items), size)]


class _Cluster:
    """The client to run on: the caller's, one on a scheduler address, or a
    LocalCluster made for the call (closed after it)."""

    def __init__(self, client, scheduler, workers, threads_per_worker):
        from distributed import Client, LocalCluster

        self._own = []
        if client is not None:
            self.client = client
        elif scheduler is not None:
            self.client = Client(scheduler)
            self._own.append(self.client)
        else:
            cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1,
                                   threads_per_worker=threads_per_worker, processes=True,
                                   dashboard_address=None)
            self._own.append(cluster)
            self.client = Client(cluster)
            self._own.insert(0, self.client)

    def workers(self) -> int:
        info = self.client.scheduler_info()
        return max(1, sum(w.get("nthreads", 1) for w in info.get("workers", {}).values()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for thing in self._own:
            thing.close()


def _run(function, chunks: list, extra: tuple, client, scheduler, workers,
         threads_per_worker) -> list:
    with _Cluster(client, scheduler, workers, threads_per_worker) as cluster:
        futures = cluster.client.map(function, chunks, *[[e] * len(chunks) for e in extra],
                                     pure=False)
        results = cluster.client.gather(futures)
    return [result for chunk in results for result in chunk]


def _chunk_size(count: int, chunk: int | None, client, scheduler, workers) -> int:
    if chunk is not None:
        return max(1, int(chunk))
    # About four chunks for each worker: even loads, few round trips.
    return max(1, min(64, count // (4 * (workers or os.cpu_count() or 1)) or 1))


def outputs_in(files: Sequence[str], out_dir: str) -> list[str]:
    """The output of each file in out_dir under its own name; names that meet
    are refused before anything is written."""
    outputs = [os.path.join(out_dir, os.path.basename(os.fspath(f))) for f in files]
    seen: dict = {}
    for source, target in zip(files, outputs):
        if target in seen:
            raise ValueError(f"{source} and {seen[target]} would both be written to {target}")
        seen[target] = source
    return outputs


def convert(files: Iterable, out_dir=None, *, outputs: Sequence | None = None, depth=None,
            rle=None, alpha="auto", software=TGATOOL_SOFTWARE, software_version=None,
            client=None, scheduler: str | None = None, workers: int | None = None,
            threads_per_worker: int = 1, chunk: int | None = None) -> list[Result]:
    """Converts TGA files to TGA files on a Dask cluster.

    ``out_dir``: the folder of the outputs, each under its input's name (or
    ``outputs``: one path for each file). ``depth`` (8, 16, 24, 32; None
    keeps what the file holds), ``rle`` (True, False; None keeps the
    compression) and ``alpha`` as for ``tgatool convert``. ``client``: a
    ``distributed.Client``; ``scheduler``: a scheduler's address; neither:
    a LocalCluster of ``workers`` processes for the call.
    """
    sources = [os.fspath(f) for f in files]
    if outputs is None:
        if out_dir is None:
            raise ValueError("convert needs out_dir or outputs")
        os.makedirs(out_dir, exist_ok=True)
        targets = outputs_in(sources, os.fspath(out_dir))
    else:
        targets = [os.fspath(o) for o in outputs]
        if len(targets) != len(sources):
            raise ValueError("outputs names one path for each file")
    options = {
        "depth": depth,
        "rle": rle,
        "alpha": alpha,
        "software": software,
        "software_version": _library_version() if software_version is None
        else software_version,
    }
    _code(ALPHA, alpha, "alpha")
    pairs = list(zip(sources, targets))
    if not pairs:
        return []
    size = _chunk_size(len(pairs), chunk, client, scheduler, workers)
    return _run(_convert_chunk, _chunks(pairs, size), (options,), client, scheduler, workers,
                threads_per_worker)


def verify(files: Iterable, *, client=None, scheduler: str | None = None,
           workers: int | None = None, threads_per_worker: int = 1,
           chunk: int | None = None) -> list[Result]:
    """Loads each file whole on a Dask cluster, as ``tgatool verify`` does;
    a Result per file (``ok`` False with the library's words for a damaged
    or refused one)."""
    sources = [os.fspath(f) for f in files]
    if not sources:
        return []
    size = _chunk_size(len(sources), chunk, client, scheduler, workers)
    return _run(_verify_chunk, _chunks(sources, size), (), client, scheduler, workers,
                threads_per_worker)
