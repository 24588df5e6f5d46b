"""Benchmark of fit_glm_rs and design_vcov_rs (a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC:
1. 1 million rows: fit_glm_rs with an intercept and 5 predictors, gaussian identity, binomial
   logit and Poisson log, against R's svyglm on a design built beforehand (only the svyglm call
   is timed, inside R, one thread); target: R at least 100x slower;
2. 1 million rows: the negative binomial with theta estimated and its joint sandwich, against
   R's nearest equivalent without a joint sandwich, MASS::glm.nb (weights = w) plus svyglm at
   that theta; target: R at least 100x slower;
3. 10 million rows: one IRLS iteration of the gaussian fit (the fit with max_iter 2 minus the fit
   with max_iter 1) against NumPy's X.T @ (w[:, None] * X) on the same data; target: at most 3x;
4. 10 million rows: design_vcov_rs of 10 columns against taylor_mean_multi of the same columns;
   target: at most 2x;
5. 1, 2, 5 and 10 million rows: the gaussian fit, time per row (should stay flat).

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/glm.json by default).

    .venv/bin/python bench/bench_glm.py [--runs 5] [--no-r] [--quick]
"""

from __future__ import annotations

import statistics
import time

import numpy as np
import polars as pl

from _common import DESIGN, agree, design_columns, median_time, options, run_r_on_csv, versus_r, write_report
from qel_rs import _internal

PREDICTORS = ["x1", "x2", "x3", "x4", "x5"]
X = ["one"] + PREDICTORS
GLM_DESIGN = dict(stratum_name="strata", psu_name="psu", fpc_name="fpc")
VALUES = [f"v{i}" for i in range(10)]
FITS = {"gaussian": ("yg", "identity"), "binomial": ("yb", "logit"), "poisson": ("yp", "log")}


def make_frame(n: int, seed: int = 1, values: bool = False) -> pl.DataFrame:
    rng, cols, psu_effect = design_columns(n, seed)
    cols["w"] = rng.uniform(1.0, 100.0, size=n)
    cols["one"] = np.ones(n)
    for name in PREDICTORS:
        cols[name] = rng.normal(size=n)
    lin = 0.2 * cols["x1"] - 0.1 * cols["x2"] + 0.05 * cols["x3"]
    cols["yg"] = 50.0 + psu_effect + 3.0 * cols["x1"] + rng.normal(0.0, 10.0, size=n)
    cols["yb"] = (rng.random(n) < 1.0 / (1.0 + np.exp(-lin))).astype(float)
    cols["yp"] = rng.poisson(np.exp(1.0 + lin)).astype(float)
    cols["ynb"] = rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(1.0 + lin))).astype(float)
    if values:
        for name in VALUES:
            cols[name] = cols["w"] * (50.0 + psu_effect + rng.normal(0.0, 10.0, size=n))
    return pl.DataFrame(cols)


def fit(frame, family, y, link, **kw):
    return _internal.fit_glm_rs(y, X, "w", family=family, link=link, data=frame, **GLM_DESIGN, **kw)[0]


# ---- R ------------------------------------------------------------------------------------------

R_SCRIPT = r"""
suppressPackageStartupMessages({library(survey); library(MASS)})
d <- read.csv("data.csv")
d$f1 <- 1 - d$fpc
des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
f <- function(y) as.formula(paste(y, "~ x1 + x2 + x3 + x4 + x5"))
ctl <- glm.control(epsilon = 1e-8, maxit = 100)
tm <- function(expr) system.time(expr)[["elapsed"]]
t_g <- tm(g <- svyglm(f("yg"), des, control = ctl))
t_b <- tm(b <- svyglm(f("yb"), des, family = quasibinomial(), control = ctl))
t_p <- tm(p <- svyglm(f("yp"), des, family = quasipoisson(), control = ctl))
t_nb <- tm(nb <- glm.nb(f("ynb"), data = d, weights = w))
th <- nb$theta
t_nbs <- tm(nbs <- svyglm(f("ynb"), des, family = negative.binomial(th), control = ctl))
cat(sprintf("%.17g", c(t_g, t_b, t_p, t_nb, t_nbs)), "\n")
cat(sprintf("%.17g", c(coef(g), coef(b), coef(p))), "\n")
cat(sprintf("%.17g", c(coef(nb), th)), "\n")
"""


def r_times(frame: pl.DataFrame) -> dict | None:
    out = run_r_on_csv(R_SCRIPT, frame.select(["strata", "psu", "fpc", "w", *PREDICTORS, "yg", "yb", "yp", "ynb"]))
    if out is None:
        return None
    lines = out.strip().splitlines()[-3:]
    times = [float(v) for v in lines[0].split()]
    coefs = [float(v) for v in lines[1].split()]
    nb = [float(v) for v in lines[2].split()]
    return {"times": dict(zip(["gaussian", "binomial", "poisson", "glm.nb", "svyglm_nb"], times)),
            "coef": {"gaussian": coefs[0:6], "binomial": coefs[6:12], "poisson": coefs[12:18]},
            "nb": nb}


# ---- main ---------------------------------------------------------------------------------------


def main() -> None:
    opts = options(__doc__, runs=5, json_name="glm.json").parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs}

    frame = make_frame(1_000_000 // scale)
    ours = {name: median_time(lambda: fit(frame, name, y, link), opts.runs) for name, (y, link) in FITS.items()}
    ours["negative_binomial"] = median_time(lambda: fit(frame, "negative_binomial", "ynb", "log"), opts.runs)
    report["one_million"] = {"rows": frame.height, "ours_s": ours}
    rows = f"{frame.height:>10,} rows"
    for name, t in ours.items():
        print(f"{rows}  fit_glm_rs {name:<18} {t * 1e3:8.1f} ms")
    if not opts.no_r:
        r = r_times(frame)
        if r is None:
            print("Rscript not found: no comparison with R")
        else:
            report["one_million"]["r_s"] = r["times"]
            for name, (y, link) in FITS.items():
                same = agree(fit(frame, name, y, link)[1], r["coef"][name], 1e-6)
                print(versus_r(rows, f"fit_glm_rs {name}", ours[name], "R svyglm", r["times"][name],
                               f"   (target 100x; coefficients agree to 1e-6: {same})"))
            r_nb = r["times"]["glm.nb"] + r["times"]["svyglm_nb"]
            nb = fit(frame, "negative_binomial", "ynb", "log")
            # the default tolerance stops the alternation about 1e-5 (relative) from the fixed point
            same = agree(nb[1] + [nb[11][0]], r["nb"], 1e-4)
            print(versus_r(rows, "fit_glm_rs negative binomial", ours["negative_binomial"],
                           "R glm.nb + svyglm", r_nb, f"   (target 100x; coefficients and theta agree to 1e-4: {same})"))
            report["one_million"]["r_over_ours"] = {n: r["times"][n] / ours[n] for n in FITS} | {
                "negative_binomial": r_nb / ours["negative_binomial"]}
    del frame

    big = make_frame(10_000_000 // scale, values=True)
    # The iteration is the difference of two fits of some hundred ms each: the two fits are timed
    # in pairs, one after the other, and the median of the pairs' differences taken, so that a
    # change of the machine's load between the two medians does not enter the difference.
    def fit_time(max_iter: int) -> float:
        t0 = time.perf_counter()
        fit(big, "gaussian", "yg", "identity", max_iter=max_iter)
        return time.perf_counter() - t0
    fit_time(1), fit_time(2)  # warm-up
    pairs = [(fit_time(1), fit_time(2)) for _ in range(2 * opts.runs + 1)]
    one = statistics.median(p[0] for p in pairs)
    two = statistics.median(p[1] for p in pairs)
    xm = big.select(X).to_numpy()
    w = big["w"].to_numpy()
    t_np = median_time(lambda: xm.T @ (w[:, None] * xm), opts.runs)
    iteration = statistics.median(b - a for a, b in pairs)
    t_vcov = median_time(lambda: _internal.design_vcov_rs(big, VALUES, "strata", "psu", "fpc"), opts.runs)
    t_multi = median_time(lambda: _internal.taylor_mean_multi(big, VALUES, "w", **DESIGN), opts.runs)
    report["ten_million"] = {"rows": big.height, "fit_max_iter_1_s": one, "fit_max_iter_2_s": two,
                             "one_iteration_s": iteration, "numpy_xtwx_s": t_np, "iteration_over_numpy": iteration / t_np,
                             "design_vcov_10_s": t_vcov, "taylor_mean_multi_10_s": t_multi,
                             "design_vcov_over_multi": t_vcov / t_multi}
    rows = f"{big.height:>10,} rows"
    print(f"{rows}  one IRLS iteration {iteration * 1e3:8.1f} ms   NumPy X'WX {t_np * 1e3:8.1f} ms   "
          f"ratio {iteration / t_np:.2f} (target <= 3)")
    print(f"{rows}  design_vcov_rs x10 {t_vcov * 1e3:8.1f} ms   taylor_mean_multi x10 {t_multi * 1e3:8.1f} ms   "
          f"ratio {t_vcov / t_multi:.2f} (target <= 2)")
    del big, xm

    scaling = {}
    for millions in (1, 2, 5, 10):
        f = make_frame(millions * 1_000_000 // scale)
        t = median_time(lambda: fit(f, "gaussian", "yg", "identity"), max(1, opts.runs // 2))
        scaling[f.height] = t
        print(f"{f.height:>10,} rows  gaussian fit {t * 1e3:8.1f} ms   {t / f.height * 1e9:6.1f} ns per row")
        del f
    report["scaling_s"] = scaling
    write_report(report, opts.json)


if __name__ == "__main__":
    main()
