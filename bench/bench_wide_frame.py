"""Benchmark of a call on a wide frame (a benchmark, not a test).

taylor_mean with strata and PSUs (50 strata x 20 PSUs) on 100,000 rows, once on the four columns
it reads (y, w, strata, psu) and once on the same four columns followed by 1000 columns it never
reads (500 Float64, 500 String), as survey files hold. Only the columns a call names are taken
over from Polars, so the wide call should cost what the narrow one costs; target: at most 1.2x.

The two calls alternate, so that both see the same machine load; the figures are the medians.
Results are printed and written as JSON (bench/out/wide_frame.json by default).

    .venv/bin/python bench/bench_wide_frame.py [--runs 301] [--quick]
"""

from __future__ import annotations

import statistics
import time

import numpy as np
import polars as pl

from _common import design_columns, options, write_report
from qel_rs import _internal

UNREAD = 1000


def frames(n: int) -> tuple[pl.DataFrame, pl.DataFrame]:
    rng, cols, _ = design_columns(n)
    narrow = pl.DataFrame({"y": rng.normal(50.0, 10.0, size=n), "w": rng.uniform(1.0, 100.0, size=n),
                           "strata": cols["strata"], "psu": cols["psu"]})
    levels = np.array(["north", "south", "east", "west"])
    unread = [pl.Series(f"f{i}", rng.normal(size=n)) for i in range(UNREAD // 2)]
    unread += [pl.Series(f"s{i}", rng.choice(levels, size=n)) for i in range(UNREAD // 2)]
    return narrow, pl.concat([narrow, pl.DataFrame(unread)], how="horizontal_extend")


def call(frame: pl.DataFrame):
    return _internal.taylor_mean(frame, "y", "w", strata_col="strata", psu_col="psu")


def seconds(frame: pl.DataFrame) -> float:
    t0 = time.perf_counter()
    call(frame)
    return time.perf_counter() - t0


def main() -> None:
    opts = options(__doc__, runs=301, json_name="wide_frame.json", quick_help="rows divided by 10").parse_args()
    n = 10_000 if opts.quick else 100_000
    narrow, wide = frames(n)
    assert call(narrow)[0].equals(call(wide)[0])
    narrow_s, wide_s = [], []
    for _ in range(opts.runs):
        narrow_s.append(seconds(narrow))
        wide_s.append(seconds(wide))
    a, b = statistics.median(narrow_s), statistics.median(wide_s)
    report = {"rows": n, "runs": opts.runs, "narrow_columns": narrow.width, "wide_columns": wide.width,
              "narrow_s": a, "wide_s": b, "ratio": b / a}
    print(f"{n:>10,} rows  taylor_mean on {narrow.width} columns {a * 1e3:7.3f} ms   on {wide.width} columns "
          f"{b * 1e3:7.3f} ms   ratio {b / a:.2f} (target at most 1.2)")
    write_report(report, opts.json)


if __name__ == "__main__":
    main()
