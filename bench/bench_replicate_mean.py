"""Benchmark of replicate_mean with many replicate weight columns (a benchmark, not a test).

Measures, on 1,000,000 rows with 80 replicate weight columns:
1. replicate_mean reading the 80 columns in place against NumPy's `W.T @ y` on the same
   1,000,000 x 80 float64 matrix (the replicate numerators alone, one BLAS call);
2. the same call when one replicate column is stored in two chunks (the dense copy of the
   weights, one sequential pass), for information;
3. replicate_mean against R's svymean on the same svrepdesign (only the svymean calls are
   timed, inside R);
4. the peak extra memory of one call (resident high-water mark during the call minus the
   resident size before) against the 8 MB of one replicate column.

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/replicate_mean.json by default).

    .venv/bin/python bench/bench_replicate_mean.py [--runs 7] [--no-r] [--quick]
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import polars as pl

from _common import NO_HIGH_WATER_MARK, agree, median_time, options, peak_extra_bytes, run_r, versus_r, write_report
from qel_rs import _internal

N_REPS = 80


def make_data(n: int, seed: int = 1):
    """y, w, the n x 80 replicate weights W (C order) and a frame holding the same values."""
    rng = np.random.default_rng(seed)
    y = rng.normal(50.0, 10.0, size=n)
    w = rng.uniform(1.0, 100.0, size=n)
    W = w[:, None] * rng.uniform(0.0, 2.0, size=(n, N_REPS))
    names = [f"r{r}" for r in range(N_REPS)]
    frame = pl.DataFrame({"y": y, "w": w} | {name: W[:, r] for r, name in enumerate(names)})
    return y, w, W, names, frame


def ours(frame: pl.DataFrame, names: list[str]):
    return _internal.replicate_mean(frame, "y", "w", names, [1.0 / N_REPS] * N_REPS)


# ---- memory -------------------------------------------------------------------------------------


def peak_extra_memory(frame: pl.DataFrame, names: list[str]) -> dict:
    extra = peak_extra_bytes(lambda: ours(frame, names))
    if extra is None:
        return {"rows": frame.height, "error": NO_HIGH_WATER_MARK}
    column = frame["r0"].estimated_size()
    return {"rows": frame.height, "replicate_column_bytes": column, "replicate_columns": N_REPS,
            "peak_extra_bytes": extra, "extra_in_replicate_columns": extra / column}


# ---- R ------------------------------------------------------------------------------------------

R_SCRIPT = r"""
suppressPackageStartupMessages(library(survey))
n <- NROWS; R <- NREPS
y <- readBin("y.bin", "double", n = n)
w <- readBin("w.bin", "double", n = n)
W <- matrix(readBin("W.bin", "double", n = n * R), nrow = n, ncol = R)
des <- svrepdesign(data = data.frame(y = y), weights = w, repweights = W, type = "other", scale = 1,
                   rscales = rep(1 / R, R), combined.weights = TRUE, mse = FALSE)
r <- svymean(~y, des)
times <- sapply(seq_len(RUNS), function(i) system.time(svymean(~y, des))[["elapsed"]])
cat(sprintf("%.17g %.17g %.17g\n", median(times), coef(r), vcov(r)))
"""


def r_svymean(y: np.ndarray, w: np.ndarray, W: np.ndarray, runs: int) -> dict | None:
    def write_inputs(folder: Path) -> None:
        y.astype("<f8").tofile(folder / "y.bin")
        w.astype("<f8").tofile(folder / "w.bin")
        np.asfortranarray(W).astype("<f8").T.tofile(folder / "W.bin")  # column by column

    script = R_SCRIPT.replace("NROWS", str(y.size)).replace("NREPS", str(W.shape[1])).replace("RUNS", str(runs))
    out = run_r(script, write_inputs)
    if out is None:
        return None
    seconds, est, var = (float(v) for v in out.split())
    return {"seconds": seconds, "est": est, "var": var}


# ---- main ---------------------------------------------------------------------------------------


def main() -> None:
    ap = options(__doc__, runs=7, json_name="replicate_mean.json", quick_help="rows divided by 10")
    ap.add_argument("--r-runs", type=int, default=3)
    opts = ap.parse_args()
    n = 1_000_000 // (10 if opts.quick else 1)
    report: dict = {"runs": opts.runs, "rows": n, "replicates": N_REPS}

    y, w, W, names, frame = make_data(n)
    t_ours = median_time(lambda: ours(frame, names), opts.runs)
    t_numpy = median_time(lambda: W.T @ y, opts.runs)
    report["vs_numpy"] = {"replicate_mean_s": t_ours, "numpy_WT_y_s": t_numpy, "ratio": t_ours / t_numpy,
                          "target_ratio_at_most": 2.0}
    print(f"{n:>10,} rows x {N_REPS} replicates  replicate_mean {t_ours * 1e3:8.1f} ms   "
          f"NumPy W.T @ y {t_numpy * 1e3:8.1f} ms   ratio {t_ours / t_numpy:.2f} (target <= 2)")

    chunked = frame.with_columns(pl.concat([frame["r0"].slice(0, n // 2), frame["r0"].slice(n // 2)], rechunk=False))
    t_matrix = median_time(lambda: ours(chunked, names), opts.runs)
    report["matrix_form"] = {"replicate_mean_s": t_matrix, "over_column_form": t_matrix / t_ours}
    print(f"{n:>10,} rows x {N_REPS} replicates  one column in two chunks (dense copy) {t_matrix * 1e3:8.1f} ms")

    report["memory"] = m = peak_extra_memory(frame, names)
    if "error" in m:
        print(m["error"])
    else:
        print(f"{n:>10,} rows x {N_REPS} replicates  peak extra memory {m['peak_extra_bytes'] / 2**20:8.1f} MiB"
              f"   = {m['extra_in_replicate_columns']:.2f} replicate columns of {N_REPS}")

    if not opts.no_r:
        r = r_svymean(y, w, W, opts.r_runs)
        if r is None:
            print("Rscript not found: no comparison with R")
        else:
            got, _ = ours(frame, names)
            same = agree([got["est"][0], got["var"][0]], [r["est"], r["var"]])
            report["vs_r"] = {"replicate_mean_s": t_ours, "r_svymean_s": r["seconds"],
                              "r_over_ours": r["seconds"] / t_ours, "target_r_over_ours_at_least": 50.0,
                              "same_estimate_and_variance": same}
            print(versus_r(f"{n:>10,} rows x {N_REPS} replicates", "replicate_mean", t_ours, "R svymean", r["seconds"],
                           f" (target >= 50)   estimates agree: {same}"))

    write_report(report, opts.json)


if __name__ == "__main__":
    main()
