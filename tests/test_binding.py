"""The binding layer: argument matching (over every registered function), conversions with
their notes, exception mapping and the Polars bridge."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import threading

import numpy as np
import polars as pl
import pytest
from polars.testing import assert_frame_equal

from helpers import bits
from qel_rs import _internal

FUNCTIONS = ["taylor_mean", "taylor_total", "taylor_ratio"]


def oracle(name: str):
    """A Python function with the same name and signature as the module function."""
    fn = getattr(_internal, name)
    namespace: dict = {}
    exec(f"def {name}{fn.__text_signature__}:\n    return None\n", namespace)
    return namespace[name]


def call_error(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return type(e), str(e)
    return None


@pytest.fixture(scope="module")
def small() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "y": [1.0, 2.0, 4.0, 8.0, None, 3.0],
            "x": [2.0, 1.0, 1.0, 4.0, 2.0, 2.0],
            "w": [1.0, 2.0, 1.5, 0.5, 1.0, 3.0],
            "g": ["a", "b", "a", "b", "a", None],
            "cell": pl.Series([0, 1, 0, 1, 0, 1], dtype=pl.Int32),
            "w0": [1.0, 1.5, 1.5, 0.5, 1.0, 2.0],
        }
    )


def same(a: pl.DataFrame, b: pl.DataFrame) -> None:
    assert_frame_equal(a, b, check_exact=True)


# ---- argument matching ------------------------------------------------------------------------

NAMES = list(_internal.__all__)


def parameters(name: str) -> tuple[list[str], int, dict[str, str]]:
    """(parameter names in order, how many are required, the default texts) from the text
    signature."""
    params = [p.strip() for p in getattr(_internal, name).__text_signature__.strip("()").split(",")]
    defaults = dict(p.split("=", 1) for p in params if "=" in p)
    return [p.split("=")[0] for p in params], sum("=" not in p for p in params), defaults


def shapes(name: str) -> dict:
    """Call shapes as (positional arguments, keyword arguments): "D" stands for a frame, ints for
    filler values. Most are refused by a Python function of the same signature, the rest accepted
    (the conversions then judge the values)."""
    params, required, _ = parameters(name)
    n = len(params)
    first, second, last_required = params[0], params[min(1, n - 1)], params[required - 1]
    fill = tuple(range(required - 1))
    return {
        "nothing": ((), {}),
        "first-only": (("D",), {}),
        "one-short": (("D", *fill[1:]), {}),
        "kw-without-first": ((), {second: 1}),
        "kw-partial": ((), {second: 1, last_required: 1}),
        "none-counts-as-given": ((None,), {}),
        "kw-none-counts-as-given": ((), {first: None, last_required: None}),
        "all-positional": (tuple(range(n)), {}),
        "one-too-many": (tuple(range(n + 1)), {}),
        "far-too-many": (tuple(range(2 * n)), {}),
        "unexpected": (("D", *fill), {"k": 1}),
        "repeated-first": (("D", *fill), {first: 1}),
        "repeated-none": (("D", *fill), {last_required: None}),
        "repeated-after-none": ((None,) * (required + 1), {second: 1}),
        "first-unexpected-wins": (("D",), {"k1": 1, "k2": 2}),
        "repeated-before-unexpected": (("D",), {first: 1, "k": 2}),
        "unexpected-before-repeated": (("D",), {"k": 2, first: 1}),
        "unexpected-before-too-many": (tuple(range(n + 1)), {"k": 1}),
        "repeated-before-too-many": (tuple(range(n + 1)), {first: 1}),
        "unexpected-before-missing": (("D",), {"k": 1}),
        "case-matters": (("D",), {second.capitalize(): 1}),
        "surrogate-keyword": (("D",), {"\udc80": 1}),
        "non-ascii-keyword": (("D",), {"vålue_col": 1}),
        "keywords-only-reversed": ((), {p: 1 for p in reversed(params)}),
    }


@pytest.mark.parametrize("name,shape", [(n, s) for n in NAMES for s in shapes(n)])
def test_matcher_words_errors_as_python(name, shape, small):
    args, kwargs = shapes(name)[shape]
    args = tuple(small if a == "D" else a for a in args)
    expected = call_error(oracle(name), args, kwargs)
    if expected is not None:
        assert call_error(getattr(_internal, name), args, kwargs) == expected
        return
    # Accepted by the matcher as by Python: any TypeError now comes from a conversion.
    try:
        getattr(_internal, name)(*args, **kwargs)
    except TypeError as e:
        assert getattr(e, "__notes__", [""])[0].startswith("while processing")
    except (RuntimeError, ValueError):
        pass


# Valid arguments, by parameter name, for the frame `small`: every required one, and optional
# ones that change the results.
VALID = {
    "value_col": "y", "numerator_col": "y", "denominator_col": "x", "weight_col": "w", "value_cols": ["y", "x"],
    "numerator_cols": ["y"], "denominator_cols": ["x"], "y_cols": ["y"], "x_cols": ["x"], "kind": "corr",
    "rep_weight_cols": ["w0", "x"], "rep_coefs": [0.5, 0.25], "probs": [0.3, 0.7],
    "values_sorted": np.array([1.0, 2.0, 4.0]), "cdf": np.array([0.25, 0.5, 1.0]),
    "y_name": "x", "x_names": ["w0"], "weight_name": "w",
    "y_col": "y", "group_col": "cell", "rowvar_col": "g", "colvar_col": "cell",
    # the selection and the replicate weights: six units in two strata of two PSUs
    "wgt": np.array([1.5, 2.0, 1.25, 3.0, 1.0, 2.5]), "stratum": np.array([1, 1, 1, 2, 2, 2]),
    "psu": np.array([1, 2, 2, 1, 2, 1]), "n_reps": 4, "n_strata": 3, "frame": np.arange(10, 16),
    "mos": np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
}
OPTIONS = {"by_col": "g", "deff_ref": "wr", "center": "full_sample", "degrees_of_freedom": 7,
           "quantile_method": "linear", "domain_mask_col": "x", "strata_col": "cell",
           "family": "poisson", "link": "log", "tol": 1e-10, "max_iter": 50, "paired": True, "seed": 5,
           "fay_coef": 0.3, "order": np.array([6, 5, 4, 3, 2, 1]), "n_scalar": 2, "wr": True, "method": "brewer",
           "certainty_threshold": 0.9}
CATEGORIES = {"value_col": "cell"}  # the proportions read categories
# The tests' options where the common ones do not fit the small frame: its by-levels hold one
# group each, which a two-group or k-group test refuses.
TEST_OPTIONS = {"ttest_rs": {"by_col": None, "null_value": 1.5},
                "ranktest_rs": {"by_col": None, "score_method": "median"}}
# Optional arguments given in every call of the functions whose results are not reproducible
# without them: the bootstraps seed from the clock by default.
ALWAYS = {"create_bootstrap_wgts": {"seed": 5}, "create_poisson_bootstrap_wgts": {"seed": 5}}

# The weight adjustments take NumPy arrays whose shapes must agree: (required, options) per function.
_W = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 9.0]])
_I = lambda *v: np.array(v, dtype=np.int64)  # noqa: E731
_CALIB = {"wgt": _W, "x_matrix": np.ones((4, 1)), "totals": np.array([20.0])}
_CALIB_OPTIONS = {"scale": np.array([1.0, 2.0, 1.0, 2.0]), "additive": True}
_TRIM_OPTIONS = {"upper": 4.0, "lower": 2.0, "redistribute": False, "max_iter": 3, "tol": 0.5}
ARRAY_FUNCTIONS = {
    "rake": ({"wgt": _W, "margin_indices": [_I(0, 1, 0, 1), _I(0, 0, 1, 1)],
              "margin_targets": [np.array([10.0, 20.0]), np.array([12.0, 18.0])]},
             {"ll_bound": 0.01, "up_bound": 100.0, "tol": 1e-3, "max_iter": 1}),
    "adjust_nr": ({"wgts": _W, "adj_class": _I(0, 0, 0, 0), "resp_status": _I(0, 1, 2, 3)},
                  {"unknown_to_inelig": False}),
    "normalize": ({"wgt": _W}, {"by_arr": _I(0, 0, 1, 1), "control": np.array([5.0, 6.0])}),
    "poststratify": ({"wgt": _W, "by_arr": _I(0, 0, 1, 1), "control": np.array([5.0, 6.0])}, {}),
    "calibrate": (_CALIB, _CALIB_OPTIONS),
    "calibrate_parallel": (_CALIB, {"scale": _CALIB_OPTIONS["scale"]}),
    "calibrate_by_domain": ({"wgt": _W, "x_matrix": np.ones((4, 1)), "domain": _I(0, 0, 1, 1),
                             "controls_dict": {0: [5.0]}}, _CALIB_OPTIONS),
    "trim_weights": ({"weights": _W[:, 0]}, _TRIM_OPTIONS),
    "trim_weights_matrix": ({"weights": _W}, _TRIM_OPTIONS),
}


def outcome(fn, *args, **kwargs):
    try:
        return bits(fn(*args, **kwargs))
    except (RuntimeError, ValueError) as e:
        return type(e), str(e)


def arguments(name: str, small: pl.DataFrame, options: bool) -> dict:
    params, required, _ = parameters(name)
    if name in ARRAY_FUNCTIONS:
        values = {**ARRAY_FUNCTIONS[name][0], **(ARRAY_FUNCTIONS[name][1] if options else {})}
        return {p: values[p] for p in params if p in values}
    always = ALWAYS.get(name, {})
    values = {"data": small, **VALID, **(CATEGORIES if "_prop" in name else {}), **(OPTIONS if options else {}),
              **(TEST_OPTIONS.get(name, {}) if options else {}), **always}
    return {p: values[p] for p in params
            if p in values and values[p] is not None and (options or params.index(p) < required or p in always)}


@pytest.mark.parametrize("name", NAMES)
def test_keyword_and_positional_calls_agree(name, small):
    fn = getattr(_internal, name)
    params, required, _ = parameters(name)
    values = arguments(name, small, options=True)
    last = max(params.index(p) for p in values)
    by_position = outcome(fn, *[values.get(p) for p in params[: last + 1]])
    assert not (isinstance(by_position, tuple) and isinstance(by_position[0], type)), by_position  # it computes
    plain = arguments(name, small, options=False)
    if plain.keys() != values.keys():  # the options count
        assert by_position != outcome(fn, **plain)
    assert outcome(fn, **dict(reversed(list(values.items())))) == by_position
    first, *rest = list(values.items())
    assert outcome(fn, first[1], **dict(rest)) == by_position


@pytest.mark.parametrize("name", NAMES)
def test_none_means_absent_where_the_default_is_none(name, small):
    fn = getattr(_internal, name)
    _, _, defaults = parameters(name)
    given = arguments(name, small, options=False)
    nones = {p: None for p, d in defaults.items() if d == "None" and p not in given}
    assert outcome(fn, **given, **nones) == outcome(fn, **given)


@pytest.mark.parametrize("name,param", [(n, p) for n in NAMES for p, d in parameters(n)[2].items() if d != "None"])
def test_explicit_none_refused_where_the_default_is_not_none(name, param, small):
    with pytest.raises(TypeError) as info:
        getattr(_internal, name)(**arguments(name, small, options=False), **{param: None})
    assert info.value.__notes__ == [f"while processing '{param}'"]


# ---- conversions ------------------------------------------------------------------------------


class Floaty:
    def __float__(self) -> float:
        return 1000.0


class Boom:
    """A sequence whose items cannot be read."""

    def __len__(self) -> int:
        return 1

    def __getitem__(self, i):
        raise KeyError("boom")


REFUSALS = [
    pytest.param({"data": {"y": [1.0]}}, TypeError, "data", id="data-dict"),
    pytest.param({"data": None}, TypeError, "data", id="data-none"),
    pytest.param({"data": pl.Series("y", [1.0])}, TypeError, "data", id="data-series"),
    pytest.param({"data": pl.DataFrame({"y": [1.0]}).lazy()}, TypeError, "data", id="data-lazy"),
    pytest.param({"value_col": 1}, TypeError, "value_col", id="text-int"),
    pytest.param({"value_col": None}, TypeError, "value_col", id="required-text-none"),
    pytest.param({"value_col": b"y"}, TypeError, "value_col", id="text-bytes"),
    pytest.param({"value_col": "\udc80"}, UnicodeEncodeError, "value_col", id="text-surrogate"),
    pytest.param({"weight_col": ["w"]}, TypeError, "weight_col", id="text-list"),
    pytest.param({"strata_col": 1}, TypeError, "strata_col", id="opt-text-int"),
    pytest.param({"by_col": 1.5}, TypeError, "by_col", id="by-float"),
    pytest.param({"deff_ref": True}, TypeError, "deff_ref", id="deff-ref-bool"),
    pytest.param({"deff_pop_total": "1000"}, TypeError, "deff_pop_total", id="float-str"),
    pytest.param({"deff_pop_total": [1.0]}, TypeError, "deff_pop_total", id="float-list"),
    pytest.param({"deff_pop_total": 10**400}, OverflowError, "deff_pop_total", id="float-huge-int"),
    pytest.param({"calib_cells": "cell"}, TypeError, "calib_cells", id="bare-str"),
    pytest.param({"calib_cells": ["cell", 1]}, TypeError, "calib_cells", id="list-int-item"),
    pytest.param({"calib_cells": {"cell"}}, TypeError, "calib_cells", id="list-set"),
    pytest.param({"calib_cells": Boom()}, KeyError, "calib_cells", id="list-item-raises"),
    pytest.param({"calib_aux": 5}, TypeError, "calib_aux", id="list-int"),
    pytest.param({"calib_aux": [b"x"]}, TypeError, "calib_aux", id="list-bytes-item"),
    pytest.param({"calib_pins_total": 1}, TypeError, "calib_pins_total", id="flag-int"),
    pytest.param({"calib_pins_total": "yes"}, TypeError, "calib_pins_total", id="flag-str"),
    pytest.param({"calib_pins_total": np.int8(1)}, TypeError, "calib_pins_total", id="flag-np-int"),
    pytest.param({"calib_new_wgt": 3.0}, TypeError, "calib_new_wgt", id="last-text"),
    # The first failing argument in signature order is reported, before deff_ref is parsed.
    pytest.param({"value_col": 1, "calib_cells": "x"}, TypeError, "value_col", id="first-wins"),
    pytest.param({"deff_ref": "WR", "calib_pins_total": 1}, TypeError, "calib_pins_total",
                 id="conversion-before-deff-ref"),
]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("override,exc,arg", REFUSALS)
def test_conversion_refusal_carries_note(name, override, exc, arg, small):
    kwargs = {"data": small, "value_col": "y", "weight_col": "w"}
    if name == "taylor_ratio":
        kwargs = {"data": small, "numerator_col": "y", "denominator_col": "x", "weight_col": "w"}
        override = {("numerator_col" if k == "value_col" else k): v for k, v in override.items()}
        arg = "numerator_col" if arg == "value_col" else arg
    kwargs.update(override)
    with pytest.raises(exc) as info:
        getattr(_internal, name)(**kwargs)
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{arg}'"]


@pytest.mark.parametrize(
    "value",
    [1000, 1000.0, np.float64(1000.0), np.int64(1000), np.float32(1000.0), Floaty()],
    ids=["int", "float", "np-float64", "np-int64", "np-float32", "dunder-float"],
)
def test_deff_pop_total_accepts_numbers(value, small):
    base = _internal.taylor_total(small, "y", "w", deff_pop_total=1000.0)[0]
    same(_internal.taylor_total(small, "y", "w", deff_pop_total=value)[0], base)


@pytest.mark.parametrize(
    "cells,flag",
    [(["cell"], True), (("cell",), np.bool_(True)), (["cell"], np.bool_(False)), (("cell",), False)],
    ids=["list-bool", "tuple-npbool", "list-npfalse", "tuple-false"],
)
def test_sequences_and_numpy_flags_accepted(cells, flag, small):
    expected = _internal.taylor_mean(
        small, "y", "w", calib_kind="poststratification", calib_cells=["cell"], calib_prev_wgt="w0",
        calib_pins_total=bool(flag),
    )
    got = _internal.taylor_mean(
        small, "y", "w", calib_kind="poststratification", calib_cells=cells, calib_prev_wgt="w0",
        calib_pins_total=flag,
    )
    same(got[0], expected[0])


# ---- exception mapping ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        ({"value_col": "nope"}, RuntimeError, 'not found: "nope" not found'),
        ({"value_col": 'a"b\\c'}, RuntimeError, 'not found: "a\\"b\\\\c" not found'),
        ({"value_col": "g"}, RuntimeError,
         "invalid series dtype: expected `Float64`, got `str` for series with name `g`"),
        ({"deff_ref": "WR"}, ValueError, "unknown deff reference 'WR'; expected 'wor' or 'wr'"),
        ({"deff_ref": "WR", "value_col": "nope"}, ValueError,
         "unknown deff reference 'WR'; expected 'wor' or 'wr'"),
    ],
    ids=["not-found", "not-found-escaped", "dtype", "deff-ref", "deff-ref-before-compute"],
)
def test_errors_map_to_python_exceptions(kwargs, exc, message, small):
    args = {"data": small, "value_col": "y", "weight_col": "w", **kwargs}
    with pytest.raises(exc) as info:
        _internal.taylor_mean(**args)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__cause__ is None
    assert info.value.__context__ is None
    assert not hasattr(info.value, "__notes__")


def test_runtime_error_in_grouped_call(small):
    with pytest.raises(RuntimeError, match="^invalid series dtype: expected `String`, got `f64`"):
        _internal.taylor_total(small, "y", "w", by_col="x")


# ---- Polars bridge ----------------------------------------------------------------------------


def test_round_trip_of_total(small):
    before = small.clone()
    frame, cov = _internal.taylor_total(small, "y", "w")
    assert cov is None
    assert isinstance(frame, pl.DataFrame)
    assert frame.schema == pl.Schema(
        {"y": pl.String, "est": pl.Float64, "se": pl.Float64, "var": pl.Float64,
         "df": pl.UInt32, "n": pl.UInt32, "deff": pl.Float64}
    )
    row = frame.row(0, named=True)
    assert row["y"] == "y"
    assert row["est"] == 1.0 * 1.0 + 2.0 * 2.0 + 4.0 * 1.5 + 8.0 * 0.5 + 3.0 * 3.0
    assert row["n"] == 6
    assert small.equals(before)
    # The result is an ordinary frame that Polars can compute on.
    assert frame.select(pl.col("est") * 2).item() == 2 * row["est"]


def test_grouped_round_trip(small):
    frame, cov = _internal.taylor_mean(small, "y", "w", by_col="g")
    assert frame.columns == ["g", "y", "est", "se", "var", "df", "n", "deff"]
    assert sorted(frame["g"].to_list()) == ["a", "b"]
    assert isinstance(cov, list) and len(cov) == frame.height**2
    assert all(type(v) is float for v in cov)


def test_caller_frame_chunks_untouched(small):
    chunked = pl.concat([small.slice(0, 2), small.slice(2, 3), small.slice(5, 1)], rechunk=False)
    assert chunked.n_chunks("all") == [3] * small.width
    merged = _internal.taylor_mean(chunked, "y", "w")[0]
    assert chunked.n_chunks("all") == [3] * small.width
    same(merged, _internal.taylor_mean(small, "y", "w")[0])


def test_frame_with_unread_column_types(small):
    extra = small.with_columns(
        pl.lit(None).alias("nothing"),
        pl.Series("d", [None, 1, 2, 3, 4, 5]).cast(pl.Date),
        pl.Series("l", [[1], [], None, [2, 3], [4], [5]]),
        pl.col("g").cast(pl.Categorical).alias("cat"),
        pl.Series("big", list(range(6)), dtype=pl.Int128),
    )
    same(_internal.taylor_total(extra, "y", "w")[0], _internal.taylor_total(small, "y", "w")[0])


class Watched(pl.DataFrame):
    """A DataFrame that records the columns the bridge takes over from it."""

    asked: list = []

    def get_column(self, name, *args, **kwargs):
        Watched.asked.append(name)
        return super().get_column(name, *args, **kwargs)


CALIB = dict(calib_kind="raking", calib_cells=["cell", "zz", "y"], calib_prev_wgt="w0")

# (call on a frame with columns y, x, w, g, cell, w0 in this order, columns taken over): the
# first column at once, then the columns the arguments name, in signature order, each once;
# names the frame lacks are left to the computation's lookups.
TAKEN_OVER = [
    pytest.param(lambda f: _internal.taylor_mean(f, "x", "w", by_col="g", **CALIB), ["y", "x", "w", "g", "cell", "w0"],
                 id="mean"),
    pytest.param(lambda f: _internal.taylor_quantile(f, "y", "w", [0.5], strata_col="zz", **CALIB),
                 ["y", "w", "cell", "w0"], id="quantile-missing-strata"),
    pytest.param(lambda f: _internal.taylor_assoc(f, ["x", "w"], ["x", "y"], "cov", "w"), ["y", "x", "w"],
                 id="assoc"),
    pytest.param(lambda f: _internal.replicate_mean(f, "x", "w", ["w0", "w"], [1.0, 1.0], domain_mask_col="zz"),
                 ["y", "x", "w", "w0"], id="replicate-missing-mask"),
    pytest.param(lambda f: _internal.taylor_mean(f, "x", "w", deff_ref="bad"), ["y", "x", "w"], id="before-deff-ref"),
]


@pytest.mark.parametrize("call,asked", TAKEN_OVER)
def test_only_the_named_columns_are_taken_over(call, asked, small):
    Watched.asked = []
    assert outcome(call, Watched(small)) == outcome(call, small)
    assert Watched.asked == asked


def test_columns_are_taken_over_by_name(small):
    # Python code run while later arguments are converted may move the caller's columns: each
    # name still gives its own column.
    frame = small.clone()

    class Dropping:
        def __float__(self):
            frame.drop_in_place("g")
            return 1000.0

    got = _internal.taylor_total(frame, "x", "w", deff_pop_total=Dropping(), **CALIB)
    assert frame.columns == ["y", "x", "w", "cell", "w0"]
    assert bits(got) == bits(_internal.taylor_total(small, "x", "w", deff_pop_total=1000.0, **CALIB))


def test_empty_frames():
    with pytest.raises(RuntimeError, match="^not found"):
        _internal.taylor_total(pl.DataFrame(), "y", "w")
    empty = pl.DataFrame({"y": [], "w": []}, schema={"y": pl.Float64, "w": pl.Float64})
    frame, _ = _internal.taylor_total(empty, "y", "w")
    assert frame["est"].to_list() == [0.0] and frame["n"].to_list() == [0]


def test_no_reference_leak(small):
    # Fresh (not interned) texts: a reference kept by the binding would show in their counts.
    value_col, weight_col, cells = "".join(["y"]), "".join(["w"]), ["".join(["ce", "ll"])]

    def refs():
        gc.collect()
        return [sys.getrefcount(o) for o in (small, value_col, weight_col, cells, cells[0])]

    _internal.taylor_total(small, value_col, weight_col)
    before = refs()
    for _ in range(50):
        _internal.taylor_total(small, value_col, weight_col, calib_kind="raking", calib_cells=cells,
                               calib_prev_wgt="w0")
        _internal.taylor_mean(small, value_col, weight_col, by_col="g")
        with pytest.raises(RuntimeError):
            _internal.taylor_mean(small, "nope", weight_col)
        with pytest.raises(TypeError):
            _internal.taylor_mean(small, value_col, weight_col, calib_cells=cells[0])
        with pytest.raises(TypeError):
            _internal.taylor_mean(small, value_col, weight_col, calib_aux=[value_col, 1])
    assert refs() == before


LEAK_SCRIPT = """
import gc, numpy as np, polars as pl
from qel_rs import _internal

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

n = 1_000_000

def fresh(k):
    base = pl.DataFrame({"i": pl.int_range(0, n, eager=True)})
    return base.select(y=(pl.col("i") * k % 7).cast(pl.Float64), w=(pl.col("i") % 5 + 1).cast(pl.Float64))

def step(k):
    f = fresh(k)
    _internal.taylor_total(f, "y", "w")
    _internal.taylor_mean(pl.concat([f, fresh(k + 1)], rechunk=False), "y", "w")
    _internal.taylor_mean(pl.DataFrame({"y": np.full(n, float(k)), "w": np.ones(n)}), "y", "w")

for k in range(5):
    step(k)
gc.collect()
start = rss()
for k in range(40):
    step(k)
gc.collect()
print(rss() - start)
"""


def test_imported_buffers_are_released():
    # Every step imports new Polars buffers (16-48 MB); an array whose release is never called
    # keeps them alive, so 40 steps would grow by far more than the bound. The allocator
    # threshold is pinned so that freed blocks leave the resident set at once.
    env = {**os.environ, "MALLOC_MMAP_THRESHOLD_": "131072"}
    out = subprocess.run([sys.executable, "-c", LEAK_SCRIPT], env=env, capture_output=True,
                         text=True, check=True)
    assert int(out.stdout.strip()) < 150 * 2**20


def test_concurrent_calls_release_and_retake_the_lock(small):
    # The mean computes without the lock: many threads at once must each get the same frame.
    frames = [pl.concat([small] * 50, rechunk=False) for _ in range(4)]
    expected = [_internal.taylor_mean(f, "y", "w", by_col="g") for f in frames]
    results: dict = {}

    def work(k: int) -> None:
        results[k] = [_internal.taylor_mean(f, "y", "w", by_col="g") for f in frames for _ in range(10)]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(8):
        for i, (frame, cov) in enumerate(results[k]):
            exp = expected[i // 10]
            same(frame, exp[0])
            assert cov == exp[1]
