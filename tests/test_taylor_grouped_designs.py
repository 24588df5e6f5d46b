"""Grouped linearization estimates on designs whose variance does not go by PSU totals alone
(calibration sweeps, two stages, rows as units): every group is the domain estimate it would be
on its own, bit for bit, its covariance with another group does not depend on the groups beside
them, and the memory a call holds does not grow with a score vector per group."""

from __future__ import annotations

import json
import textwrap

import numpy as np
import polars as pl
import pytest

from helpers import TESTS_DIR, bits, run_pinned
from qel_rs import _internal

DESIGNS = {
    "two_stage": dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc", fpc_ssu_col="fpc_ssu"),
    "two_stage_unstratified": dict(psu_col="psu", ssu_col="ssu", fpc_col="fpc"),
    "strata_rows_adjust": dict(strata_col="strata", fpc_col="fpc", singleton_method="adjust"),
    "rows": dict(fpc_col="fpc"),
    "psu_only": dict(psu_col="psu"),
}
CALIBRATIONS = {
    "none": {},
    "poststratification": dict(calib_kind="poststratification", calib_cells=["cell"], calib_prev_wgt="w0"),
    "poststratification_free": dict(calib_kind="poststratification", calib_cells=["cell"], calib_prev_wgt="w0",
                                    calib_pins_total=False),
    "raking": dict(calib_kind="raking", calib_cells=["cell", "cell2"], calib_prev_wgt="w0"),
    "calibration": dict(calib_kind="calibration", calib_aux=["a1", "a2"], calib_prev_wgt="w0"),
}
CASES = [(d, c) for d in DESIGNS for c in CALIBRATIONS if c == "none" or d in ("two_stage", "rows")]


def interleaved_frame(n: int = 600, seed: int = 3) -> pl.DataFrame:
    """Groups a..e drawn row by row, so that every PSU and SSU holds rows of several groups, with
    missing values, rows in no group, a stratum of one PSU and one of one row."""
    rng = np.random.default_rng(seed)
    strata = rng.integers(0, 5, n)
    strata[:4], strata[4] = 5, 6
    psu = rng.integers(1, 5, n)
    psu[:4] = 1
    y = rng.normal(20.0, 4.0, n)
    y[rng.random(n) < 0.06] = np.nan
    x = rng.uniform(1.0, 3.0, n)
    x[rng.random(n) < 0.04] = np.nan
    g = rng.choice(np.array(list("abcde")), n).astype(object)
    g[rng.random(n) < 0.05] = None
    cat = rng.choice(np.array(["p", "q", "r"]), n).astype(object)
    cat[rng.random(n) < 0.05] = None
    w = rng.uniform(0.5, 3.0, n)
    return pl.DataFrame({
        "strata": strata, "psu": psu, "ssu": rng.integers(0, 3, n),
        "fpc": (1.0 - rng.uniform(0.05, 0.3, 7))[strata], "fpc_ssu": rng.uniform(0.5, 0.9, n),
        "w": w, "w0": w * rng.uniform(0.8, 1.2, n),
        "y": pl.Series(y).fill_nan(None), "x": pl.Series(x).fill_nan(None),
        "g": pl.Series(list(g), dtype=pl.String), "cat": pl.Series(list(cat), dtype=pl.String),
        "cell": rng.integers(0, 4, n).astype(np.int32), "cell2": rng.integers(0, 3, n).astype(np.int32),
        "a1": rng.uniform(0.0, 1.0, n), "a2": rng.normal(0.0, 1.0, n),
    })


def rows_by_group(frame: pl.DataFrame) -> dict:
    return {r["g"]: r for r in frame.iter_rows(named=True)}


@pytest.mark.parametrize("design,calibration", CASES)
def test_group_total_is_the_total_of_its_domain(design, calibration):
    # A group's total and its variance are those of the whole-sample total of the value kept in
    # the group and 0 elsewhere: the same score vector under the same design and sweep.
    f = interleaved_frame()
    kw = DESIGNS[design] | CALIBRATIONS[calibration]
    grouped, cov = _internal.taylor_total(f, "y", "w", by_col="g", **kw)
    got = rows_by_group(grouped)
    for g in "abcde":
        own = f.with_columns(pl.when(pl.col("g") == g).then(pl.col("y")).otherwise(0.0).alias("y"))
        whole = _internal.taylor_total(own, "y", "w", **kw)[0].row(0, named=True)
        assert bits([got[g]["est"], got[g]["var"]]) == bits([whole["est"], whole["var"]]), g
    order = list(grouped["g"])
    assert bits([cov[i * 5 + i] for i in range(5)]) == bits([got[g]["var"] for g in order])



# Rows that keep a sweep's sums over the rows outside a group from being exact zeros (a weight of
# 0, an auxiliary that is not finite or whose product with the prior weight overflows), rows the
# sweep leaves alone (no cell, an auxiliary that is not finite) and a sweep without a solution.
SWEPT_ROWS = {
    "as drawn": lambda f, m: f,
    "prior weight 0": lambda f, m: f.with_columns(pl.when(m).then(0.0).otherwise(pl.col("w0")).alias("w0")),
    "weight 0": lambda f, m: f.with_columns(pl.when(m).then(0.0).otherwise(pl.col("w")).alias("w")),
    "auxiliary nan": lambda f, m: f.with_columns(pl.when(m).then(float("nan")).otherwise(pl.col("a1")).alias("a1")),
    "auxiliary inf": lambda f, m: f.with_columns(pl.when(m).then(float("inf")).otherwise(pl.col("a2")).alias("a2")),
    "auxiliary overflows": lambda f, m: f.with_columns(pl.when(m).then(1e308).otherwise(pl.col("a2")).alias("a2")),
    "no cell": lambda f, m: f.with_columns(pl.when(m).then(None).otherwise(pl.col("cell")).alias("cell")),
    "collinear": lambda f, m: f.with_columns((2.0 * pl.col("a1")).alias("a2")),
}


@pytest.mark.parametrize("rows", list(SWEPT_ROWS))
@pytest.mark.parametrize("calibration", ["poststratification", "calibration"])
@pytest.mark.parametrize("design", ["two_stage", "psu_strata"])
def test_swept_group_is_its_domain_whatever_the_rows(design, calibration, rows):
    # The groups' swept totals formed side by side give each group's domain total bit for bit, and
    # so does the vector-by-vector sweep taken where the rows do not allow them.
    f = interleaved_frame()
    f = SWEPT_ROWS[rows](f, pl.Series(np.random.default_rng(5).random(f.height) < 0.05))
    design_kw = DESIGNS.get(design, dict(strata_col="strata", psu_col="psu", fpc_col="fpc"))
    kw = design_kw | CALIBRATIONS[calibration]
    got = rows_by_group(_internal.taylor_total(f, "y", "w", by_col="g", **kw)[0])
    for g in "abcde":
        own = f.with_columns(pl.when(pl.col("g") == g).then(pl.col("y")).otherwise(0.0).alias("y"))
        whole = _internal.taylor_total(own, "y", "w", **kw)[0].row(0, named=True)
        assert bits([got[g]["est"], got[g]["var"]]) == bits([whole["est"], whole["var"]]), g


CALLS = {
    "mean": lambda f, kw: _internal.taylor_mean(f, "y", "w", by_col="g", **kw),
    "ratio": lambda f, kw: _internal.taylor_ratio(f, "y", "x", "w", by_col="g", **kw),
    "prop": lambda f, kw: _internal.taylor_prop(f, "cat", "w", by_col="g", **kw),
    "quantile": lambda f, kw: (_internal.taylor_quantile(f, "y", "w", [0.25, 0.5, 1.5], by_col="g", **kw), None),
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("design,calibration", CASES)
def test_groups_do_not_depend_on_the_groups_beside_them(call, design, calibration):
    # Leaving only groups b and d (the others' rows stay in the design, in no group) changes
    # nothing of b and d: their rows, and the covariance of their estimates, bit for bit.
    f = interleaved_frame()
    kw = DESIGNS[design] | CALIBRATIONS[calibration]
    full, full_cov = CALLS[call](f, kw)
    two = f.with_columns(pl.when(pl.col("g").is_in(["b", "d"])).then(pl.col("g")).alias("g"))
    part, part_cov = CALLS[call](two, kw)
    # The groups keep their order of first appearance, so the rows of b and d come in the same
    # order in both frames.
    assert bits(full.filter(pl.col("g").is_in(["b", "d"]))) == bits(part)
    if full_cov is None:
        return
    rows = list(full["g"])
    at = [i for i, g in enumerate(rows) if g in ("b", "d")]
    r, q = len(rows), len(at)
    want = [[full_cov[i * r + j] for j in at] for i in at]
    got = [[part_cov[i * q + j] for j in range(q)] for i in range(q)]
    assert bits(got) == bits(want)


MEMORY_CHILD = textwrap.dedent("""
    import json, sys
    from pathlib import Path
    sys.path.insert(0, {tests!r})
    import numpy as np, polars as pl
    from qel_rs import _internal
    n, k = 200_000, 400
    rng = np.random.default_rng(5)
    w = rng.uniform(1.0, 3.0, n)
    f = pl.DataFrame({{"strata": rng.integers(0, 20, n), "psu": rng.integers(0, 10, n), "ssu": rng.integers(0, 20, n),
                      "fpc": np.full(n, 0.9), "w": w, "w0": w * 1.1, "y": rng.normal(size=n),
                      "cell": rng.integers(0, 5, n).astype(np.int32),
                      "g": np.array([f"g{{i}}" for i in range(k)])[rng.integers(0, k, n)]}})
    design = dict(strata_col="strata", psu_col="psu", fpc_col="fpc")
    calls = {{"two_stage": dict(design, ssu_col="ssu"),
              "poststratified": dict(design, calib_kind="poststratification", calib_cells=["cell"],
                                     calib_prev_wgt="w0")}}

    def status(field):
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

    out = {{}}
    for name, kw in calls.items():
        _internal.taylor_mean(f, "y", "w", by_col="g", **kw)
        before = status("VmRSS")
        Path("/proc/self/clear_refs").write_text("5")
        _internal.taylor_mean(f, "y", "w", by_col="g", **kw)
        out[name] = status("VmHWM") - before
    print(json.dumps(out))
""")


@pytest.mark.skipif(not __import__("os").path.exists("/proc/self/clear_refs"), reason="needs /proc/self/clear_refs")
def test_grouped_memory_does_not_hold_a_vector_per_group():
    # 400 groups over 200,000 rows: a score vector per group would be 640 MB; the PSU and SSU
    # totals of every group, the 400 x 400 covariance and a few vectors at a time stay far below.
    got = json.loads(run_pinned(MEMORY_CHILD, None, timeout=600).strip().splitlines()[-1])
    for name, extra in got.items():
        assert extra < 160 * 2**20, (name, extra)
