"""Shared test machinery: bit-exact images of results, frames stored in several chunks, runs in
a fresh interpreter pinned to some CPUs, and a spinning thread that shows whether a call
releases the interpreter lock."""

from __future__ import annotations

import contextlib
import hashlib
import math
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from conftest import chunked, chunked_except_first

DESIGN = dict(strata_col="strata", psu_col="psu", fpc_col="fpc")
TWO_STAGE = dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc", fpc_ssu_col="fpc_ssu")

TESTS_DIR = str(Path(__file__).parent)


def bits(value):
    """Bit-exact image of results: floats as hex (NaN kept), frames row by row, NumPy arrays as
    their dtype, shape and a digest of their bytes."""
    if isinstance(value, pl.DataFrame):
        return (tuple(value.columns), tuple(bits(r) for r in value.rows()))
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, hashlib.sha256(value.tobytes()).hexdigest())
    if isinstance(value, (list, tuple)):
        return tuple(bits(v) for v in value)
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, np.ascontiguousarray(value).tobytes())
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value.hex()
    return value


# ---- frames -----------------------------------------------------------------------------------


def replicate_frame(seed: int, n: int, count: int, groups: str, zero_share: float | None = None):
    """(a frame of y, x, w, a String group g over `groups` and `count` replicate weights r0, r1, ...
    drawn as w x U(0, 2), each set to zero with probability zero_share if given; their names)."""
    rng = np.random.default_rng(seed)
    cols = dict(y=rng.normal(size=n), x=rng.normal(size=n), w=rng.uniform(1, 2, size=n),
                g=pl.Series(rng.choice(np.array(list(groups)), size=n)))
    names = [f"r{k}" for k in range(count)]
    for name in names:
        weight = cols["w"] * rng.uniform(0, 2, size=n)
        cols[name] = weight if zero_share is None else weight * (rng.random(n) > zero_share)
    return pl.DataFrame(cols), names


# ---- chunking ---------------------------------------------------------------------------------

LAYOUTS = pytest.mark.parametrize("layout", [chunked, chunked_except_first], ids=["all_chunked", "first_single"])


@contextlib.contextmanager
def split_frame(frame: pl.DataFrame, layout, pieces: int = 4):
    """The frame stored in several chunks; on leaving, checks the calls kept its chunks."""
    split = layout(frame, pieces)
    before = split.n_chunks("all")
    assert max(before) > 1
    yield split
    assert split.n_chunks("all") == before  # the caller's frame keeps its chunks


# ---- thread count -----------------------------------------------------------------------------

needs_two_cpus = pytest.mark.skipif(not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 2,
                                    reason="needs at least two CPUs")


def run_pinned(script: str, cpus: str | None, timeout: float = 300) -> str:
    """Stdout of `script` (its `{tests}` filled with this folder) in a fresh interpreter, pinned
    to `cpus` with taskset, or on every CPU for None."""
    cmd = [sys.executable, "-c", script.format(tests=TESTS_DIR)]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


# ---- the interpreter lock ---------------------------------------------------------------------


def spins_during(call):
    """(increments a spinning Python thread made during call(), its lock-free rate per second,
    the call's duration)."""
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.05)
        c0, t0 = counter[0], time.perf_counter()
        time.sleep(0.1)
        rate = (counter[0] - c0) / (time.perf_counter() - t0)
        c0, t0 = counter[0], time.perf_counter()
        call()
        elapsed = time.perf_counter() - t0
        during = counter[0] - c0
    finally:
        stop.set()
        t.join()
    return during, rate, elapsed
