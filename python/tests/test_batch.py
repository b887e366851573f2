"""tgafilter.batch on a Dask LocalCluster of two worker processes: a few
hundred generated files converted, each output byte-identical to tgatool's;
the same calls through the cluster's scheduler address."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import tgafilter
from conftest import pattern, raw_true_color, tga

distributed = pytest.importorskip(
    "distributed", reason="install python3-distributed (apt-get install python3-distributed)")

from tgafilter import batch  # noqa: E402

# Debian's tornado and distributed disagree on an event loop call; not ours.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

FILES = 300


def make_inputs(folder: Path) -> tuple[list[Path], set[str]]:
    """FILES files of every kind our writer makes and some it does not
    (top-left, 15-bit, gray), a few with TGA 2.0 fields; and the names of
    the damaged ones among them."""
    folder.mkdir()
    rng = np.random.default_rng(20)
    files, damaged = [], set()
    for n in range(FILES):
        h, w = int(rng.integers(1, 24)), int(rng.integers(1, 40))
        path = folder / f"f{n:03d}.tga"
        kind = n % 10
        if kind < 4:
            channels = (1, 2, 3, 4)[kind]
            data = tgafilter.write(None, pattern(h, w, channels, seed=n), rle=bool(n % 3),
                                   fields={"author": f"n{n}"} if n % 7 == 0 else None)
        elif kind == 4:
            data = tgafilter.write(None, pattern(h, w, 3, seed=n) // 85 * 85, depth=8,
                                   rle=bool(n % 2))
        elif kind == 5:
            data = tgafilter.write(None, pattern(h, w, 4, seed=n), depth=16)
        elif kind == 6:
            data = raw_true_color(pattern(h, w, 4, seed=n), top=True, right=bool(n % 4 == 0))
        elif kind == 7:
            pixels = rng.integers(0, 1 << 15, (h, w), dtype="<u2").tobytes()
            data = tga(pixels, width=w, height=h, depth=15, descriptor=0x20)
        elif kind == 8:
            data = tga(pattern(h, w, 1, seed=n).tobytes(), image_type=3, width=w, height=h,
                       depth=8)
        else:
            data = raw_true_color(pattern(h, w, 4, seed=n), depth=24)
        if n % 50 == 49:
            data = data[: 18 + max(1, len(data) // 3)]  # cut short
            damaged.add(path.name)
        path.write_bytes(data)
        files.append(path)
    return files, damaged


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as local:
        yield local


def tgatool_convert(tgatool, files, out: Path, flags) -> subprocess.CompletedProcess:
    listing = out.parent / f"{out.name}.list"
    listing.write_text("".join(f"{f}\n" for f in files))
    return subprocess.run([str(tgatool), "convert", "-q", "--files-from", str(listing),
                           "-o", str(out), *flags], capture_output=True, text=True)


@pytest.mark.parametrize("options,flags", [({"rle": True}, ["--rle"]),
                                           ({"rle": False, "depth": 32}, ["--raw", "--depth", "32"]),
                                           ({}, [])])
def test_convert_on_two_workers_writes_what_tgatool_writes(tmp_path, tgatool, cluster, options,
                                                           flags):
    files, damaged = make_inputs(tmp_path / "in")
    with distributed.Client(cluster) as client:
        results = batch.convert(files, tmp_path / "dask", client=client, **options)
    tool = tgatool_convert(tgatool, files, tmp_path / "tool", flags)
    assert [r.file for r in results] == [str(f) for f in files]
    for result, source in zip(results, files):
        ours = tmp_path / "dask" / source.name
        theirs = tmp_path / "tool" / source.name
        if source.name in damaged:
            assert not result.ok and result.message, result
            assert not ours.exists() and not theirs.exists()
            assert f"{source}: {result.message}" in tool.stderr
            continue
        assert result.ok, result
        assert ours.read_bytes() == theirs.read_bytes(), source.name
    assert tool.returncode == 1  # the damaged ones
    assert not [p for p in (tmp_path / "dask").iterdir() if p.name.startswith(".")]


def test_the_same_calls_on_a_scheduler_address(tmp_path, tgatool, cluster):
    files, damaged = make_inputs(tmp_path / "in")
    address = cluster.scheduler_address  # what a real cluster's scheduler gives
    verified = batch.verify(files, scheduler=address)
    assert {Path(r.file).name for r in verified if not r.ok} == damaged
    tool = subprocess.run([str(tgatool), "verify", *map(str, files)], capture_output=True,
                          text=True)
    for result in verified:
        if not result.ok:
            assert f"{result.file}: {result.message}" in tool.stderr
    good = [f for f in files if f.name not in damaged][:40]
    converted = batch.convert(good, tmp_path / "out", scheduler=address, depth=24)
    assert all(r.ok for r in converted)
    tool = tgatool_convert(tgatool, good, tmp_path / "tool", ["--depth", "24"])
    assert tool.returncode == 0, tool.stderr
    for f in good:
        assert (tmp_path / "out" / f.name).read_bytes() == (tmp_path / "tool" / f.name).read_bytes()


def test_refusals_before_any_work(tmp_path):
    with pytest.raises(ValueError, match="both be written"):
        batch.outputs_in([tmp_path / "a" / "x.tga", tmp_path / "b" / "x.tga"], tmp_path)
    with pytest.raises(ValueError):
        batch.convert([tmp_path / "x.tga"])
    assert batch.convert([], tmp_path / "none") == []
    assert batch.verify([]) == []


def test_an_output_never_replaces_its_input(tmp_path, cluster):
    source = tmp_path / "same.tga"
    source.write_bytes(tgafilter.write(None, pattern(4, 4, 3)))
    before = source.read_bytes()
    with distributed.Client(cluster) as client:
        [result] = batch.convert([source], tmp_path, client=client, rle=True)
    assert not result.ok and "input" in result.message
    assert source.read_bytes() == before
    assert os.listdir(tmp_path) == ["same.tga"]
