"""Quantiles and medians of the linearization family, and the quantile rule at given probabilities.

The interpolation rules, the refusals of weighted_quantile_at (NumPy dtype, dimensions,
contiguity, lengths), the result frames of the four frame functions and how they relate, their
edge cases and error texts.
"""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from helpers import DESIGN, bits

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def at(internal, values, cdf, probs, method=None):
    return internal.weighted_quantile_at(np.asarray(values, dtype=np.float64),
                                         np.asarray(cdf, dtype=np.float64), probs, method)


# ---- the rule ---------------------------------------------------------------------------------

FOUR = ([1.0, 2.0, 3.0, 4.0], [0.25, 0.5, 0.75, 1.0])

RULE_CASES = [
    ("lower", 0.5, 1.0), ("higher", 0.5, 2.0), ("middle", 0.5, 1.5), ("nearest", 0.5, 2.0), ("linear", 0.5, 2.0),
    ("lower", 0.6, 2.0), ("higher", 0.6, 3.0), ("middle", 0.6, 2.5), ("nearest", 0.6, 2.0),
    ("nearest", 0.625, 2.0),  # a tie goes to the lower value
    ("linear", 0.625, 2.5),
    ("higher", 0.0, 1.0), ("linear", 0.0, 1.0), ("lower", 1.0, 4.0), ("middle", 1.0, 4.0),
    ("higher", 1.5, math.nan), ("linear", -0.1, math.nan), ("nearest", math.nan, math.nan),
    (None, 0.5, 2.0), ("NEAREST", 0.7, 3.0), ("LiNeAr", 0.625, 2.5),
    ("median", 0.5, 2.0), (" lower", 0.5, 2.0), ("", 0.5, 2.0),  # unknown names mean higher
]


@pytest.mark.parametrize("method,p,expected", RULE_CASES)
def test_rule_table(internal, method, p, expected):
    (got,) = at(internal, *FOUR, [p], method)
    assert bits(got) == bits(expected)


def test_linear_interpolates_between_steps(internal):
    assert at(internal, *FOUR, [0.6], "linear")[0] == pytest.approx(2.4, abs=1e-12)


def test_single_value_empty_arrays_and_empty_probs(internal):
    assert at(internal, [7.0], [1.0], [7.0, -1.0, math.nan, 0.5]) == [7.0] * 4
    assert bits(at(internal, [], [], [0.5, 0.0])) == bits([math.nan, math.nan])
    assert at(internal, *FOUR, []) == []


@pytest.mark.parametrize("weight", [0.7, 1.0, 0.1, 3.3])
@pytest.mark.parametrize("method,expected", [("higher", 5.0), ("lower", 4.0), ("linear", 5.0)])
def test_median_does_not_depend_on_the_scale_of_the_weights(internal, weight, method, expected):
    frame = pl.DataFrame({"y": [float(v) for v in range(1, 11)], "w": [weight] * 10})
    out = internal.taylor_median(frame, "y", "w", quantile_method=method)
    assert out["est"].to_list() == [expected]
    cdf = np.cumsum(np.full(10, weight)) / (10 * weight)
    assert at(internal, frame["y"].to_numpy(), cdf, [0.5], method) == [expected]


def test_rule_reads_only_its_arrays_on_broken_cdfs(internal):
    values = [1.0, 2.0, 3.0, 4.0]
    for cdf in ([math.nan] * 4, [0.25, 0.5, 0.75, math.inf], [0.25, math.nan, 0.75, 1.0]):
        assert math.isnan(at(internal, values, cdf, [0.5])[0])
    # not sorted, not monotone: the rule applies as passed and returns one of the values
    got = at(internal, [4.0, 1.0, 3.0, 2.0], [0.9, -0.5, 2.0, 1.0], [0.1, 0.5, 0.95], "nearest")
    assert set(got) <= {1.0, 2.0, 3.0, 4.0}


# ---- weighted_quantile_at: refusals -------------------------------------------------------------

def _misaligned(n):
    raw = np.zeros(8 * n + 1, dtype=np.uint8)
    return np.frombuffer(raw.data, dtype=np.float64, count=n, offset=1)


V4 = np.array([1.0, 2.0, 3.0, 4.0])
C4 = np.array([0.25, 0.5, 0.75, 1.0])
LONG = np.arange(8, dtype=np.float64)

# (id, values_sorted, cdf, probs, exception, message or None, note)
REFUSALS = [
    ("float32 values", V4.astype(np.float32), C4, [0.5], TypeError, None, "values_sorted"),
    ("int64 values", V4.astype(np.int64), C4, [0.5], TypeError, None, "values_sorted"),
    ("bool cdf", V4, C4 > 0.3, [0.5], TypeError, None, "cdf"),
    ("big-endian values", V4.astype(">f8"), C4, [0.5], TypeError, None, "values_sorted"),
    ("complex cdf", V4, C4.astype(np.complex128), [0.5], TypeError, None, "cdf"),
    ("datetime values", np.array(["2020-01-01"] * 4, dtype="datetime64[D]"), C4, [0.5], TypeError, None,
     "values_sorted"),
    ("list values", [1.0, 2.0, 3.0, 4.0], C4, [0.5], TypeError, None, "values_sorted"),
    ("None cdf", V4, None, [0.5], TypeError, None, "cdf"),
    ("two-dimensional values", V4.reshape(2, 2), C4, [0.5], TypeError, None, "values_sorted"),
    ("zero-dimensional cdf", V4, np.float64(0.5) * np.ones(()), [0.5], TypeError, None, "cdf"),
    ("column vector cdf", V4, C4.reshape(4, 1), [0.5], TypeError, None, "cdf"),
    ("strided values", LONG[::2], C4, [0.5], TypeError, NOT_CONTIGUOUS, None),
    ("reversed values", V4[::-1], C4, [0.5], TypeError, NOT_CONTIGUOUS, None),
    ("strided cdf", V4, (LONG / 8)[::2], [0.5], TypeError, NOT_CONTIGUOUS, None),
    ("misaligned cdf", V4, _misaligned(4), [0.5], TypeError, NOT_CONTIGUOUS, None),
    ("3 and 4 entries", V4[:3], C4, [0.5], ValueError, "values_sorted has 3 entries but cdf has 4", None),
    ("0 and 1 entries", V4[:0], C4[:1], [0.5], ValueError, "values_sorted has 0 entries but cdf has 1", None),
    # order of checks: every conversion, then contiguity of values, of cdf, then the lengths
    ("probs converted before contiguity", LONG[::2], C4, "0.5", TypeError, None, "probs"),
    ("values contiguity before cdf", LONG[::2], _misaligned(4), [0.5], TypeError, NOT_CONTIGUOUS, None),
    ("contiguity before lengths", LONG[::2][:3], C4, [0.5], TypeError, NOT_CONTIGUOUS, None),
    ("dtype before lengths", V4[:3].astype(np.float32), C4, [0.5], TypeError, None, "values_sorted"),
    ("method must be a str", V4, C4, [0.5], TypeError, None, "quantile_method"),
]


@pytest.mark.parametrize("values,cdf,probs,exc,msg,note",
                         [pytest.param(*c[1:], id=c[0]) for c in REFUSALS])
def test_weighted_quantile_at_refusals(internal, values, cdf, probs, exc, msg, note):
    method = 5 if note == "quantile_method" else None
    with pytest.raises(exc) as info:
        internal.weighted_quantile_at(values, cdf, probs, method)
    assert type(info.value) is exc
    if msg is not None:
        assert str(info.value) == msg
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


class _Sub(np.ndarray):
    pass


@pytest.mark.parametrize("values,cdf", [
    pytest.param(V4.copy(), C4.copy(), id="plain"),
    pytest.param(np.asfortranarray(V4), C4, id="fortran"),
    pytest.param(V4.view(_Sub), C4.view(_Sub), id="subclass"),
    pytest.param(np.lib.stride_tricks.as_strided(V4, (4,), (8,), writeable=False), C4, id="read-only"),
    pytest.param(V4.astype("<f8"), C4.astype("=f8"), id="explicit-native-order"),
    pytest.param(np.arange(8.0).reshape(2, 4)[1] - 3.0, C4, id="row-of-a-matrix"),
])
def test_weighted_quantile_at_accepts_contiguous_float64(internal, values, cdf):
    assert internal.weighted_quantile_at(values, cdf, [0.5, 1.0]) == [float(values[1]), float(values[3])]


def test_empty_strided_and_misaligned_views_pass(internal):
    empty = LONG[:0:2]
    assert bits(internal.weighted_quantile_at(empty, _misaligned(0), [0.5])) == bits([math.nan])
    assert internal.weighted_quantile_at(LONG[::2][:1], np.ones(1), [0.3]) == [0.0]  # one element: any stride


# ---- result frames ------------------------------------------------------------------------------

QUANTILE_SCHEMA = {"y": pl.String, "prob": pl.Float64, "est": pl.Float64, "se": pl.Float64,
                   "var": pl.Float64, "df": pl.UInt32, "n": pl.UInt32}
MEDIAN_SCHEMA = {k: v for k, v in QUANTILE_SCHEMA.items() if k != "prob"}


def test_frames_and_their_columns(internal, design_frame):
    f = design_frame
    probs = [0.5, 0.1, 0.9]
    assert dict(internal.taylor_quantile(f, "y", "w", probs, **DESIGN).schema) == QUANTILE_SCHEMA
    assert dict(internal.taylor_quantile(f, "y", "w", probs, by_col="g", **DESIGN).schema) == \
        {"g": pl.String} | QUANTILE_SCHEMA
    assert dict(internal.taylor_median(f, "y", "w", **DESIGN).schema) == MEDIAN_SCHEMA
    assert dict(internal.taylor_median(f, "y", "w", by_col="g", **DESIGN).schema) == {"g": pl.String} | MEDIAN_SCHEMA
    assert dict(internal.taylor_quantile_multi(f, ["y", "x"], "w", probs, **DESIGN).schema) == QUANTILE_SCHEMA
    assert dict(internal.taylor_median_multi(f, ["y", "x"], "w", **DESIGN).schema) == MEDIAN_SCHEMA


@pytest.mark.parametrize("method", ["higher", "linear", "nearest"])
def test_medians_are_the_quantile_frames_at_one_half(internal, design_frame, method):
    f = design_frame
    for by in (None, "g"):
        q = internal.taylor_quantile(f, "y", "w", [0.5], by_col=by, quantile_method=method, **DESIGN)
        m = internal.taylor_median(f, "y", "w", by_col=by, quantile_method=method, **DESIGN)
        assert bits(m) == bits(q.drop("prob"))
    q = internal.taylor_quantile_multi(f, ["y", "x", "x1"], "w", [0.5], quantile_method=method, **DESIGN)
    m = internal.taylor_median_multi(f, ["y", "x", "x1"], "w", quantile_method=method, **DESIGN)
    assert bits(m) == bits(q.drop("prob"))


def test_multi_rows_equal_single_calls(internal, design_frame):
    f = design_frame.with_columns(pl.when(pl.col("x1") > 8).then(None).otherwise(pl.col("x1")).alias("x1"))
    probs = [0.9, 0.25, 0.25, 1.5, 0.0]
    cols = ["y", "x1", "x"]
    multi = internal.taylor_quantile_multi(f, cols, "w", probs, quantile_method="linear", **DESIGN)
    assert multi.height == len(cols) * len(probs)
    singles = pl.concat([internal.taylor_quantile(f, c, "w", probs, quantile_method="linear", **DESIGN)
                         for c in cols])
    assert bits(multi) == bits(singles)
    assert multi["y"].to_list() == [c for c in cols for _ in probs]
    assert multi["prob"].to_list() == probs * len(cols)
    assert multi["df"].n_unique() == 1


def test_groups_in_order_of_appearance_with_their_own_rows(internal, design_frame):
    f = design_frame.with_columns(
        pl.when(pl.int_range(pl.len()) % 9 == 4).then(None).otherwise(pl.col("g")).alias("g"),
        pl.when(pl.int_range(pl.len()) % 7 == 2).then(None).otherwise(pl.col("y")).alias("y"))
    probs = [0.5, 0.2]
    out = internal.taylor_quantile(f, "y", "w", probs, by_col="g", **DESIGN)
    labels = [g for g in f["g"].unique(maintain_order=True).to_list() if g is not None]
    assert out["g"].to_list() == [g for g in labels for _ in probs]
    assert out["prob"].to_list() == probs * len(labels)
    for g in labels:
        rows = out.filter(pl.col("g") == g)
        dom = f.filter(pl.col("g") == g)
        assert rows["n"].to_list() == [dom.height] * len(probs)  # nulls in y counted
        # the estimate is the rule on the domain's own pairs
        pairs = dom.filter(pl.col("y").is_not_null()).sort("y", maintain_order=True)
        cdf = np.cumsum(pairs["w"].to_numpy()) / pairs["w"].sum()
        assert rows["est"].to_list() == at(internal, pairs["y"].to_numpy(), cdf, probs)


def test_whole_sample_n_counts_rows_with_missing_values(internal, design_frame):
    f = design_frame.with_columns(
        pl.when(pl.int_range(pl.len()) < 5).then(None).otherwise(pl.col("y")).alias("y"),
        pl.when(pl.int_range(pl.len()) == 7).then(None).otherwise(pl.col("w")).alias("w"))
    assert internal.taylor_quantile(f, "y", "w", [0.5], **DESIGN)["n"].to_list() == [f.height]
    assert internal.taylor_median_multi(f, ["y", "x"], "w", **DESIGN)["n"].to_list() == [f.height] * 2


def test_probabilities_as_passed(internal, design_frame):
    f = design_frame
    empty = internal.taylor_quantile(f, "y", "w", [], **DESIGN)
    assert dict(empty.schema) == QUANTILE_SCHEMA and empty.height == 0
    assert internal.taylor_quantile(f, "y", "w", [], by_col="g", **DESIGN).columns[0] == "g"
    out = internal.taylor_quantile(f, "y", "w", [0.9, 0.1, 0.9, 1.5, math.nan], **DESIGN)
    assert out["prob"].to_list()[:4] == [0.9, 0.1, 0.9, 1.5]
    assert bits(out.row(0)) == bits(out.row(2))
    for row in (3, 4):
        assert all(math.isnan(out[c][row]) for c in ("est", "se", "var"))
    assert out["df"].n_unique() == 1
    # one usable pair: its value at every probability
    one = f.with_columns(pl.when(pl.int_range(pl.len()) == 3).then(pl.col("y")).otherwise(None).alias("y"))
    got = internal.taylor_quantile(one, "y", "w", [1.5, 0.5, -2.0], **DESIGN)
    assert got["est"].to_list() == [f["y"][3]] * 3


def test_no_usable_pair_gives_nan_with_df_and_n(internal, design_frame):
    f = design_frame.with_columns(pl.lit(None, dtype=pl.Float64).alias("y"))
    zero = design_frame.with_columns((pl.col("w") * 0).alias("w0"))
    for frame, w in ((f, "w"), (zero, "w0")):
        out = internal.taylor_quantile(frame, "y", w, [0.5, 0.1], **DESIGN)
        assert all(math.isnan(v) for c in ("est", "se", "var") for v in out[c])
        assert out["n"].to_list() == [frame.height] * 2


def test_by_column_without_present_values(internal, design_frame):
    f = design_frame.with_columns(pl.lit(None, dtype=pl.String).alias("g"))
    out = internal.taylor_quantile(f, "y", "w", [0.5], by_col="g", **DESIGN)
    assert out.height == 0 and out.columns[0] == "g"
    assert internal.taylor_median(f, "y", "w", by_col="g", **DESIGN).columns == ["g"] + list(MEDIAN_SCHEMA)


def test_empty_value_cols_still_build_the_design(internal, design_frame):
    out = internal.taylor_quantile_multi(design_frame, [], "w", [0.5], **DESIGN)
    assert dict(out.schema) == QUANTILE_SCHEMA and out.height == 0
    with pytest.raises(RuntimeError, match="design column must be String or integer, got Float64"):
        internal.taylor_quantile_multi(design_frame, [], "w", [0.5], strata_col="x")


def test_nan_values_sort_last(internal):
    frame = pl.DataFrame({"y": [math.nan, 3.0, 1.0, math.nan, 2.0], "w": [1.0] * 5})
    out = internal.taylor_quantile(frame, "y", "w", [0.2, 0.6, 0.7, 1.0])
    assert bits(out["est"].to_list()) == bits([1.0, 3.0, math.nan, math.nan])


# ---- errors -------------------------------------------------------------------------------------

def _error_frame() -> pl.DataFrame:
    return pl.DataFrame({
        "y": [1.0, 2.0, 3.0, 4.0], "w": [1.0, 2.0, 1.0, 1.0],
        "yi": pl.Series([1, 2, 3, 4], dtype=pl.Int64), "sf": [1.0, 1.0, 2.0, 2.0],
        "si": pl.Series([1, 1, 2, 2], dtype=pl.Int32), "ps": ["a", "b", "a", "b"],
        "g": ["a", "a", "b", "b"], "gi": pl.Series([1, 1, 2, 2], dtype=pl.Int64),
        "est": ["a", "b", "a", "b"],
    })


NOT_FOUND = 'not found: "zz" not found'
DTYPE_I64 = "invalid series dtype: expected `Float64`, got `i64` for series with name `yi`"
DESIGN_F64 = "design column must be String or integer, got Float64"
STRING_STRATA = "invalid series dtype: expected `String`, got `i32` for series with name `si`"
BY_INT = "invalid series dtype: expected `String`, got `i64` for series with name `gi`"

# (id, single or multi, arguments, message). y/w override the columns.
ERROR_CASES = [
    ("missing value", "both", dict(y="zz"), NOT_FOUND),
    ("missing weight", "both", dict(w="zz"), NOT_FOUND),
    ("Int64 value", "both", dict(y="yi"), DTYPE_I64),
    ("Int64 weight", "both", dict(w="yi"), DTYPE_I64),
    ("missing strata", "both", dict(strata_col="zz"), NOT_FOUND),
    ("missing ssu", "both", dict(ssu_col="zz"), NOT_FOUND),
    ("Int64 fpc", "both", dict(fpc_col="yi"), DTYPE_I64),
    ("Int64 fpc_ssu", "both", dict(fpc_ssu_col="yi"), DTYPE_I64),
    ("Float64 strata", "both", dict(strata_col="sf"), DESIGN_F64),
    ("String psu, Int32 strata", "both", dict(strata_col="si", psu_col="ps"), STRING_STRATA),
    ("value read before weight", "single", dict(y="zz", w="yi"), NOT_FOUND),
    ("weight read before value", "multi", dict(y="zz", w="yi"), DTYPE_I64),
    ("design before value", "multi", dict(y="yi", strata_col="sf"), DESIGN_F64),
    ("value before by column", "single", dict(y="yi", by_col="zz"), DTYPE_I64),
    ("design before by column", "single", dict(strata_col="sf", by_col="zz"), DESIGN_F64),
    ("missing by column", "single", dict(by_col="zz"), NOT_FOUND),
    ("integer by column", "single", dict(by_col="gi"), BY_INT),
    ("by column named like a result", "single", dict(by_col="est"),
     "duplicate: column with name 'est' has more than one occurrence"),
]


def _call_with(internal, form, args):
    kw = dict(args)
    y, w = kw.pop("y", "y"), kw.pop("w", "w")
    f = _error_frame()
    return {
        "quantile": lambda: internal.taylor_quantile(f, y, w, [0.5], **kw),
        "median": lambda: internal.taylor_median(f, y, w, **kw),
        "quantile_multi": lambda: internal.taylor_quantile_multi(f, ["y", y], w, [0.5], **kw),
        "median_multi": lambda: internal.taylor_median_multi(f, ["y", y], w, **kw),
    }[form]()


ERROR_PARAMS = [pytest.param(form, args, msg, id=f"{name}-{form}")
                for name, which, args, msg in ERROR_CASES
                for form in ("quantile", "median", "quantile_multi", "median_multi")
                if which == "both" or (which == "multi") == form.endswith("multi")]


@pytest.mark.parametrize("form,args,msg", ERROR_PARAMS)
def test_errors(internal, form, args, msg):
    with pytest.raises(RuntimeError) as info:
        _call_with(internal, form, args)
    assert type(info.value) is RuntimeError
    assert str(info.value) == msg
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_argument_conversion(internal):
    f = _error_frame()
    with pytest.raises(TypeError) as info:
        internal.taylor_quantile(f, "y", "w", "0.5")
    assert info.value.__notes__ == ["while processing 'probs'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'probs'"):
        internal.taylor_quantile(f, "y", "w")
    with pytest.raises(TypeError, match="unexpected keyword argument 'probs'"):
        internal.taylor_median(f, "y", "w", probs=[0.5])
    with pytest.raises(TypeError) as info:
        internal.taylor_median_multi(f, "y", "w")
    assert info.value.__notes__ == ["while processing 'value_cols'"]
    assert internal.taylor_quantile(f, "y", "w", (np.float64(0.5), 1)).height == 2
