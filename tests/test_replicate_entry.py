"""The steps every replicate-weight entry takes before and after its computation, shown on the
mean, the total and the ratio: the centre words, the order of the argument checks, the degrees
of freedom and the shape of the result."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from helpers import bits

FUNCS = ("mean", "total", "ratio")
REPS = ["r1", "r2", "r3"]
COEFS = [0.5, 0.25, 1.0 / 3.0]


def call(internal, kind, frame, *, reps=REPS, coefs=COEFS, y="y", x="x", w="w", **kw):
    if kind == "ratio":
        return internal.replicate_ratio(frame, y, x, w, reps, coefs, **kw)
    fn = internal.replicate_mean if kind == "mean" else internal.replicate_total
    return fn(frame, y, w, reps, coefs, **kw)


@pytest.fixture(scope="module")
def frame() -> pl.DataFrame:
    rng = np.random.default_rng(3)
    n = 40
    w = rng.uniform(1.0, 4.0, size=n)
    return pl.DataFrame({
        "y": rng.normal(5.0, 2.0, size=n), "x": rng.uniform(1.0, 2.0, size=n), "w": w,
        **{r: w * rng.uniform(0.3, 1.7, size=n) for r in REPS},
        "g": rng.choice(["a", "b", "c"], size=n).tolist(),
    })


# ---- centre -----------------------------------------------------------------------------------

@pytest.mark.parametrize("word, centre", [
    ("FULL_SAMPLE", "full_sample"), ("Full", "full_sample"), ("MSE", "full_sample"), ("estimate", "full_sample"),
    ("Rep_Mean", "rep_mean"), ("AVERAGE", "rep_mean"), ("replicate_mean", "rep_mean"), ("REPLICATES", "rep_mean"),
])
@pytest.mark.parametrize("kind", FUNCS)
def test_centre_words_select_their_variant(internal, frame, kind, word, centre):
    got = call(internal, kind, frame, center=word)
    assert bits(got) == bits(call(internal, kind, frame, center=centre))
    # the two centres differ on these data, so the word really chose one
    other = "rep_mean" if centre == "full_sample" else "full_sample"
    assert got[0]["var"][0] != call(internal, kind, frame, center=other)[0]["var"][0]


def test_default_centre_is_rep_mean(internal, frame):
    assert bits(internal.replicate_mean(frame, "y", "w", REPS, COEFS)) == \
        bits(call(internal, "mean", frame, center="rep_mean"))


@pytest.mark.parametrize("word", [" rep_mean", "replicate", "rep_mean ", "full sample", ""])
@pytest.mark.parametrize("kind", FUNCS)
def test_unknown_centre_is_value_error_with_the_text_as_passed(internal, frame, kind, word):
    with pytest.raises(ValueError) as e:
        call(internal, kind, frame, center=word)
    assert str(e.value) == f"Unknown center: {word}. Use 'replicate_mean' or 'full_sample'"


# ---- order of the checks ------------------------------------------------------------------------

@pytest.mark.parametrize("by", [None, "g"])
@pytest.mark.parametrize("kind", FUNCS)
def test_checks_run_in_order_before_any_column_is_looked_up(internal, frame, kind, by):
    empty = pl.DataFrame({"other": [1.0]})
    # centre before the coefficient count
    with pytest.raises(ValueError, match="^Unknown center: nope"):
        call(internal, kind, frame, coefs=[1.0], center="nope", by_col=by)
    # the count before any column: a ValueError although no named column exists
    with pytest.raises(ValueError) as e:
        call(internal, kind, empty, coefs=[0.5, 0.5], by_col=by, domain_mask_col="absent")
    assert str(e.value) == "rep_coefs has 2 entries but there are 3 replicate weight columns"
    # then the computation: a missing column is a RuntimeError
    with pytest.raises(RuntimeError) as e:
        call(internal, kind, empty, by_col=by)
    assert str(e.value) == 'not found: "y" not found'


@pytest.mark.parametrize("kind", FUNCS)
def test_conversion_errors_come_from_the_binding(internal, frame, kind):
    with pytest.raises(TypeError):
        call(internal, kind, frame, reps="r1", coefs=[1.0])  # a bare str is not a list
    with pytest.raises(TypeError):
        call(internal, kind, frame, coefs=["a", "b", "c"])
    with pytest.raises(TypeError):
        call(internal, kind, frame.lazy())


# ---- degrees of freedom -------------------------------------------------------------------------

def test_degrees_of_freedom_default_and_given(internal):
    n, R = 12, 80
    rng = np.random.default_rng(9)
    reps = [f"rep{i}" for i in range(R)]
    wide = pl.DataFrame({"y": rng.normal(size=n), "x": np.ones(n), "w": np.ones(n),
                         "g": ["a", "b"] * (n // 2)} | {r: rng.uniform(0.5, 1.5, size=n) for r in reps})
    for kind in FUNCS:
        for by in (None, "g"):
            df, _ = call(internal, kind, wide, reps=reps, coefs=[1.0 / R] * R, by_col=by)
            assert df["df"].to_list() == [79] * df.height
            df, _ = call(internal, kind, wide, reps=[], coefs=[], by_col=by)
            assert df["df"].to_list() == [0] * df.height
            df, _ = call(internal, kind, wide, reps=reps, coefs=[1.0 / R] * R, degrees_of_freedom=0, by_col=by)
            assert df["df"].to_list() == [0] * df.height
            df, _ = call(internal, kind, wide, reps=reps[:3], coefs=[1.0] * 3, degrees_of_freedom=4294967295,
                         by_col=by)
            assert df["df"].to_list() == [4294967295] * df.height
            assert df.schema["df"] == pl.UInt32


@pytest.mark.parametrize("bad", [-1, 2**32, 2**70])
def test_degrees_of_freedom_out_of_range_is_overflow_error(internal, frame, bad):
    for kind in FUNCS:
        with pytest.raises(OverflowError):
            call(internal, kind, frame, degrees_of_freedom=bad)


# ---- result shape -------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", FUNCS)
def test_frame_and_none_without_groups_frame_and_covariance_with(internal, frame, kind):
    res = call(internal, kind, frame)
    assert isinstance(res, tuple) and len(res) == 2
    assert isinstance(res[0], pl.DataFrame) and res[0].height == 1 and res[1] is None
    df, cov = call(internal, kind, frame, by_col="g")
    assert df.height == 3
    assert isinstance(cov, list) and len(cov) == 9 and all(isinstance(v, float) for v in cov)
