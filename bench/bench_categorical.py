"""Benchmark of tabulate_rs, ttest_rs and ranktest_rs on a stratified cluster design (a
benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC:
1. 10 million rows, against a reference in the same script (target: at most 2x each):
   tabulate_rs two-way 4 x 3 with the F test against taylor_prop of the 12-level cell column;
   ttest_rs two-sample against taylor_mean by the group column; ranktest_rs (Wilcoxon
   two-sample, Kruskal-Wallis with 4 groups) against NumPy's np.sort of the value column;
2. 1, 2, 5 and 10 million rows: time per row of each call (linear; rank tests n log n);
3. 1 million rows: each call against R on a design built beforehand (only the R call is timed,
   inside R): svychisq(statistic = "F"), svyttest, svyranktest (wilcoxon, KruskalWallis), with a
   check that both give the same statistics.

Times are medians of several runs after one warm-up (R: of --r-runs runs). Results are printed
and written as JSON (bench/out/categorical.json by default).

    .venv/bin/python bench/bench_categorical.py [--runs 5] [--r-runs 1] [--no-r] [--quick]
"""

from __future__ import annotations

import numpy as np
import polars as pl

from _common import DESIGN, agree, design_frame, median_time, options, run_r_on_csv, versus_r, write_report
from qel_rs import _internal


def frame(n: int) -> pl.DataFrame:
    f = design_frame(n)
    rng = np.random.default_rng(2)
    r = rng.integers(0, 4, n)
    c = (r + rng.integers(0, 3, n)) % 3  # dependent on r
    rows, cols = np.array(["r0", "r1", "r2", "r3"]), np.array(["c0", "c1", "c2"])
    return f.with_columns(
        pl.Series("r", rows[r]), pl.Series("c", cols[c]),
        pl.Series("cell", np.char.add(np.char.add(rows[r], "__by__"), cols[c])),
        pl.Series("g2", np.array(["a", "b"])[rng.integers(0, 2, n)]),
        pl.Series("g4", np.array(["a", "b", "c", "d"])[rng.integers(0, 4, n)]),
    )


CALLS = {
    "tabulate_rs 4x3": lambda f: _internal.tabulate_rs(f, "r", "w", colvar_col="c", **DESIGN),
    "ttest_rs two-sample": lambda f: _internal.ttest_rs(f, "y", "w", group_col="g2", **DESIGN),
    "ranktest_rs wilcoxon": lambda f: _internal.ranktest_rs(f, "y", "g2", "w", score_method="wilcoxon", **DESIGN),
    "ranktest_rs KW 4 groups": lambda f: _internal.ranktest_rs(f, "y", "g4", "w", score_method="KruskalWallis",
                                                               **DESIGN),
}


def references(f: pl.DataFrame) -> dict:
    y = f["y"].to_numpy()
    return {
        "tabulate_rs 4x3": ("taylor_prop cell", lambda: _internal.taylor_prop(f, "cell", "w", **DESIGN)),
        "ttest_rs two-sample": ("taylor_mean by g2", lambda: _internal.taylor_mean(f, "y", "w", by_col="g2", **DESIGN)),
        "ranktest_rs wilcoxon": ("np.sort(y)", lambda: np.sort(y)),
        "ranktest_rs KW 4 groups": ("np.sort(y)", lambda: np.sort(y)),
    }


R_SCRIPT = r"""
suppressPackageStartupMessages(library(survey))
d <- read.csv("data.csv", colClasses = c(strata = "integer", psu = "integer", fpc = "numeric", w = "numeric",
                                         y = "numeric", r = "character", c = "character", cell = "character",
                                         g2 = "character", g4 = "character"))
d$f1 <- 1 - d$fpc
des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
time <- function(expr) {
  e <- substitute(expr)
  env <- parent.frame()
  median(sapply(seq_len(RUNS), function(i) system.time(eval(e, env))[["elapsed"]]))
}
t1 <- time(x1 <- svychisq(~r + c, des, statistic = "F"))
t2 <- time(x2 <- svyttest(y ~ g2, des))
t3 <- time(x3 <- svyranktest(y ~ g2, des, test = "wilcoxon"))
t4 <- time(x4 <- svyranktest(y ~ g4, des, test = "KruskalWallis"))
cat(sprintf("%.17g", c(t1, x1$statistic, t2, x2$statistic, t3, x3$statistic, t4, x4$parameter)), "\n")
"""


def ours_statistic(name: str, result) -> float:
    if name.startswith("tabulate"):
        return result[1]["value"][1]
    if name.startswith("ranktest_rs KW"):
        return result["chisq"][0]
    return result["t"][0]


def main() -> None:
    ap = options(__doc__, runs=5, json_name="categorical.json")
    ap.add_argument("--r-runs", type=int, default=1)
    opts = ap.parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs}

    big = frame(10_000_000 // scale)
    refs = references(big)
    report["vs_reference"] = {}
    for name, call in CALLS.items():
        ours = median_time(lambda: call(big), opts.runs)
        ref_name, ref = refs[name]
        theirs = median_time(ref, opts.runs)
        report["vs_reference"][name] = {"seconds": ours, "reference": ref_name, "reference_seconds": theirs,
                                        "ratio": ours / theirs}
        print(f"{big.height:>10,} rows  {name:<24} {ours * 1e3:8.1f} ms   {ref_name:<18} {theirs * 1e3:8.1f} ms"
              f"   ratio {ours / theirs:.2f} (target <= 2)")
    del big

    report["scaling"] = {}
    for n in (1_000_000, 2_000_000, 5_000_000, 10_000_000):
        n //= scale
        f = frame(n)
        for name, call in CALLS.items():
            s = median_time(lambda: call(f), max(1, opts.runs // 2))
            report["scaling"].setdefault(name, []).append({"rows": n, "ns_per_row": s / n * 1e9})
        print(f"{n:>10,} rows  " + "  ".join(f"{k.split()[0]}:{v[-1]['ns_per_row']:.1f} ns/row"
                                              for k, v in report["scaling"].items()))

    if not opts.no_r:
        small = frame(1_000_000 // scale)
        out = run_r_on_csv(R_SCRIPT.replace("RUNS", str(opts.r_runs)), small)
        if out is not None:
            values = [float(v) for v in out.split()]
            report["vs_r"] = {}
            for i, (name, call) in enumerate(CALLS.items()):
                r_s, r_stat = values[2 * i], values[2 * i + 1]
                ours = median_time(lambda: call(small), opts.runs)
                same = agree([ours_statistic(name, call(small))], [r_stat], 1e-8)
                report["vs_r"][name] = {"seconds": ours, "r_seconds": r_s, "speedup": r_s / ours, "agree": same}
                print(versus_r(f"{small.height:>10,} rows", name, ours, "R", r_s,
                               f" (target >= 100x){'' if same else '  STATISTICS DIFFER'}"))
    write_report(report, opts.json)


if __name__ == "__main__":
    main()
