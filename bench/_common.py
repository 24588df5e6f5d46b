"""What the benchmark scripts share: options, timing, memory measurement, the R runner and the
generated stratified cluster design."""

from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable

import numpy as np
import polars as pl

N_STRATA = 50
PSU_PER_STRATUM = 20
DESIGN = dict(strata_col="strata", psu_col="psu", fpc_col="fpc")

OUT_DIR = Path(__file__).parent / "out"


# ---- options and report ---------------------------------------------------------------------------


def options(doc: str, runs: int, json_name: str | None = None,
            quick_help: str = "sizes divided by 10") -> argparse.ArgumentParser:
    """The options every script takes: --runs, --no-r, --quick and, given a file name, --json."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--runs", type=int, default=runs)
    ap.add_argument("--no-r", action="store_true", help="skip the comparison with R")
    ap.add_argument("--quick", action="store_true", help=quick_help)
    if json_name is not None:
        ap.add_argument("--json", type=Path, default=OUT_DIR / json_name)
    return ap


def write_report(report: dict, path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(report, indent=2))
    print(f"written {path}")


# ---- timing and agreement -------------------------------------------------------------------------


def median_time(fn, runs: int) -> float:
    fn()  # warm-up: worker pool, page faults
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def timed_in_turns(calls: dict, runs: int, once_over: float | None = None) -> dict:
    """Median seconds of each call, the calls run in turns after one warm-up each, so that a
    change in the machine's load reaches them alike. Given once_over, a call whose warm-up alone
    takes longer than that many seconds is timed by its warm-up."""
    first = {}
    for name, fn in calls.items():
        t0 = time.perf_counter()
        fn()
        first[name] = time.perf_counter() - t0
    timed = [name for name in calls if once_over is None or first[name] <= once_over]
    times = {name: [] for name in timed}
    for _ in range(runs):
        for name in timed:
            t0 = time.perf_counter()
            calls[name]()
            times[name].append(time.perf_counter() - t0)
    return first | {name: statistics.median(t) for name, t in times.items()}


def versus_r(rows: str, ours_name: str, ours_s: float, r_name: str, r_s: float, tail: str = "") -> str:
    """The line that sets one of our calls against the R call doing the same work."""
    return (f"{rows}  {ours_name} {ours_s * 1e3:8.1f} ms   {r_name} {r_s * 1e3:8.1f} ms"
            f"   R is {r_s / ours_s:.1f}x slower{tail}")


def agree(got, want, rel: float = 1e-10) -> bool:
    """Every pair within `rel` of the reference value."""
    return all(abs(a - b) <= rel * abs(b) for a, b in zip(got, want))


def max_rel_diff(got, want) -> float:
    """The largest relative difference of the pairs (inf for lists of other lengths or a NaN)."""
    got, want = [float(v) for v in got], [float(v) for v in want]
    if len(got) != len(want) or not got or any(math.isnan(v) for v in got + want):
        return math.inf
    return max(abs(a - b) / abs(b) if b != 0.0 else abs(a) for a, b in zip(got, want))


def max_diff_to_largest(got, want) -> float:
    """The largest difference relative to the largest reference value, for covariance matrices
    whose off-diagonal entries may be near 0."""
    got, want = np.asarray(got, float), np.asarray(want, float)
    if got.shape != want.shape or got.size == 0 or not (np.all(np.isfinite(got)) and np.all(np.isfinite(want))):
        return math.inf
    return float(np.max(np.abs(got - want)) / np.max(np.abs(want)))


# ---- memory ---------------------------------------------------------------------------------------


def _status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


NO_HIGH_WATER_MARK = "cannot reset the high-water mark (/proc/self/clear_refs)"


def peak_extra_bytes(call: Callable[[], object]) -> int | None:
    """Resident high-water mark during one call() minus the resident size before it (Linux);
    None where the high-water mark cannot be reset."""
    call()  # worker threads and their stacks exist before the measurement
    before = _status_kib("VmRSS")
    try:
        Path("/proc/self/clear_refs").write_text("5")  # reset VmHWM to the current RSS
    except OSError:
        return None
    call()
    return (_status_kib("VmHWM") - before) * 1024


# ---- R --------------------------------------------------------------------------------------------


def run_r(script: str, write_inputs: Callable[[Path], None]) -> str | None:
    """Stdout of the R script run in a fresh folder that write_inputs(folder) filled first; None
    without Rscript."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        write_inputs(Path(tmp))
        (Path(tmp) / "b.R").write_text(script)
        proc = subprocess.run([rscript, "--vanilla", "b.R"], cwd=tmp, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return proc.stdout


def run_r_on_csv(script: str, frame: pl.DataFrame) -> str | None:
    """run_r with the frame written to data.csv, floats in full precision."""
    return run_r(script, lambda folder: frame.write_csv(folder / "data.csv", float_precision=None))


R_TIMED_CASE = r"""
.case <- function(key, expr, values = NULL, reps = 1L) {
  e <- substitute(expr); env <- parent.frame()
  tryCatch(suppressWarnings({
    t <- system.time(for (i in seq_len(reps)) v <- eval(e, env))[["elapsed"]] / reps
    cat(key, "time", sprintf("%.17g", t), "\n")
    if (!is.null(values)) cat(key, "values", sprintf("%.17g", as.numeric(values(v))), "\n")
  }), error = function(err) cat(key, "error", gsub("[\r\n]+", " ", conditionMessage(err)), "\n"))
  invisible(gc())
}
"""


def run_r_cases(script: str, write_inputs: Callable[[Path], None]) -> dict | None:
    """run_r of a script whose calls are `.case(key, expr, values, reps)`: each expr timed inside
    R (the mean of reps runs) and `values(result)` printed. R runs on one thread. Returns {key:
    {"time": seconds, "values": [...]}} or {key: {"error": message}}; None without Rscript."""
    saved = dict(os.environ)
    os.environ.update({k: "1" for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")})
    try:
        out = run_r(R_TIMED_CASE + script, write_inputs)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    if out is None:
        return None
    got: dict = {}
    for line in out.splitlines():
        key, kind, rest = (line.split(" ", 2) + ["", ""])[:3]
        if kind == "time":
            got.setdefault(key, {})["time"] = float(rest)
        elif kind == "values":
            got.setdefault(key, {})["values"] = [float(v) for v in rest.split()]
        elif kind == "error":
            got.setdefault(key, {})["error"] = rest.strip()
    return got


# ---- data -----------------------------------------------------------------------------------------


def design_columns(n: int, seed: int = 1):
    """(rng, {strata, psu, fpc}, a PSU effect per row) for n rows (a multiple of 1000): PSUs
    numbered 1..20 inside each of 50 strata, rows spread evenly over the PSUs."""
    cells = N_STRATA * PSU_PER_STRATUM
    if n % cells:
        raise ValueError(f"n must be a multiple of {cells}")
    rng = np.random.default_rng(seed)
    per_psu = n // cells
    strata = np.repeat(np.arange(N_STRATA, dtype=np.int32), n // N_STRATA)
    psu = np.tile(np.repeat(np.arange(1, PSU_PER_STRATUM + 1, dtype=np.int64), per_psu), N_STRATA)
    fraction = rng.uniform(0.01, 0.2, size=N_STRATA)
    psu_effect = np.repeat(rng.normal(0.0, 3.0, size=cells), per_psu)
    return rng, {"strata": strata, "psu": psu, "fpc": 1.0 - fraction[strata]}, psu_effect


def design_frame(n: int, seed: int = 1) -> pl.DataFrame:
    """The design columns with a weight w and a value y = 50 + PSU effect + noise."""
    rng, cols, psu_effect = design_columns(n, seed)
    y = 50.0 + psu_effect + rng.normal(0.0, 10.0, size=n)
    return pl.DataFrame(cols | {"w": rng.uniform(1.0, 100.0, size=n), "y": y})
