"""Benchmark of the weight adjustments (a benchmark, not a test).

Measures, against R's survey package (designs built beforehand, only the adjustment timed
inside R, R on one thread) and against NumPy in the same script:
1. 1,000,000 rows x 1 weight column: calibrate with 10 auxiliaries against R's calibrate
   (calfun "linear"); rake with 3 margins against R's rake run for the same number of passes
   (epsilon 0), in total and per pass;
2. 100,000 rows x 80 replicate columns: calibrate_parallel against R's calibrate of the
   replicate design, rake against R's rake of it;
3. 1,000,000 rows x 80 columns: calibrate_parallel against NumPy's `X.T @ W` (the weighted
   totals, the first of the cross-products calibration needs), with 10 and with 3 auxiliaries;
4. 1,000,000 rows: poststratify against R's postStratify, trim_weights against R's trimWeights;
5. the cost per row and column of calibrate_parallel over sizes (it should stay flat).

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/weighting.json by default).

    .venv/bin/python bench/bench_weighting.py [--runs 5] [--no-r] [--quick]
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from _common import agree, median_time, options, run_r, versus_r, write_report
from qel_rs import _internal

N_AUX = 10
N_REPS = 80
LEVELS = (5, 4, 10)  # the raking margins
N_STRATA = 10


def make_data(n: int, reps: int, seed: int = 1) -> dict:
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.ones(n)] + [rng.uniform(0, 10, n) for _ in range(N_AUX - 1)])
    w = rng.lognormal(3.0, 0.6, n)
    W = np.column_stack([w] + [w * rng.uniform(0.0, 2.0, n) for _ in range(reps - 1)]) if reps > 1 else w[:, None]
    margins = [rng.integers(0, L, n).astype(np.int64) for L in LEVELS]
    n_pop = float(w.sum()) * 1.05
    shares = [rng.dirichlet(np.full(L, 5.0)) for L in LEVELS]
    targets = [s * n_pop for s in shares]
    totals = (x * w[:, None]).sum(0) * rng.uniform(0.97, 1.03, N_AUX)
    strata = rng.integers(0, N_STRATA, n).astype(np.int64)
    controls = rng.dirichlet(np.full(N_STRATA, 5.0)) * n_pop
    return dict(x=x, w=w, W=np.ascontiguousarray(W), margins=margins, targets=targets, totals=totals,
                strata=strata, controls=controls)


def trim_upper(data: dict) -> float:
    """The cap of the trimming runs: 3.5 times the mean weight."""
    return float(3.5 * data["w"].mean())


def rake_passes(W, margins, targets) -> int:
    """The number of passes rake takes (the smallest max_iter giving the converged result)."""
    final = _internal.rake(W, margins, targets)
    return next(k for k in range(1, 101) if _internal.rake(W, margins, targets, max_iter=k).tobytes() == final.tobytes())


# ---- R ------------------------------------------------------------------------------------------

R_PRELUDE = r"""
suppressPackageStartupMessages(library(survey))
n <- NROWS; k <- NAUX; R <- NREPS
x <- matrix(readBin("x.bin", "double", n = n * k), nrow = n)
W <- matrix(readBin("W.bin", "double", n = n * R), nrow = n)
m <- matrix(readBin("m.bin", "integer", n = n * 3), nrow = n)
totals <- readBin("totals.bin", "double", n = k)
d <- data.frame(x, m1 = m[, 1], m2 = m[, 2], m3 = m[, 3], st = readBin("st.bin", "integer", n = n))
colnames(d)[1:k] <- paste0("x", 0:(k - 1))
pop <- setNames(totals, paste0("x", 0:(k - 1)))
f <- as.formula(paste("~0 +", paste0("x", 0:(k - 1), collapse = " + ")))
margin <- function(v, t) { p <- data.frame(0:(length(t) - 1), t); names(p) <- c(v, "Freq"); p }
pops <- list(margin("m1", readBin("t1.bin", "double", n = L1)), margin("m2", readBin("t2.bin", "double", n = L2)),
             margin("m3", readBin("t3.bin", "double", n = L3)))
time_of <- function(expr) system.time(expr)[["elapsed"]]
"""

R_SINGLE = r"""
des <- svydesign(ids = ~1, weights = W[, 1], data = d)
cal <- calibrate(des, f, population = pop, calfun = "linear")
t_cal <- median(sapply(seq_len(RUNS), function(i) time_of(calibrate(des, f, population = pop, calfun = "linear"))))
raked <- suppressWarnings(rake(des, list(~m1, ~m2, ~m3), pops, control = list(maxit = PASSES, epsilon = 0)))
t_rake <- median(sapply(seq_len(RUNS), function(i) time_of(suppressWarnings(
  rake(des, list(~m1, ~m2, ~m3), pops, control = list(maxit = PASSES, epsilon = 0))))))
ps <- data.frame(st = 0:(NSTRATA - 1), Freq = readBin("c.bin", "double", n = NSTRATA))
post <- postStratify(des, ~st, ps)
t_post <- median(sapply(seq_len(RUNS), function(i) time_of(postStratify(des, ~st, ps))))
t_trim <- median(sapply(seq_len(RUNS), function(i) time_of(trimWeights(des, upper = UPPER))))
cat(sprintf("%.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", t_cal, t_rake, t_post, t_trim,
            weights(cal)[1], weights(raked)[1], weights(post)[1]))
"""

R_REPLICATES = r"""
des <- svrepdesign(data = d, weights = W[, 1], repweights = W[, -1], type = "other", scale = 1,
                   rscales = rep(1, R - 1), combined.weights = TRUE)
t_cal <- median(sapply(seq_len(RUNS), function(i) time_of(
  calibrate(des, f, population = pop, calfun = "linear", compress = FALSE))))
t_rake <- median(sapply(seq_len(RUNS), function(i) time_of(suppressWarnings(
  rake(des, list(~m1, ~m2, ~m3), pops, control = list(maxit = PASSES, epsilon = 0), compress = FALSE)))))
cal <- calibrate(des, f, population = pop, calfun = "linear", compress = FALSE)
cat(sprintf("%.17g %.17g %.17g %.17g\n", t_cal, t_rake, weights(cal, "sampling")[1], weights(cal, "analysis")[1, 1]))
"""


def run_r_script(body: str, data: dict, passes: int, runs: int) -> list[float] | None:
    n, reps = data["W"].shape

    def write_inputs(folder: Path) -> None:
        np.asfortranarray(data["x"]).T.astype("<f8").tofile(folder / "x.bin")
        np.asfortranarray(data["W"]).T.astype("<f8").tofile(folder / "W.bin")
        np.column_stack(data["margins"]).T.astype("<i4").tofile(folder / "m.bin")
        data["totals"].astype("<f8").tofile(folder / "totals.bin")
        data["strata"].astype("<i4").tofile(folder / "st.bin")
        data["controls"].astype("<f8").tofile(folder / "c.bin")
        for i, t in enumerate(data["targets"], 1):
            t.astype("<f8").tofile(folder / f"t{i}.bin")

    script = R_PRELUDE + body
    for key, value in dict(NROWS=n, NAUX=N_AUX, NREPS=reps, L1=LEVELS[0], L2=LEVELS[1], L3=LEVELS[2],
                           RUNS=runs, PASSES=passes, NSTRATA=N_STRATA, UPPER=repr(trim_upper(data))).items():
        script = script.replace(key, str(value))
    out = run_r(script, write_inputs)
    return None if out is None else [float(v) for v in out.split()]


# ---- main ---------------------------------------------------------------------------------------


def main() -> None:
    ap = options(__doc__, runs=5, json_name="weighting.json", quick_help="rows divided by 10")
    ap.add_argument("--r-runs", type=int, default=3)
    opts = ap.parse_args()
    div = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs}
    m = _internal

    # 1. one weight column
    n = 1_000_000 // div
    one = make_data(n, 1)
    passes = rake_passes(one["W"], one["margins"], one["targets"])
    t_cal = median_time(lambda: m.calibrate(one["W"], one["x"], one["totals"]), opts.runs)
    t_rake = median_time(lambda: m.rake(one["W"], one["margins"], one["targets"]), opts.runs)
    t_post = median_time(lambda: m.poststratify(one["W"], one["strata"], one["controls"]), opts.runs)
    upper = trim_upper(one)  # the cap is set before the timing, as in the R script
    t_trim = median_time(lambda: m.trim_weights(one["w"], upper=upper), opts.runs)
    report["single"] = dict(rows=n, calibrate_s=t_cal, rake_s=t_rake, rake_passes=passes, poststratify_s=t_post,
                            trim_weights_s=t_trim)
    rows = f"{n:>10,} rows x 1"
    print(f"{rows}  rake takes {passes} passes")
    r = None if opts.no_r else run_r_script(R_SINGLE, one, passes, opts.r_runs)
    if r is not None:
        r_cal, r_rake, r_post, r_trim = r[:4]
        same = agree([m.calibrate(one["W"], one["x"], one["totals"])[0, 0],
                      m.rake(one["W"], one["margins"], one["targets"], tol=0.0, max_iter=passes)[0, 0],
                      m.poststratify(one["W"], one["strata"], one["controls"])[0, 0]], r[4:7], 1e-9)
        report["single"] |= dict(r_calibrate_s=r_cal, r_rake_s=r_rake, r_poststratify_s=r_post, r_trim_s=r_trim,
                                 same_weights=same)
        print(versus_r(rows, "calibrate", t_cal, "R calibrate", r_cal, " (target >= 100)"))
        print(versus_r(rows, "rake", t_rake, "R rake", r_rake, f" (target >= 100); per pass "
                       f"{t_rake / passes * 1e3:.1f} ms against {r_rake / passes * 1e3:.1f} ms"))
        print(versus_r(rows, "poststratify", t_post, "R postStratify", r_post, " (target >= 20)"))
        print(versus_r(rows, "trim_weights", t_trim, "R trimWeights", r_trim, f" (target >= 20)   agree: {same}"))
    else:
        print(f"{rows}  calibrate {t_cal * 1e3:.1f} ms  rake {t_rake * 1e3:.1f} ms  poststratify "
              f"{t_post * 1e3:.1f} ms  trim_weights {t_trim * 1e3:.1f} ms")

    # 2. replicate columns
    n = 100_000 // div
    reps = make_data(n, N_REPS)
    passes = rake_passes(reps["W"], reps["margins"], reps["targets"])
    t_cal = median_time(lambda: m.calibrate_parallel(reps["W"], reps["x"], reps["totals"]), opts.runs)
    t_rake = median_time(lambda: m.rake(reps["W"], reps["margins"], reps["targets"]), opts.runs)
    report["replicates"] = dict(rows=n, columns=N_REPS, calibrate_parallel_s=t_cal, rake_s=t_rake, rake_passes=passes)
    rows = f"{n:>10,} rows x {N_REPS}"
    r = None if opts.no_r else run_r_script(R_REPLICATES, reps, passes, opts.r_runs)
    if r is not None:
        report["replicates"] |= dict(r_calibrate_s=r[0], r_rake_s=r[1])
        print(versus_r(rows, "calibrate_parallel", t_cal, "R calibrate", r[0], " (target >= 100)"))
        print(versus_r(rows, "rake", t_rake, "R rake", r[1], f" (target >= 100; {passes} passes)"))
    else:
        print(f"{rows}  calibrate_parallel {t_cal * 1e3:.1f} ms  rake {t_rake * 1e3:.1f} ms ({passes} passes)")

    # 3. against NumPy's cross-products
    n = 1_000_000 // div
    big = make_data(n, N_REPS)
    report["vs_numpy"] = {}
    for k in (N_AUX, 3):
        x = np.ascontiguousarray(big["x"][:, :k])
        t_ours = median_time(lambda: m.calibrate_parallel(big["W"], x, big["totals"][:k]), opts.runs)
        t_np = median_time(lambda: x.T @ big["W"], opts.runs)
        report["vs_numpy"][f"k{k}"] = dict(calibrate_parallel_s=t_ours, numpy_XT_W_s=t_np, ratio=t_ours / t_np,
                                           target_ratio_at_most=3.0)
        print(f"{n:>10,} rows x {N_REPS}  calibrate_parallel ({k} aux) {t_ours * 1e3:8.1f} ms   NumPy X.T @ W "
              f"{t_np * 1e3:8.1f} ms   ratio {t_ours / t_np:.2f} (target <= 3)")

    # 5. cost per row and column
    report["scaling"] = []
    for n in (125_000 // div, 250_000 // div, 500_000 // div, 1_000_000 // div):
        W, x = big["W"][:n], big["x"][:n]
        t = median_time(lambda: m.calibrate_parallel(W, x, big["totals"]), opts.runs)
        report["scaling"].append(dict(rows=n, seconds=t, ns_per_row_column=t / (n * N_REPS) * 1e9))
        print(f"{n:>10,} rows x {N_REPS}  calibrate_parallel {t * 1e3:8.1f} ms   {t / (n * N_REPS) * 1e9:.2f} ns per cell")

    write_report(report, opts.json)


if __name__ == "__main__":
    main()
