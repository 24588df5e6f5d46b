"""taylor_mean_multi, taylor_total_multi and taylor_ratio_multi.

The batched forms must give, row by row, exactly the numbers of the single-variable calls on
the same columns; the rest is their frames, list handling and the order of their checks.
"""

from __future__ import annotations

import polars as pl
import pytest

from conftest import survey_frame
from helpers import DESIGN, TWO_STAGE, bits

KINDS = ("mean", "total", "ratio")

SCHEMA = {"y": pl.String, "est": pl.Float64, "se": pl.Float64, "var": pl.Float64,
          "df": pl.UInt32, "n": pl.UInt32, "deff": pl.Float64}
RATIO_SCHEMA = {"y": pl.String, "x": pl.String} | {k: v for k, v in SCHEMA.items() if k != "y"}


def multi(internal, kind, frame, ys, xs=None, w="w", **kw):
    if kind == "ratio":
        return internal.taylor_ratio_multi(frame, ys, xs if xs is not None else ["x"] * len(ys), w, **kw)
    fn = internal.taylor_mean_multi if kind == "mean" else internal.taylor_total_multi
    return fn(frame, ys, w, **kw)


def single(internal, kind, frame, y, x=None, w="w", **kw):
    if kind == "ratio":
        got, _ = internal.taylor_ratio(frame, y, x, w, **kw)
    else:
        fn = internal.taylor_mean if kind == "mean" else internal.taylor_total
        got, _ = fn(frame, y, w, **kw)
    return got


def _with_holes(frame: pl.DataFrame) -> pl.DataFrame:
    i = pl.int_range(pl.len())
    return frame.with_columns(
        pl.when(i % 11 == 2).then(None).otherwise(pl.col("y")).alias("y_na"),
        pl.when(i % 7 == 5).then(None).otherwise(pl.col("x")).alias("x_na"),
        pl.when(i % 13 == 1).then(None).otherwise(pl.col("w")).alias("w_na"),
    )


CASES = [
    ("strat_psu_fpc", dict(seed=31), DESIGN),
    ("two_stage", dict(seed=32, ssu_per_psu=(1, 3)), TWO_STAGE),
    ("singleton_adjust", dict(seed=33, singleton_strata=2), DESIGN | dict(singleton_method="Adjust")),
    ("rows_as_units", dict(seed=34), {}),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name,frame_args,design", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("deff", [dict(), dict(deff_ref="wr"), dict(deff_pop_total=9000)], ids=["wor", "wr", "N"])
def test_rows_equal_single_calls_bit_for_bit(internal, kind, name, frame_args, design, deff):
    frame = _with_holes(survey_frame(**frame_args))
    ys = ["y", "y_na", "x1", "x", "one"]
    xs = ["x", "x_na", "x_na", "one", "x2"]
    for w in ("w", "w_na"):
        got = multi(internal, kind, frame, ys, xs, w=w, **design, **deff)
        assert dict(got.schema) == (RATIO_SCHEMA if kind == "ratio" else SCHEMA)
        want = pl.concat([single(internal, kind, frame, y, x, w=w, **design, **deff) for y, x in zip(ys, xs)])
        assert bits(got) == bits(want)


@pytest.mark.parametrize("kind", KINDS)
def test_input_order_and_repeated_names(internal, design_frame, kind):
    ys = ["x1", "y", "x1", "x2"]
    xs = ["x", "one", "x2", "x"]
    got = multi(internal, kind, design_frame, ys, xs, **DESIGN)
    assert got["y"].to_list() == ys
    if kind == "ratio":
        assert got["x"].to_list() == xs
    rows = [bits(r) for r in got.rows()]
    assert (rows[0] == rows[2]) == (kind != "ratio")  # the ratio's pairs differ
    assert bits(got.slice(1, 1)) == bits(multi(internal, kind, design_frame, ys[1:2], xs[1:2], **DESIGN))


def test_df_and_n_ignore_a_variables_missing_values(internal):
    frame = _with_holes(survey_frame(seed=35))
    got = internal.taylor_mean_multi(frame, ["y", "y_na"], "w", **DESIGN)
    assert got["n"].to_list() == [frame.height] * 2
    assert got["df"][0] == got["df"][1]
    # a missing weight does take the row out of the df count
    assert got["df"][0] >= internal.taylor_mean_multi(frame, ["y"], "w_na", **DESIGN)["df"][0]


@pytest.mark.parametrize("kind", KINDS)
def test_empty_lists_give_a_frame_without_rows(internal, design_frame, kind):
    got = multi(internal, kind, design_frame, [], [], **DESIGN)
    assert got.height == 0
    assert dict(got.schema) == (RATIO_SCHEMA if kind == "ratio" else SCHEMA)
    # the weight and design columns are still read, the design still built
    with pytest.raises(RuntimeError, match='^not found: "zz" not found$'):
        multi(internal, kind, design_frame, [], [], w="zz")
    with pytest.raises(RuntimeError, match="^design column must be String or integer, got Float64$"):
        multi(internal, kind, design_frame, [], [], strata_col="fpc")


def _error_frame() -> pl.DataFrame:
    return pl.DataFrame({
        "y": [1.0, 2.0, 3.0, 4.0],
        "x": [1.0, 2.0, 0.0, 0.0],
        "w": [1.0, 2.0, 1.0, 1.0],
        "w0": [0.0, 0.0, 0.0, 0.0],
        "yi": pl.Series([1, 2, 3, 4], dtype=pl.Int64),
        "sf": [1.0, 1.0, 2.0, 2.0],
        "s": ["a", "a", "b", "b"],
        "z": [0.0, 0.0, 0.0, 0.0],
    })


NOT_FOUND = 'not found: "zz" not found'
DTYPE_I64 = "invalid series dtype: expected `Float64`, got `i64` for series with name `yi`"
DESIGN_F64 = "design column must be String or integer, got Float64"
DEFF = "unknown deff reference 'WR'; expected 'wor' or 'wr'"
PAIRS = "pair columns must be equal length, got 2 and 3"

# (id, kinds, value columns (ratio: numerators), denominators, keywords, exception, message)
ERRORS = [
    ("missing value column", KINDS, ["y", "zz"], ["x", "x"], {}, RuntimeError, NOT_FOUND),
    ("missing weight before missing value", KINDS, ["qq"], ["x"], dict(weight_col="zz"), RuntimeError, NOT_FOUND),
    ("missing strata", KINDS, ["y"], ["x"], dict(strata_col="zz"), RuntimeError, NOT_FOUND),
    ("missing fpc", KINDS, ["y"], ["x"], dict(fpc_col="zz"), RuntimeError, NOT_FOUND),
    ("integer value column", KINDS, ["y", "yi"], ["x", "x"], {}, RuntimeError, DTYPE_I64),
    ("integer denominator", ("ratio",), ["y", "y"], ["x", "yi"], {}, RuntimeError, DTYPE_I64),
    ("integer weight", KINDS, ["y"], ["x"], dict(weight_col="yi"), RuntimeError, DTYPE_I64),
    ("design before value columns", KINDS, ["zz"], ["zz"], dict(strata_col="sf"), RuntimeError, DESIGN_F64),
    ("numerators before denominators", ("ratio",), ["y", "yi"], ["zz", "x"], {}, RuntimeError, DTYPE_I64),
    ("zero weights", ("mean",), ["y"], ["x"], dict(weight_col="w0"), RuntimeError, "Sum of weights is zero"),
    ("zero weights after a good column", ("mean",), ["y", "y"], ["x", "x"], dict(weight_col="w0"),
     RuntimeError, "Sum of weights is zero"),
    ("zero denominator", ("ratio",), ["y", "y"], ["x", "z"], {}, RuntimeError,
     "Weighted sum of denominator (x) is zero"),
    ("pair lengths", ("ratio",), ["y", "y"], ["x", "x", "x"], {}, RuntimeError, PAIRS),
    ("pair lengths before a missing column", ("ratio",), ["zz", "y"], ["x", "x", "x"], dict(weight_col="zz"),
     RuntimeError, PAIRS),
    ("pair lengths before a design error", ("ratio",), ["y", "y"], ["x", "x", "x"], dict(strata_col="sf"),
     RuntimeError, PAIRS),
    ("deff reference first", KINDS, ["zz"], ["x", "x"], dict(deff_ref="WR"), ValueError, DEFF),
]
ERROR_PARAMS = [pytest.param(kind, ys, xs, kw, exc, msg, id=f"{name}-{kind}")
                for name, kinds, ys, xs, kw, exc, msg in ERRORS for kind in kinds]


@pytest.mark.parametrize("kind,ys,xs,kw,exc,msg", ERROR_PARAMS)
def test_errors_in_order_of_checks(internal, kind, ys, xs, kw, exc, msg):
    kw = dict(kw)
    w = kw.pop("weight_col", "w")
    with pytest.raises(exc) as info:
        multi(internal, kind, _error_frame(), ys, xs, w=w, **kw)
    assert type(info.value) is exc
    assert str(info.value) == msg
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_total_never_fails_on_zero_weights(internal):
    got = internal.taylor_total_multi(_error_frame(), ["y", "x"], "w0")
    assert got["est"].to_list() == [0.0, 0.0]


@pytest.mark.parametrize("fn,args", [
    ("taylor_mean_multi", ("y", "w")),
    ("taylor_total_multi", ("y", "w")),
    ("taylor_ratio_multi", ("y", ["x"], "w")),
    ("taylor_ratio_multi", (["y"], "x", "w")),
])
def test_a_bare_string_is_not_a_list(internal, fn, args):
    with pytest.raises(TypeError) as info:
        getattr(internal, fn)(_error_frame(), *args)
    assert any("while processing" in n for n in getattr(info.value, "__notes__", []))
