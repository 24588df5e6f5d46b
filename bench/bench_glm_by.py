"""Benchmark of fit_glm_rs by the levels of a grouping column (a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC, an intercept and 5 predictors, and String
by-columns of 10, 100 and 1,000 levels drawn at random for every row (so that every level's rows
are spread over all strata, PSUs and blocks of rows):
1. 1 million rows: the gaussian (identity) and binomial (logit) fits by 10, 100 and 1,000
   levels against the same fit without `by_col` (targets: at most 2x, 2x and 3x); the Poisson
   (log) and negative binomial (log, theta estimated) fits by 100 levels, reported;
2. 100,000, 1 million and 10 million rows: the gaussian fit by 100 levels, time per row (should
   stay flat);
3. the peak extra memory of the by-calls at 1 million rows (resident high-water mark during the
   call minus the resident size before it), against the whole-sample call.

The calls of one comparison are timed in turns, `--runs` rounds after one warm-up each, and the
medians are reported, with each round's by/whole ratio's median. Results are printed and written
as JSON (bench/out/glm_by.json by default).

    .venv/bin/python bench/bench_glm_by.py [--runs 5] [--quick]
"""

from __future__ import annotations

import statistics
import time

import numpy as np
import polars as pl

from _common import options, peak_extra_bytes, write_report
from bench_glm import GLM_DESIGN, X, make_frame
from qel_rs import _internal

LEVELS = (10, 100, 1000)
FITS = {"gaussian": ("yg", "identity"), "binomial": ("yb", "logit"), "poisson": ("yp", "log"),
        "negative_binomial": ("ynb", "log")}


def with_levels(frame: pl.DataFrame, seed: int = 7) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    n = frame.height
    return frame.with_columns(
        pl.Series(f"g{L}", np.array([f"level{i}" for i in range(L)])[rng.integers(0, L, n)]) for L in LEVELS)


def call(frame: pl.DataFrame, family: str, by: int | None):
    y, link = FITS[family]
    kw = {} if by is None else {"by_col": f"g{by}"}
    return lambda: _internal.fit_glm_rs(y, X, "w", family=family, link=link, data=frame, **GLM_DESIGN, **kw)


def timed_in_turns(calls: dict, runs: int) -> dict:
    """Seconds of each call in every round, the calls run in turns after one warm-up each."""
    for fn in calls.values():
        fn()
    times = {name: [] for name in calls}
    for _ in range(runs):
        for name, fn in calls.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return times


def main() -> None:
    opts = options(__doc__, runs=5, json_name="glm_by.json").parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs}

    frame = with_levels(make_frame(1_000_000 // scale))
    rows = f"{frame.height:>10,} rows"
    ratios: dict = {}
    for family, levels in [("gaussian", LEVELS), ("binomial", LEVELS), ("poisson", (100,)),
                           ("negative_binomial", (100,))]:
        calls = {"whole": call(frame, family, None)} | {f"by{L}": call(frame, family, L) for L in levels}
        times = timed_in_turns(calls, opts.runs)
        whole = statistics.median(times["whole"])
        ratios[family] = {"whole_s": whole}
        line = f"{rows}  {family:<18} whole {whole * 1e3:8.1f} ms"
        for L in levels:
            t = times[f"by{L}"]
            ratio = statistics.median(b / a for a, b in zip(times["whole"], t))
            ratios[family][f"by{L}"] = {"s": statistics.median(t), "over_whole": ratio}
            line += f"   by {L:>4}: {statistics.median(t) * 1e3:8.1f} ms ({ratio:5.2f}x)"
        print(line, flush=True)
    report["one_million"] = ratios

    memory = {}
    for by in (None, *LEVELS):
        extra = peak_extra_bytes(call(frame, "gaussian", by))
        memory["whole" if by is None else f"by{by}"] = extra
        if extra is not None:
            print(f"{rows}  peak extra memory, gaussian {'whole' if by is None else f'by {by}':>9}: "
                  f"{extra / 2**20:8.1f} MiB", flush=True)
    report["peak_extra_bytes"] = memory
    del frame

    scaling = {}
    for n in (100_000, 1_000_000, 10_000_000):
        f = with_levels(make_frame(n // scale))
        times = timed_in_turns({"by100": call(f, "gaussian", 100), "whole": call(f, "gaussian", None)},
                               max(1, opts.runs // 2))
        t = statistics.median(times["by100"])
        scaling[f.height] = {"by100_s": t, "whole_s": statistics.median(times["whole"])}
        print(f"{f.height:>10,} rows  gaussian by 100 {t * 1e3:9.1f} ms   {t / f.height * 1e9:6.1f} ns per row   "
              f"(whole {statistics.median(times['whole']) * 1e3:8.1f} ms)", flush=True)
        del f
    report["scaling"] = scaling
    write_report(report, opts.json)


if __name__ == "__main__":
    main()
