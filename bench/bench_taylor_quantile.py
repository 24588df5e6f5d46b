"""Benchmark of taylor_quantile on a stratified cluster design (a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC:
1. 10 million rows: taylor_quantile at three probabilities (higher rule) against NumPy's
   np.sort of the value column in the same script (target: at most 2x);
2. 1 million rows: taylor_quantile against R's svyquantile(qrule = "math") at the same
   probabilities on a design built beforehand (only the svyquantile call is timed, inside R),
   with a check that both give the same estimates.

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/taylor_quantile.json by default).

    .venv/bin/python bench/bench_taylor_quantile.py [--runs 5] [--no-r] [--quick]
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
import polars as pl

from qel_rs import _internal

N_STRATA = 50
PSU_PER_STRATUM = 20
DESIGN = dict(strata_col="strata", psu_col="psu", fpc_col="fpc")
PROBS = [0.25, 0.5, 0.75]


def make_frame(n: int, seed: int = 1) -> pl.DataFrame:
    """n rows (a multiple of 1000): PSUs numbered 1..20 inside each of 50 strata."""
    cells = N_STRATA * PSU_PER_STRATUM
    if n % cells:
        raise ValueError(f"n must be a multiple of {cells}")
    rng = np.random.default_rng(seed)
    per_psu = n // cells
    strata = np.repeat(np.arange(N_STRATA, dtype=np.int32), n // N_STRATA)
    psu = np.tile(np.repeat(np.arange(1, PSU_PER_STRATUM + 1, dtype=np.int64), per_psu), N_STRATA)
    fraction = rng.uniform(0.01, 0.2, size=N_STRATA)
    psu_effect = rng.normal(0.0, 3.0, size=cells)
    y = 50.0 + np.repeat(psu_effect, per_psu) + rng.normal(0.0, 10.0, size=n)
    return pl.DataFrame({
        "strata": strata,
        "psu": psu,
        "fpc": 1.0 - fraction[strata],
        "w": rng.uniform(1.0, 100.0, size=n),
        "y": y,
    })


def median_time(fn, runs: int) -> float:
    fn()  # warm-up: worker pool, page faults
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def taylor(frame: pl.DataFrame):
    return _internal.taylor_quantile(frame, "y", "w", PROBS, **DESIGN)


R_SCRIPT = r"""
suppressPackageStartupMessages(library(survey))
d <- read.csv("data.csv", colClasses = c(strata = "integer", psu = "integer", fpc = "numeric",
                                         w = "numeric", y = "numeric"))
d$f1 <- 1 - d$fpc
des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
p <- PROBS
r <- coef(svyquantile(~y, des, p, qrule = "math", ci = FALSE))
times <- sapply(seq_len(RUNS), function(i) system.time(svyquantile(~y, des, p, qrule = "math"))[["elapsed"]])
cat(sprintf("%.17g", c(median(times), r)), "\n")
"""


def r_svyquantile(frame: pl.DataFrame, runs: int) -> dict | None:
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    script = R_SCRIPT.replace("RUNS", str(runs)).replace("PROBS", "c(" + ", ".join(map(repr, PROBS)) + ")")
    with tempfile.TemporaryDirectory() as tmp:
        frame.write_csv(Path(tmp) / "data.csv", float_precision=None)
        (Path(tmp) / "b.R").write_text(script)
        proc = subprocess.run([rscript, "--vanilla", "b.R"], cwd=tmp, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    seconds, *est = (float(v) for v in proc.stdout.split())
    return {"seconds": seconds, "est": est}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--no-r", action="store_true", help="skip the comparison with R")
    ap.add_argument("--quick", action="store_true", help="sizes divided by 10")
    ap.add_argument("--json", type=Path, default=Path(__file__).parent / "out" / "taylor_quantile.json")
    opts = ap.parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs, "probs": PROBS}

    big = make_frame(10_000_000 // scale)
    values = big["y"].to_numpy()
    ours = median_time(lambda: taylor(big), opts.runs)
    floor = median_time(lambda: np.sort(values), opts.runs)
    report["vs_numpy_sort"] = {"rows": big.height, "taylor_quantile_s": ours, "np_sort_s": floor,
                               "ratio": ours / floor, "target_ratio": 2.0}
    print(f"{big.height:>10,} rows  taylor_quantile x{len(PROBS)} {ours * 1e3:8.1f} ms   np.sort {floor * 1e3:8.1f} ms"
          f"   ratio {ours / floor:.2f} (target <= 2)")
    del big, values

    if not opts.no_r:
        frame = make_frame(1_000_000 // scale)
        ours = median_time(lambda: taylor(frame), opts.runs)
        r = r_svyquantile(frame, opts.runs)
        if r is None:
            print("Rscript not found: no comparison with R")
        else:
            got = taylor(frame)["est"].to_list()
            agree = all(abs(a - b) <= 1e-10 * abs(b) for a, b in zip(got, r["est"]))
            report["vs_r"] = {"rows": frame.height, "taylor_quantile_s": ours, "r_svyquantile_s": r["seconds"],
                              "r_over_ours": r["seconds"] / ours, "same_estimates": agree}
            print(f"{frame.height:>10,} rows  taylor_quantile {ours * 1e3:8.1f} ms   R svyquantile "
                  f"{r['seconds'] * 1e3:8.1f} ms   R is {r['seconds'] / ours:.1f}x slower   estimates agree: {agree}")

    opts.json.parent.mkdir(parents=True, exist_ok=True)
    opts.json.write_text(json.dumps(report, indent=2))
    print(f"written {opts.json}")


if __name__ == "__main__":
    main()
