"""Design identifiers made by hashing key columns: UInt64 strata, PSU and SSU ids anywhere in their
range (half of all hashes lie at or above 2^63), and Int128 ids anywhere in theirs, give, bit for
bit, the results of the same design numbered 0, 1, ... in order of first appearance, in every
function that reads design columns."""

from __future__ import annotations

import polars as pl
import pytest

from conftest import survey_frame
from helpers import TWO_STAGE, bits
from qel_rs import _internal

DESIGN_COLS = ("strata", "psu", "ssu")


def first_appearance(values: list) -> list:
    codes: dict = {}
    return [None if v is None else codes.setdefault(v, len(codes)) for v in values]


def hashed(f: pl.DataFrame) -> pl.DataFrame:
    """PSUs and SSUs numbered within their strata and PSUs, so equal ids recur across strata."""
    return f.with_columns(pl.when(pl.col(c).is_null()).then(None).otherwise(pl.struct(c).hash(seed=3)).alias(c)
                          for c in DESIGN_COLS)


def top_of_range(f: pl.DataFrame) -> pl.DataFrame:
    """A narrow range of ids just below 2^64."""
    return f.with_columns((pl.lit(2**64 - 1, dtype=pl.UInt64) - pl.col(c).cast(pl.UInt64) * 5).alias(c)
                          for c in DESIGN_COLS)


def int128(id_of):
    """Int128 ids id_of(k) for the small ids k."""
    def make(f: pl.DataFrame) -> pl.DataFrame:
        return f.with_columns(pl.Series(c, [None if k is None else id_of(k) for k in f[c].to_list()], dtype=pl.Int128)
                              for c in DESIGN_COLS)
    return make


INT128_MAX = 2**127 - 1
WIDE_IDS = {
    "hashed": hashed,
    "top_of_range": top_of_range,
    "int128_top": int128(lambda k: INT128_MAX - 5 * k),
    "int128_bottom": int128(lambda k: -INT128_MAX - 1 + 5 * k),
    # an odd multiplier is one-to-one modulo 2^128
    "int128_spread": int128(lambda k: (k + 1) * 0x9E3779B97F4A7C15_F39CC0605CEDC835 % 2**128 - 2**127),
    "int128_partly_within_int64": int128(lambda k: k if k % 2 else 2**63 + k),
}


@pytest.fixture(scope="module", params=list(WIDE_IDS.values()), ids=list(WIDE_IDS))
def frames(request) -> tuple[pl.DataFrame, pl.DataFrame]:
    """(the frame with ids beyond the Int64 range, the same frame with its ids coded 0..K-1 by first
    appearance)."""
    base = survey_frame(5, n_strata=5, ssu_per_psu=(2, 3), strata_dtype=pl.Int64, singleton_strata=1)
    base = base.with_columns(psu=pl.when(pl.int_range(pl.len()) == 7).then(None).otherwise(pl.col("psu")))
    wide = request.param(base)
    for c in DESIGN_COLS:
        assert wide[c].dtype in (pl.UInt64, pl.Int128)
        assert any(v is not None and not -2**63 <= v < 2**63 for v in wide[c].to_list())
    assert wide["psu"].null_count() == 1
    dense = wide.with_columns(pl.Series(c, first_appearance(wide[c].to_list()), dtype=pl.Int64) for c in DESIGN_COLS)
    return wide, dense


UNSTRATIFIED = dict(psu_col="psu", ssu_col="ssu", fpc_col="fpc")
STRATA_ONLY = dict(strata_col="strata", fpc_col="fpc")
DESIGNS = [TWO_STAGE, UNSTRATIFIED, STRATA_ONLY]
GLM = dict(y_name="y", x_names=["one", "x1"], weight_name="w", stratum_name="strata", psu_name="psu",
           fpc_name="fpc")


def each(call, designs=DESIGNS, **fixed):
    return [(call, dict(d, **fixed)) for d in designs]


def fn(name, *args):
    return lambda f, **kw: getattr(_internal, name)(f, *args, **kw)


# (id, [(call, options), ...]): every function that reads design columns, whole-sample and by group
CALLS = [
    ("taylor_mean", each(fn("taylor_mean", "y", "w")) + each(fn("taylor_mean", "y", "w"), by_col="g")),
    ("taylor_total", each(fn("taylor_total", "y", "w")) + each(fn("taylor_total", "y", "w"), by_col="g")),
    ("taylor_ratio", each(fn("taylor_ratio", "y", "x", "w")) + each(fn("taylor_ratio", "y", "x", "w"), by_col="g")),
    ("taylor_prop", each(fn("taylor_prop", "ps", "w")) + each(fn("taylor_prop", "ps", "w"), by_col="g")),
    ("taylor_assoc", each(fn("taylor_assoc", ["y", "x1"], ["x", "y"], "corr", "w"), by_col="g")),
    ("taylor_median", each(fn("taylor_median", "y", "w")) + each(fn("taylor_median", "y", "w"), by_col="g")),
    ("taylor_quantile", each(fn("taylor_quantile", "y", "w", [0.1, 0.5]), by_col="g")),
    ("taylor_multi", each(fn("taylor_mean_multi", ["y", "x"], "w")) + each(fn("taylor_total_multi", ["y", "x"], "w"))
     + each(fn("taylor_ratio_multi", ["y"], ["x"], "w")) + each(fn("taylor_prop_multi", ["ps", "g"], "w"))
     + each(fn("taylor_median_multi", ["y", "x"], "w")) + each(fn("taylor_quantile_multi", ["y"], "w", [0.25]))),
    ("taylor_calibrated", each(fn("taylor_mean", "y", "w"), calib_kind="poststratification", calib_cells=["ps"],
                               calib_prev_wgt="w")),
    ("ttest_rs", each(fn("ttest_rs", "y", "w"), group_col="r1") + each(fn("ttest_rs", "y", "w"), by_col="g")
     + each(fn("ttest_rs", "y", "w"), domain_col="g", domain_val="a")),
    ("ranktest_rs", each(fn("ranktest_rs", "y", "r1", "w")) + each(fn("ranktest_rs", "y", "r2", "w"))
     + each(fn("ranktest_rs", "y", "r1", "w"), by_col="g")),
    ("tabulate_rs", each(fn("tabulate_rs", "g", "w"), colvar_col="ps") + each(fn("tabulate_rs", "ps", "w"))),
    ("fit_glm_rs", [(lambda f, **kw: _internal.fit_glm_rs(data=f, **kw), o) for o in (
        GLM, dict(GLM, stratum_name=None), dict(GLM, psu_name=None), dict(GLM, by_col="g"),
        dict(GLM, where_col="r1"), dict(GLM, y_name="r1", family="binomial", link="logit"))]),
    ("design_vcov_rs", [(fn("design_vcov_rs", ["y", "x"]), o) for o in (
        dict(strata_col="strata", psu_col="psu", fpc_col="fpc"), dict(psu_col="psu"), dict(strata_col="strata"))]),
]


@pytest.mark.parametrize("calls", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_uint64_ids_give_the_results_of_small_ids(frames, calls):
    wide, dense = frames
    for call, options in calls:
        assert bits(call(wide, **options)) == bits(call(dense, **options)), options
