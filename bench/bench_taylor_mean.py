"""Benchmark of taylor_mean on a stratified cluster design (a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC:
1. 10 million rows: taylor_mean against the Polars group-by that forms the PSU totals it needs
   (the floor of any implementation: one pass that groups by stratum and PSU);
2. 1 million rows: taylor_mean against R's svymean on a design built beforehand (only the
   svymean call is timed, inside R);
3. the peak extra memory of one call (resident high-water mark during the call minus the
   resident size before) against the bytes of the columns it reads;
4. scaling over 1, 2, 5 and 10 million rows.

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/taylor_mean.json by default).

    .venv/bin/python bench/bench_taylor_mean.py [--runs 7] [--no-r] [--quick]
"""

from __future__ import annotations

import polars as pl

from _common import DESIGN, NO_HIGH_WATER_MARK, agree, design_frame, median_time, options, \
    peak_extra_bytes, run_r_on_csv, versus_r, write_report
from qel_rs import _internal


def taylor(frame: pl.DataFrame):
    return _internal.taylor_mean(frame, "y", "w", **DESIGN)


def polars_psu_totals(frame: pl.DataFrame):
    return frame.group_by(["strata", "psu"]).agg((pl.col("w") * pl.col("y")).sum().alias("wy"), pl.col("w").sum())


def peak_extra_memory(frame: pl.DataFrame) -> dict:
    extra = peak_extra_bytes(lambda: taylor(frame))
    if extra is None:
        return {"rows": frame.height, "error": NO_HIGH_WATER_MARK}
    read = sum(frame[c].estimated_size() for c in ("y", "w", "strata", "psu", "fpc"))
    return {"rows": frame.height, "column_bytes_read": read, "peak_extra_bytes": extra,
            "extra_per_byte_read": extra / read}


# ---- R ------------------------------------------------------------------------------------------

R_SCRIPT = r"""
suppressPackageStartupMessages(library(survey))
d <- read.csv("data.csv", colClasses = c(strata = "integer", psu = "integer", fpc = "numeric",
                                         w = "numeric", y = "numeric"))
d$f1 <- 1 - d$fpc
des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
r <- svymean(~y, des)
times <- sapply(seq_len(RUNS), function(i) system.time(svymean(~y, des))[["elapsed"]])
cat(sprintf("%.17g %.17g %.17g\n", median(times), coef(r), vcov(r)))
"""


def r_svymean(frame: pl.DataFrame, runs: int) -> dict | None:
    out = run_r_on_csv(R_SCRIPT.replace("RUNS", str(runs)), frame)
    if out is None:
        return None
    seconds, est, var = (float(v) for v in out.split())
    return {"seconds": seconds, "est": est, "var": var}


# ---- main ---------------------------------------------------------------------------------------


def main() -> None:
    opts = options(__doc__, runs=7, json_name="taylor_mean.json").parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs}

    big = design_frame(10_000_000 // scale)
    ours = median_time(lambda: taylor(big), opts.runs)
    floor = median_time(lambda: polars_psu_totals(big), opts.runs)
    report["vs_polars"] = {"rows": big.height, "taylor_mean_s": ours, "polars_group_by_s": floor,
                           "ratio": ours / floor}
    print(f"{big.height:>10,} rows  taylor_mean {ours * 1e3:8.1f} ms   Polars group_by {floor * 1e3:8.1f} ms"
          f"   ratio {ours / floor:.2f}")

    report["memory"] = m = peak_extra_memory(big)
    if "error" in m:
        print(m["error"])
    else:
        print(f"{big.height:>10,} rows  peak extra memory {m['peak_extra_bytes'] / 2**20:8.1f} MiB"
              f"   columns read {m['column_bytes_read'] / 2**20:8.1f} MiB   ratio {m['extra_per_byte_read']:.2f}")
    del big

    sizes = [n // scale for n in (1_000_000, 2_000_000, 5_000_000, 10_000_000)]
    scaling = []
    for n in sizes:
        frame = design_frame(n)
        t = median_time(lambda: taylor(frame), opts.runs)
        scaling.append({"rows": n, "seconds": t, "ns_per_row": t / n * 1e9})
        print(f"{n:>10,} rows  taylor_mean {t * 1e3:8.1f} ms   {t / n * 1e9:6.2f} ns/row")
    report["scaling"] = scaling

    if not opts.no_r:
        frame = design_frame(1_000_000 // scale)
        ours = median_time(lambda: taylor(frame), opts.runs)
        r = r_svymean(frame, opts.runs)
        if r is None:
            print("Rscript not found: no comparison with R")
        else:
            got, _ = taylor(frame)
            same = agree([got["est"][0], got["var"][0]], [r["est"], r["var"]])
            report["vs_r"] = {"rows": frame.height, "taylor_mean_s": ours, "r_svymean_s": r["seconds"],
                              "r_over_ours": r["seconds"] / ours, "same_estimate_and_variance": same}
            print(versus_r(f"{frame.height:>10,} rows", "taylor_mean", ours, "R svymean", r["seconds"],
                           f"   estimates agree: {same}"))

    write_report(report, opts.json)


if __name__ == "__main__":
    main()
