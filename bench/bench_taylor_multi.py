"""Benchmark of the batched linearization estimators and the proportions (a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC:
1. 10 million rows: taylor_mean_multi over 20 columns against one taylor_mean (target: at most
   4x; the design is built once for the 20 columns);
2. 10 million rows: taylor_prop on a String column of 10 levels against one taylor_mean
   (target: at most 3x), and the grouped taylor_prop (5 groups) for information;
3. 1 million rows: taylor_mean_multi (20 columns) against R's svymean(~v1 + ... + v20) and
   taylor_prop against R's svymean(~factor(c)), on designs built beforehand (only the svymean
   calls are timed, inside R).

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/taylor_multi.json by default).

    .venv/bin/python bench/bench_taylor_multi.py [--runs 5] [--no-r] [--quick]
"""

from __future__ import annotations

import numpy as np
import polars as pl

from _common import DESIGN, agree, design_columns, median_time, options, run_r_on_csv, versus_r, write_report
from qel_rs import _internal

N_VARS = 20
N_LEVELS = 10
VARS = [f"v{i + 1}" for i in range(N_VARS)]


def make_frame(n: int, seed: int = 1) -> pl.DataFrame:
    """The design columns (n a multiple of 1000, PSUs numbered 1..20 inside each of 50 strata), a
    weight, 20 Float64 variables, a String category of 10 levels and a String group of 5."""
    rng, cols, psu_effect = design_columns(n, seed)
    cols["w"] = rng.uniform(1.0, 100.0, size=n)
    for name in VARS:
        cols[name] = 50.0 + psu_effect + rng.normal(0.0, 10.0, size=n)
    level_names = np.array([f"level_{k}" for k in range(N_LEVELS)])
    cols["c"] = pl.Series(level_names[rng.integers(0, N_LEVELS, size=n)], dtype=pl.String)
    cols["g"] = pl.Series(np.array(list("abcde"))[rng.integers(0, 5, size=n)], dtype=pl.String)
    return pl.DataFrame(cols)


def one_mean(frame):
    return _internal.taylor_mean(frame, "v1", "w", **DESIGN)


def multi_mean(frame):
    return _internal.taylor_mean_multi(frame, VARS, "w", **DESIGN)


def prop(frame, by=None):
    return _internal.taylor_prop(frame, "c", "w", by_col=by, **DESIGN)


# ---- R ------------------------------------------------------------------------------------------

R_SCRIPT = r"""
suppressPackageStartupMessages(library(survey))
d <- read.csv("data.csv", colClasses = c(strata = "integer", psu = "integer", fpc = "numeric",
                                         w = "numeric", c = "character", g = "character"))
d$f1 <- 1 - d$fpc
d$cf <- factor(d$c, levels = sort(unique(d$c), method = "radix"))
des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
fm <- reformulate(VARS)
t_multi <- sapply(seq_len(RUNS), function(i) system.time(svymean(fm, des))[["elapsed"]])
t_prop <- sapply(seq_len(RUNS), function(i) system.time(svymean(~cf, des))[["elapsed"]])
r <- svymean(~cf, des)
cat(sprintf("%.17g %.17g\n", median(t_multi), median(t_prop)))
cat(sprintf("%.17g", coef(r)), "\n")
cat(sprintf("%.17g", diag(vcov(r))), "\n")
"""


def r_times(frame: pl.DataFrame, runs: int) -> dict | None:
    script = R_SCRIPT.replace("RUNS", str(runs)).replace("VARS", "c(" + ", ".join(f'"{v}"' for v in VARS) + ")")
    out = run_r_on_csv(script, frame)
    if out is None:
        return None
    lines = out.strip().splitlines()
    t_multi, t_prop = (float(v) for v in lines[0].split())
    return {"multi_s": t_multi, "prop_s": t_prop, "prop_est": [float(v) for v in lines[1].split()],
            "prop_var": [float(v) for v in lines[2].split()]}


# ---- main ---------------------------------------------------------------------------------------


def main() -> None:
    opts = options(__doc__, runs=5, json_name="taylor_multi.json").parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs}

    big = make_frame(10_000_000 // scale)
    t_one = median_time(lambda: one_mean(big), opts.runs)
    t_multi = median_time(lambda: multi_mean(big), opts.runs)
    t_prop = median_time(lambda: prop(big), opts.runs)
    t_prop_by = median_time(lambda: prop(big, "g"), max(1, opts.runs // 2))
    report["big"] = {"rows": big.height, "taylor_mean_s": t_one, "taylor_mean_multi_20_s": t_multi,
                     "multi_over_mean": t_multi / t_one, "taylor_prop_10_levels_s": t_prop,
                     "prop_over_mean": t_prop / t_one, "taylor_prop_by_5_groups_s": t_prop_by}
    print(f"{big.height:>10,} rows  taylor_mean {t_one * 1e3:8.1f} ms")
    print(f"{big.height:>10,} rows  taylor_mean_multi x{N_VARS} {t_multi * 1e3:8.1f} ms   "
          f"ratio {t_multi / t_one:.2f} (target <= 4)")
    print(f"{big.height:>10,} rows  taylor_prop {N_LEVELS} levels {t_prop * 1e3:8.1f} ms   "
          f"ratio {t_prop / t_one:.2f} (target <= 3)")
    print(f"{big.height:>10,} rows  taylor_prop {N_LEVELS} levels by 5 groups {t_prop_by * 1e3:8.1f} ms   "
          f"ratio {t_prop_by / t_one:.2f}")
    del big

    if not opts.no_r:
        frame = make_frame(1_000_000 // scale)
        ours_multi = median_time(lambda: multi_mean(frame), opts.runs)
        ours_prop = median_time(lambda: prop(frame), opts.runs)
        r = r_times(frame, opts.runs)
        if r is None:
            print("Rscript not found: no comparison with R")
        else:
            got, _ = prop(frame)
            same = agree(got["est"], r["prop_est"]) and agree(got["var"], r["prop_var"])
            report["vs_r"] = {"rows": frame.height, "taylor_mean_multi_s": ours_multi, "r_svymean_multi_s": r["multi_s"],
                              "r_over_ours_multi": r["multi_s"] / ours_multi, "taylor_prop_s": ours_prop,
                              "r_svymean_factor_s": r["prop_s"], "r_over_ours_prop": r["prop_s"] / ours_prop,
                              "prop_same_estimate_and_variance": same}
            rows = f"{frame.height:>10,} rows"
            print(versus_r(rows, f"taylor_mean_multi x{N_VARS}", ours_multi, "R svymean", r["multi_s"]))
            print(versus_r(rows, "taylor_prop", ours_prop, "R svymean(factor)", r["prop_s"],
                           f"   estimates agree: {same}"))

    write_report(report, opts.json)


if __name__ == "__main__":
    main()
