"""Behaviour of replicate_quantile and replicate_median: which rows each estimate uses, the
replicate variance under both centres, groups and counts, undefined cases, the order and texts of
errors, and independence from the storage form."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from helpers import bits

SCHEMA = {"y": pl.String, "prob": pl.Float64, "est": pl.Float64, "se": pl.Float64, "var": pl.Float64,
          "df": pl.UInt32, "n": pl.UInt32}
REPS = ["r0", "r1", "r2", "r3"]
COEFS = [0.3, 0.2, 0.25, 0.4]
PROBS = [0.5, 0.1, 0.9, 0.5, 0.37]


def rep_frame(n: int = 90, seed: int = 2) -> pl.DataFrame:
    """y with nulls, NaN, infinities and ties; w with nulls, zeros, negatives and NaN; g (String,
    "b" first, a few missing); four replicate columns that are positive where w is not, and the
    other way round, in places."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.3, np.floor(rng.uniform(0, 8, size=n)), rng.normal(10, 3, size=n)).tolist()
    for i, v in ((4, None), (11, math.nan), (19, math.inf), (27, -math.inf), (30, None)):
        y[i] = v
    w = rng.uniform(1.0, 3.0, size=n).tolist()
    for i, v in ((6, None), (13, 0.0), (21, -1.0), (29, math.nan)):
        w[i] = v
    g = rng.choice(np.array(["a", "b", "c"]), size=n).tolist()
    g[0] = "b"
    g[7] = g[50] = None
    cols = {"y": pl.Series(y, dtype=pl.Float64), "w": pl.Series(w, dtype=pl.Float64), "g": pl.Series(g, dtype=pl.String)}
    base = np.nan_to_num(np.array([v if v is not None else 0.0 for v in w]), nan=0.0)
    for k, r in enumerate(REPS):
        rw = np.abs(base) * rng.uniform(0.2, 2.0, size=n) * (rng.random(n) > 0.2)
        rw[13 + k] = 5.0  # positive where the full-sample weight may be 0 or negative
        cols[r] = rw
    return pl.DataFrame(cols)


def quantile(internal, frame, probs=PROBS, reps=REPS, coefs=COEFS, w="w", **kw):
    return internal.replicate_quantile(frame, "y", w, list(reps), list(coefs), list(probs), **kw)


def variance(reps, coefs, center, full):
    """The replicate variance with the module's order of operations."""
    if not reps:
        return 0.0
    c = full if center == "full_sample" else sum(reps, 0.0) / len(reps)
    v = -0.0
    for r, k in zip(reps, coefs):
        d = r - c
        v += d * (k * d)
    return v


@pytest.mark.parametrize("method", [None, "linear", "lower", "middle", "nearest"])
@pytest.mark.parametrize("center", ["rep_mean", "full_sample"])
@pytest.mark.parametrize("by", [None, "g"])
def test_every_replicate_is_an_estimate_under_its_own_weights(internal, by, center, method):
    # Each replicate estimate is the quantile under that replicate column alone (the column given
    # as the weight, with no replicates): its own rows, its own sort; the variance follows bit for
    # bit.
    f = rep_frame()
    out = quantile(internal, f, by_col=by, center=center, quantile_method=method)
    single = [quantile(internal, f, reps=[], coefs=[], w=r, by_col=by, quantile_method=method) for r in REPS]
    assert out.columns == (["g"] if by else []) + list(SCHEMA)
    for t, row in enumerate(out.iter_rows(named=True)):
        reps = [s["est"][t] for s in single]
        assert bits(row["var"]) == bits(variance(reps, COEFS, center, row["est"]))
        assert bits(row["se"]) == bits(math.sqrt(row["var"]))
        assert row["prob"] == PROBS[t % len(PROBS)]
        assert row["df"] == len(REPS) - 1


def test_rows_without_a_finite_value_or_a_positive_weight_are_left_out(internal):
    # The full-sample estimate equals that of the frame without such rows, bit for bit, and `n`
    # is the frame height all the same.
    f = rep_frame()
    clean = f.filter(pl.col("y").is_finite().fill_null(False) & (pl.col("w") > 0).fill_null(False)
                     & pl.col("w").is_not_nan().fill_null(False))
    assert 0 < clean.height < f.height - 8
    out = quantile(internal, f, reps=[], coefs=[])
    ref = quantile(internal, clean, reps=[], coefs=[])
    assert bits(out["est"].to_list()) == bits(ref["est"].to_list())
    assert out["n"].to_list() == [f.height] * len(PROBS)
    assert out["var"].to_list() == [0.0] * len(PROBS) and out["se"].to_list() == [0.0] * len(PROBS)


def test_a_replicate_can_use_a_row_the_full_sample_does_not(internal):
    f = pl.DataFrame({"y": [1.0, 2.0, 3.0, 50.0], "w": [1.0, 1.0, 1.0, 0.0],
                      "r0": [1.0, 1.0, 1.0, 0.0], "r1": [1.0, 1.0, 1.0, 9.0]})
    for center, var in (("full_sample", 47.0 ** 2), ("rep_mean", 2 * 23.5 ** 2)):
        out = quantile(internal, f, [1.0], ["r0", "r1"], [1.0, 1.0], center=center).row(0, named=True)
        assert (out["est"], out["var"], out["se"], out["n"]) == (3.0, var, math.sqrt(var), 4)


@pytest.mark.parametrize("center", ["rep_mean", "full_sample"])
def test_undefined_estimates(internal, center):
    f = pl.DataFrame({"y": [1.0, 2.0, 3.0], "w": [0.0, 0.0, 0.0], "r0": [1.0, 1.0, 1.0], "r1": [1.0, 2.0, 0.5],
                      "z": [0.0, 0.0, 0.0]})
    # no full-sample weight: est NaN; finite replicates keep the replicate mean centre finite
    row = quantile(internal, f, [0.5], ["r0", "r1"], [1.0, 1.0], center=center).row(0, named=True)
    assert math.isnan(row["est"]) and math.isnan(row["var"]) == (center == "full_sample")
    # one replicate without weight: NaN under either centre
    row = quantile(internal, f, [0.5], ["r0", "z"], [1.0, 1.0], w="r1", center=center).row(0, named=True)
    assert row["est"] == 2.0 and math.isnan(row["var"]) and math.isnan(row["se"])
    # probabilities outside [0, 1] or NaN: NaN estimates, kept in order as passed
    out = quantile(internal, f, [1.5, -0.1, math.nan, 0.5], ["r0"], [1.0], w="r1", center=center)
    assert [math.isnan(v) for v in out["est"]] == [True, True, True, False]
    assert [math.isnan(v) for v in out["var"]] == [True, True, True, False]
    # a negative coefficient: negative variance, NaN standard error
    row = quantile(internal, f, [0.3], ["r1"], [-1.0], w="r0", center="full_sample").row(0, named=True)
    assert (row["est"], row["var"]) == (1.0, -1.0) and math.isnan(row["se"])


def test_groups_counts_and_order(internal):
    f = rep_frame().with_columns(pl.when(pl.col("g") == "c").then(None).otherwise(pl.col("y")).alias("y"))
    out = quantile(internal, f, [0.5, 0.25], by_col="g")
    assert out.schema == pl.Schema({"g": pl.String, **SCHEMA})
    first = [g for g in f["g"].unique(maintain_order=True).to_list() if g is not None]
    assert first[0] == "b"
    assert out["g"].to_list() == [g for g in first for _ in range(2)]
    counts = {g: int((f["g"] == g).sum()) for g in first}
    assert out["n"].to_list() == [counts[g] for g in out["g"]]
    assert sum(counts.values()) == f.height - 2  # rows without a by-value are in no group
    c = out.filter(pl.col("g") == "c")
    assert all(math.isnan(v) for v in c["est"]) and c["n"][0] == counts["c"]  # a group without values


@pytest.mark.parametrize("by", [None, "g"])
def test_empty_probabilities_and_no_replicates(internal, by):
    f = rep_frame()
    out = quantile(internal, f, [], by_col=by)
    assert out.height == 0 and out.schema == pl.Schema(({"g": pl.String} if by else {}) | SCHEMA)
    out = quantile(internal, f, reps=[], coefs=[], by_col=by)
    assert set(out["var"]) == {0.0} and set(out["se"]) == {0.0} and set(out["df"]) == {0}


@pytest.mark.parametrize("by", [None, "g"])
def test_median_is_the_quantile_at_one_half_without_prob(internal, by):
    f = rep_frame()
    for method in (None, "linear"):
        med = internal.replicate_median(f, "y", "w", REPS, COEFS, center="full_sample", by_col=by,
                                        quantile_method=method)
        q = quantile(internal, f, [0.5], center="full_sample", by_col=by, quantile_method=method)
        assert bits(med) == bits(q.drop("prob"))


def test_rule_words(internal):
    f = rep_frame()
    higher = quantile(internal, f)
    assert bits(quantile(internal, f, quantile_method="no such rule")) == bits(higher)
    assert bits(quantile(internal, f, quantile_method="HIGHER")) == bits(higher)
    linear = quantile(internal, f, quantile_method="Linear")
    assert bits(linear) != bits(higher)
    assert bits(quantile(internal, f, quantile_method="linear")) == bits(linear)


ERROR_CASES = [
    ("value first", dict(value="nope", w="nope2"), RuntimeError, 'not found: "nope" not found'),
    ("value type", dict(value="g"), RuntimeError,
     "invalid series dtype: expected `Float64`, got `str` for series with name `g`"),
    ("weight before replicates", dict(w="nope", reps=["zz"], coefs=[1.0]), RuntimeError, 'not found: "nope" not found'),
    ("by before replicates", dict(by_col="w", reps=["zz"], coefs=[1.0]), RuntimeError,
     "invalid series dtype: expected `String`, got `f64` for series with name `w`"),
    ("replicate type", dict(reps=["r0", "g"], coefs=[1.0, 1.0]), RuntimeError,
     "invalid series dtype: expected `Float64`, got `str` for series with name `g`"),
    ("missing replicate", dict(reps=["r0", "zz"], coefs=[1.0, 1.0], by_col="g"), RuntimeError,
     'not found: "zz" not found'),
    ("by named like a result column", dict(by_col="prob"), RuntimeError,
     "duplicate: column with name 'prob' has more than one occurrence"),
    ("count before columns", dict(value="nope", coefs=[1.0]), ValueError,
     "rep_coefs has 1 entries but there are 4 replicate weight columns"),
]


@pytest.mark.parametrize("case", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
@pytest.mark.parametrize("fn", ["replicate_quantile", "replicate_median"])
def test_errors_and_their_order(internal, fn, case):
    _, c, exc, message = case
    f = rep_frame().with_columns(pl.col("g").alias("prob"))
    c = dict(c)
    value, w, reps, coefs = (c.pop(k, d) for k, d in (("value", "y"), ("w", "w"), ("reps", REPS), ("coefs", COEFS)))
    args = [f, value, w, reps, coefs] + ([PROBS] if fn == "replicate_quantile" else [])
    if fn == "replicate_median" and c.get("by_col") == "prob":
        message = "duplicate: column with name 'prob' has more than one occurrence"
    with pytest.raises(exc) as e:
        getattr(internal, fn)(*args, **c)
    assert str(e.value) == message
    assert e.value.__cause__ is None


def test_missing_replicate_weights_do_not_change_the_bits(internal):
    # A missing replicate weight is the weight 0.0 in that replicate.
    f = rep_frame()
    zeros = f.with_columns(pl.when(pl.int_range(pl.len()) % 5 == 1).then(0.0).otherwise(pl.col("r2")).alias("r2"))
    holes = f.with_columns(pl.when(pl.int_range(pl.len()) % 5 == 1).then(None).otherwise(pl.col("r2")).alias("r2"))
    for by in (None, "g"):
        ref = quantile(internal, zeros, by_col=by, quantile_method="linear")
        assert bits(quantile(internal, holes, by_col=by, quantile_method="linear")) == bits(ref)
