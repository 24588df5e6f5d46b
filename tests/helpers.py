"""Shared test machinery: bit-exact images of results, the chunking and thread-count comparisons,
and a spinning thread that shows whether a call releases the interpreter lock."""

from __future__ import annotations

import contextlib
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
    """Bit-exact image of results: floats as hex (NaN kept), frames row by row."""
    if isinstance(value, pl.DataFrame):
        return (tuple(value.columns), tuple(bits(r) for r in value.rows()))
    if isinstance(value, (list, tuple)):
        return tuple(bits(v) for v in value)
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value.hex()
    return value


def hex_value(v):
    return v.hex() if isinstance(v, float) else v


def hex_rows(df: pl.DataFrame) -> str:
    """The frame's rows as text, floats as hex: what a thread-count subprocess prints."""
    return repr([[hex_value(v) for v in r] for r in df.rows()])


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


def assert_same_on_one_and_all_cpus(script: str, lines: int, timeout: float = 300) -> None:
    """The script prints its count of result lines, then the lines: one CPU and all CPUs must
    print the same text, bit for bit."""
    one = run_pinned(script, "0", timeout)
    every = run_pinned(script, None, timeout)
    assert int(one.split("\n", 1)[0]) == lines
    assert one == every


def result_lines(df: pl.DataFrame, cov=None) -> list[str]:
    """One estimate as a thread-count script prints it: the frame's rows, then the covariance
    (None or a list of floats), floats as hex."""
    return [hex_rows(df), repr(None if cov is None else [v.hex() for v in cov])]


def print_lines(lines: list[str]) -> None:
    """What assert_same_on_one_and_all_cpus reads: the count of lines, then the lines."""
    print(len(lines))
    print("\n".join(lines))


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


_BY_GROUP_SCRIPT = """
import sys
sys.path.insert(0, {tests!r})
from helpers import hex_rows, print_lines, replicate_frame
from qel_rs import _internal
f, reps = replicate_frame(FRAME)
print_lines([hex_rows(CALL) for kw in (dict(), dict(by_col="g"))])
"""


def assert_replicate_call_same_on_one_and_all_cpus(call: str, **frame) -> None:
    """`call`, an expression in `f`, `reps` and `kw` (no braces), on replicate_frame(**frame)
    without and with by_col="g": one CPU and all CPUs give the same bits."""
    args = ", ".join(f"{k}={v!r}" for k, v in frame.items())
    assert_same_on_one_and_all_cpus(_BY_GROUP_SCRIPT.replace("FRAME", args).replace("CALL", call), 2)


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


def big_frame(n=4_000_000, seed=38):
    rng = np.random.default_rng(seed)
    return pl.DataFrame({
        "y": rng.normal(size=n), "x": rng.uniform(1.0, 2.0, size=n), "w": rng.uniform(1.0, 3.0, size=n),
        "strata": pl.Series(np.repeat(np.arange(40), n // 40), dtype=pl.Int32),
        "psu": pl.Series(np.arange(n) // 2000, dtype=pl.Int64),
        "c": pl.Series(rng.integers(0, 6, size=n), dtype=pl.Int64),
        "g": pl.Series(np.array(list("abc"))[rng.integers(0, 3, size=n)], dtype=pl.String),
    })
