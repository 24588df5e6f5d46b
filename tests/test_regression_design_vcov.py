"""Module-level behaviour of design_vcov_rs: the matrix, missing values, the design without
strata or PSUs, the errors and their exception types. Agreement with R's svytotal is in
test_regression_glm_r.py; chunks, thread count and the lock are in test_invariance.py."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from conftest import survey_frame

COLS = ["y", "x", "x1"]


def rows_as_units(z: np.ndarray) -> np.ndarray:
    """n / (n - 1) times the centred cross-product: every row its own PSU in one stratum."""
    n = z.shape[0]
    d = z - z.mean(axis=0)
    return n / (n - 1) * d.T @ d


def test_matrix_and_missing_values(internal):
    f = survey_frame(3)
    f = f.with_columns(yn=pl.when(pl.int_range(pl.len()) % 7 == 0).then(None).otherwise(pl.col("y")))
    got = np.array(internal.design_vcov_rs(f, ["yn", "x", "x1"])).reshape(3, 3)
    z = np.column_stack([f["yn"].fill_null(0.0), f["x"], f["x1"]])
    np.testing.assert_allclose(got, rows_as_units(z), rtol=1e-12)
    assert (got == got.T).all()  # written out in full, each upper entry copied to its mirror
    (one,) = internal.design_vcov_rs(f, ["x"])
    assert one == pytest.approx(rows_as_units(z[:, 1:2])[0, 0], rel=1e-12)
    # a PSU column without strata: PSU totals in one stratum
    t = f.group_by("psu").agg(pl.col(c).sum() for c in COLS).select(COLS).to_numpy()
    np.testing.assert_allclose(np.array(internal.design_vcov_rs(f, COLS, psu_col="psu")).reshape(3, 3),
                               rows_as_units(t), rtol=1e-12)
    # a missing FPC factor counts as 1: the stratum's first row decides
    first_missing = f.with_columns(fpc=pl.when(pl.int_range(pl.len()).over("strata") == 0).then(None)
                                   .otherwise(pl.col("fpc")))
    assert internal.design_vcov_rs(first_missing, COLS, "strata", "psu", "fpc") == \
        internal.design_vcov_rs(f, COLS, "strata", "psu")
    assert internal.design_vcov_rs(f, COLS, "strata", "psu", "fpc") != internal.design_vcov_rs(f, COLS, "strata", "psu")


def test_no_columns_gives_an_empty_list_before_any_lookup(internal):
    f = survey_frame(3)
    assert internal.design_vcov_rs(f, [], strata_col="nope", psu_col="nope") == []
    assert internal.design_vcov_rs(f, ()) == []


def test_errors(internal):
    f = survey_frame(3).with_columns(l=pl.lit([1.0]), s=pl.lit("a"))
    for kw in (dict(value_cols=["y", "nope"]), dict(value_cols=["y"], strata_col="nope"),
               dict(value_cols=["y"], psu_col="nope"), dict(value_cols=["y"], fpc_col="nope")):
        with pytest.raises(ValueError, match='^not found: "nope" not found$'):
            internal.design_vcov_rs(f, **kw)
    with pytest.raises(ValueError, match="cannot cast List"):
        internal.design_vcov_rs(f, ["y", "l"])
    with pytest.raises(RuntimeError, match="^design column must be String or integer, got Float64$"):
        internal.design_vcov_rs(f, ["y"], strata_col="x")
    with pytest.raises(RuntimeError, match="^psu column must be String or integer, got Float64$"):
        internal.design_vcov_rs(f, ["y"], strata_col="s", psu_col="x")
    with pytest.raises(RuntimeError):
        internal.design_vcov_rs(f, ["y"], strata_col="strata", fpc_col="l")
    with pytest.raises(TypeError) as info:
        internal.design_vcov_rs(None, ["y"])
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError):
        internal.design_vcov_rs(f, "y")
