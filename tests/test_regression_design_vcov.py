"""Module-level behaviour of design_vcov_rs: the matrix, missing values, the design without
strata or PSUs, the errors and their exception types, and independence from chunking and thread
count. Agreement with R's svytotal is in test_regression_glm_r.py."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from conftest import survey_frame
from helpers import LAYOUTS, assert_same_on_one_and_all_cpus, bits, needs_two_cpus, spins_during, split_frame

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


@LAYOUTS
def test_chunked_frames(internal, layout):
    f = survey_frame(8, n_strata=20)
    designs = [dict(), dict(strata_col="strata"), dict(strata_col="strata", psu_col="psu", fpc_col="fpc")]
    want = [internal.design_vcov_rs(f, COLS, **d) for d in designs]
    with split_frame(f, layout) as split:
        assert bits([internal.design_vcov_rs(split, COLS, **d) for d in designs]) == bits(want)


_THREADS = """
import sys
sys.path.insert(0, {tests!r})
from conftest import survey_frame
from helpers import bits, print_lines
from qel_rs import _internal
f = survey_frame(5, n_strata=800, rows_per_psu=(10, 20))
cols = ["y", "x", "x1", "x2"]
print_lines([repr(bits(_internal.design_vcov_rs(f, cols, **d))) for d in
             (dict(), dict(strata_col="strata"), dict(strata_col="strata", psu_col="psu", fpc_col="fpc"))])
"""


@needs_two_cpus
def test_results_do_not_depend_on_the_thread_count():
    assert_same_on_one_and_all_cpus(_THREADS, 3)


@pytest.mark.slow
def test_computation_releases_the_lock(internal):
    rng = np.random.default_rng(6)
    n = 3_000_000
    f = pl.DataFrame({f"v{j}": rng.normal(size=n) for j in range(8)} |
                     {"s": np.repeat(np.arange(300), n // 300), "p": np.arange(n) // 50})
    during, rate, elapsed = spins_during(lambda: internal.design_vcov_rs(f, [f"v{j}" for j in range(8)], "s"))
    assert during > 0.05 * rate * elapsed, (during, rate, elapsed)
