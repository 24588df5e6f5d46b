"""Casts of the tables and the regression: a text that the cast cannot read is the engine's cast
error, never a missing value; Boolean reads exactly "true" and "false", Float64 reads numbers,
and such columns give the bits of the same values stored as Boolean or Float64."""

from __future__ import annotations

import polars as pl
import pytest

from helpers import bits
from qel_rs import _internal

BOOL_TEXTS = ["True", "False", "True", "False", None, "true"]
FLOAT_TEXTS = ["abc", "1,5", "2.5", None, "1e3", "-0.5"]


@pytest.fixture(scope="module")
def frame() -> pl.DataFrame:
    return pl.DataFrame({
        "g": ["a", "b", "a", "b", "a", "b"], "w": [1.0, 2.0, 1.5, 3.0, 2.5, 1.0],
        "y": [1.0, 3.0, 2.0, 5.0, 4.0, 2.5], "x": [0.5, 1.0, 2.0, 0.0, 1.5, 3.0], "one": [1.0] * 6,
        "s": pl.Series([1, 1, 1, 2, 2, 2], dtype=pl.Int64), "p": pl.Series([1, 2, 3, 1, 2, 3], dtype=pl.Int64),
        "b": [True, False, True, False, None, True], "d": BOOL_TEXTS, "v": FLOAT_TEXTS,
        "d_text": ["true", "false", "true", "false", None, "true"],
        "y_text": ["1.0", "3", "+2", "5e0", "4.0", "2.5"], "x_text": ["0.5", "1", "2", "0", "1.5", "3"],
    })


def glm(f, **kw):
    return _internal.fit_glm_rs(**dict(dict(y_name="y", x_names=["one", "x"], weight_name="w", data=f), **kw))


BOOL_ERROR = ("conversion from `str` to `bool` failed in column 'd' for 4 out of 6 values: "
              '["True", "False", \u2026 "False"]')
FLOAT_ERROR = "conversion from `str` to `f64` failed in column 'v' for 2 out of 6 values: [\"abc\", \"1,5\"]"

# (id, call, exception, message)
FAILURES = [
    ("tabulate_rs domain", lambda f: _internal.tabulate_rs(f, "g", "w", domain_col="d"), RuntimeError, BOOL_ERROR),
    ("design_vcov_rs value", lambda f: _internal.design_vcov_rs(f, ["y", "v"]), ValueError, FLOAT_ERROR),
    ("design_vcov_rs fpc", lambda f: _internal.design_vcov_rs(f, ["y"], strata_col="s", fpc_col="v"), RuntimeError,
     FLOAT_ERROR),
    ("fit_glm_rs response", lambda f: glm(f, y_name="v"), RuntimeError, FLOAT_ERROR),
    ("fit_glm_rs predictor", lambda f: glm(f, x_names=["one", "v"]), RuntimeError, FLOAT_ERROR),
    ("fit_glm_rs weight", lambda f: glm(f, weight_name="v"), RuntimeError, FLOAT_ERROR),
    ("fit_glm_rs offset", lambda f: glm(f, offset_name="v", family="poisson", link="log"), RuntimeError,
     FLOAT_ERROR),
    ("fit_glm_rs fpc", lambda f: glm(f, stratum_name="s", psu_name="p", fpc_name="v"), RuntimeError, FLOAT_ERROR),
    ("fit_glm_rs where", lambda f: glm(f, where_col="d"), RuntimeError, BOOL_ERROR),
    ("negative binomial response", lambda f: glm(f, y_name="v", family="negative_binomial", link="log"),
     RuntimeError, FLOAT_ERROR),
]


@pytest.mark.parametrize("call,exception,message", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_unreadable_text_is_the_cast_error(frame, call, exception, message):
    with pytest.raises(exception) as info:
        call(frame)
    assert str(info.value) == message


# (id, call on text columns, the same call on the Boolean and Float64 columns)
READABLE = [
    ("tabulate_rs domain", lambda f: _internal.tabulate_rs(f, "g", "w", domain_col="d_text"),
     lambda f: _internal.tabulate_rs(f, "g", "w", domain_col="b")),
    ("design_vcov_rs values", lambda f: _internal.design_vcov_rs(f, ["y_text", "x_text"], strata_col="s"),
     lambda f: _internal.design_vcov_rs(f, ["y", "x"], strata_col="s")),
    ("fit_glm_rs", lambda f: glm(f, y_name="y_text", x_names=["one", "x_text"], where_col="d_text"),
     lambda f: glm(f, where_col="b")),
]


@pytest.mark.parametrize("text_call,typed_call", [c[1:] for c in READABLE], ids=[c[0] for c in READABLE])
def test_readable_text_gives_the_bits_of_typed_values(frame, text_call, typed_call):
    assert bits(text_call(frame)) == bits(typed_call(frame))


@pytest.mark.parametrize("texts", [FLOAT_TEXTS, ["b", "a", "b", "c"], [f"x{i}" for i in range(12)] + [None, "2"], [""]],
                         ids=["two", "four", "more_than_ten", "empty"])
def test_float_cast_error_reads_as_polars_strict_cast(texts):
    f = pl.DataFrame({"y": [1.0] * len(texts), "v": pl.Series(texts, dtype=pl.String)})
    with pytest.raises(pl.exceptions.InvalidOperationError) as polars_error:
        f["v"].cast(pl.Float64)
    with pytest.raises(ValueError) as ours:
        _internal.design_vcov_rs(f, ["y", "v"])
    assert str(ours.value) == str(polars_error.value)
