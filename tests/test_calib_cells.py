"""Calibration cells coded by integers of any width: ID-like or hashed cell codes (Int64 beyond the
Int32 range, UInt64 hashes on both sides of 2^63, Int128) give, bit for bit, the results of the
same cells numbered 0, 1, ... in ascending order, in post-stratification and raking, wherever a
calibration request is read; missing and negative codes stay outside every cell."""

from __future__ import annotations

import polars as pl
import pytest

from conftest import survey_frame
from helpers import bits
from qel_rs import _internal

CELLS = ("ps", "r2")
# three hashes, ascending, two of them at or above 2^63
HASHES = sorted((k + 1) * 0x9E3779B97F4A7C15 % 2**64 for k in range(3))
assert HASHES[0] < 2**63 <= HASHES[1]


def small_cells() -> pl.DataFrame:
    """Cells ps and r2 coded 0..2 (Int64), a missing ps and a negative r2 among them."""
    f = survey_frame(9, n_strata=4, strata_dtype=pl.Int64)
    row = pl.int_range(pl.len())
    return f.with_columns(
        w_cal=pl.col("w") * (1 + 0.1 * pl.col("ps") + 0.05 * pl.col("r2")),
        ps=pl.when(row == 3).then(None).otherwise(pl.col("ps")).cast(pl.Int64),
        r2=pl.when(row == 5).then(-1).otherwise(pl.col("r2")).cast(pl.Int64))


def recoded(f: pl.DataFrame, code_of, dtype) -> pl.DataFrame:
    return f.with_columns(pl.Series(c, [None if k is None else code_of(k) for k in f[c].to_list()], dtype=dtype)
                          for c in CELLS)


WIDE_CELLS = {
    "int64_beyond_int32": (lambda k: 2**40 + k if k >= 0 else -2**40, pl.Int64),
    "uint64_hashes": (lambda k: HASHES[k] if k >= 0 else None, pl.UInt64),
    "int128": (lambda k: 2**100 + k if k >= 0 else -2**100, pl.Int128),
}

POST = dict(calib_kind="poststratification", calib_cells=["ps"], calib_prev_wgt="w")
REQUESTS = {
    "poststratification": POST,
    "poststratification_free_total": dict(POST, calib_pins_total=False),
    "raking": dict(calib_kind="raking", calib_cells=list(CELLS), calib_prev_wgt="w"),
}
DESIGN = dict(strata_col="strata", psu_col="psu")
CALLS = {
    "taylor_mean": lambda f, **kw: _internal.taylor_mean(f, "y", "w_cal", **DESIGN, **kw),
    "taylor_mean_by": lambda f, **kw: _internal.taylor_mean(f, "y", "w_cal", by_col="g", **DESIGN, **kw),
    "ttest_rs": lambda f, **kw: _internal.ttest_rs(f, "y", "w_cal", group_col="r1", **DESIGN, **kw),
    "tabulate_rs": lambda f, **kw: _internal.tabulate_rs(f, "g", "w_cal", colvar_col="r1", **DESIGN, **kw),
    "fit_glm_rs": lambda f, **kw: _internal.fit_glm_rs(
        data=f, y_name="y", x_names=["one", "x1"], weight_name="w_cal", stratum_name="strata", psu_name="psu", **kw),
}


@pytest.mark.parametrize("wide", WIDE_CELLS.values(), ids=WIDE_CELLS)
@pytest.mark.parametrize("request_", REQUESTS.values(), ids=REQUESTS)
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
def test_wide_cell_codes_give_the_results_of_small_ones(call, request_, wide):
    small = small_cells()
    got = call(recoded(small, *wide), **request_)
    want = call(small, **request_)
    assert bits(got) == bits(want)
    assert bits(want) != bits(call(small))  # the calibration changes the result
