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
    return _internal.taylor_mean(frame, "y", "w", **DESIGN)


def polars_psu_totals(frame: pl.DataFrame):
    return frame.group_by(["strata", "psu"]).agg((pl.col("w") * pl.col("y")).sum().alias("wy"), pl.col("w").sum())


# ---- memory -------------------------------------------------------------------------------------


def _status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def peak_extra_memory(frame: pl.DataFrame) -> dict:
    """Resident high-water mark during one call minus the resident size before it (Linux)."""
    taylor(frame)  # worker threads and their stacks exist before the measurement
    before = _status_kib("VmRSS")
    try:
        Path("/proc/self/clear_refs").write_text("5")  # reset VmHWM to the current RSS
    except OSError:
        return {"rows": frame.height, "error": "cannot reset the high-water mark (/proc/self/clear_refs)"}
    taylor(frame)
    peak = _status_kib("VmHWM")
    read = sum(frame[c].estimated_size() for c in ("y", "w", "strata", "psu", "fpc"))
    extra = (peak - before) * 1024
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
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        frame.write_csv(Path(tmp) / "data.csv", float_precision=None)
        (Path(tmp) / "b.R").write_text(R_SCRIPT.replace("RUNS", str(runs)))
        proc = subprocess.run([rscript, "--vanilla", "b.R"], cwd=tmp, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    seconds, est, var = (float(v) for v in proc.stdout.split())
    return {"seconds": seconds, "est": est, "var": var}


# ---- main ---------------------------------------------------------------------------------------


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--no-r", action="store_true", help="skip the comparison with R")
    ap.add_argument("--quick", action="store_true", help="sizes divided by 10")
    ap.add_argument("--json", type=Path, default=Path(__file__).parent / "out" / "taylor_mean.json")
    opts = ap.parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs}

    big = make_frame(10_000_000 // scale)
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
        frame = make_frame(n)
        t = median_time(lambda: taylor(frame), opts.runs)
        scaling.append({"rows": n, "seconds": t, "ns_per_row": t / n * 1e9})
        print(f"{n:>10,} rows  taylor_mean {t * 1e3:8.1f} ms   {t / n * 1e9:6.2f} ns/row")
    report["scaling"] = scaling

    if not opts.no_r:
        frame = make_frame(1_000_000 // scale)
        ours = median_time(lambda: taylor(frame), opts.runs)
        r = r_svymean(frame, opts.runs)
        if r is None:
            print("Rscript not found: no comparison with R")
        else:
            got, _ = taylor(frame)
            agree = (abs(got["est"][0] - r["est"]) <= 1e-10 * abs(r["est"])
                     and abs(got["var"][0] - r["var"]) <= 1e-10 * abs(r["var"]))
            report["vs_r"] = {"rows": frame.height, "taylor_mean_s": ours, "r_svymean_s": r["seconds"],
                              "r_over_ours": r["seconds"] / ours, "same_estimate_and_variance": agree}
            print(f"{frame.height:>10,} rows  taylor_mean {ours * 1e3:8.1f} ms   R svymean {r['seconds'] * 1e3:8.1f} ms"
                  f"   R is {r['seconds'] / ours:.1f}x slower   estimates agree: {agree}")

    opts.json.parent.mkdir(parents=True, exist_ok=True)
    opts.json.write_text(json.dumps(report, indent=2))
    print(f"written {opts.json}")


if __name__ == "__main__":
    main()
