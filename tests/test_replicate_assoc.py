"""Behaviour of replicate_assoc: estimates and replicate variances against the formula, rows left
out for a missing y or x, domain multipliers (also within groups), groups and pairs, undefined
cases, the order and texts of errors, and independence from the storage form."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from helpers import bits

SCHEMA = {"y": pl.String, "x": pl.String, "kind": pl.String, "est": pl.Float64, "se": pl.Float64,
          "var": pl.Float64, "df": pl.UInt32, "n": pl.UInt32}
REPS = ["r0", "r1", "r2", "r3", "r4"]
COEFS = [0.2, 0.3, 0.1, 0.25, 0.15]


def rep_frame(n: int = 80, seed: int = 5, nulls: bool = True) -> pl.DataFrame:
    """y, x (a few missing), x2, w, g (String, a few missing; "b" first), dom (0, 0.5, 1) and five
    replicate weight columns holding zeros in places."""
    rng = np.random.default_rng(seed)
    y = rng.normal(20.0, 5.0, size=n)
    x = 0.3 * y + rng.normal(0.0, 2.0, size=n)
    cols = {"y": y.tolist(), "x": x.tolist()}
    if nulls:
        for c, rows in (("y", (3, 17)), ("x", (8, 17, 40))):
            for i in rows:
                cols[c][i] = None
    g = rng.choice(np.array(["a", "b", "c"]), size=n).tolist()
    g[0] = "b"
    for i in (5, 33):
        g[i] = None
    w = rng.uniform(1.0, 4.0, size=n)
    frame = {
        "y": pl.Series(cols["y"], dtype=pl.Float64), "x": pl.Series(cols["x"], dtype=pl.Float64),
        "x2": rng.uniform(0.0, 3.0, size=n), "w": w, "g": pl.Series(g, dtype=pl.String),
        "dom": rng.choice(np.array([0.0, 0.5, 1.0]), size=n),
    }
    for r in REPS:
        frame[r] = w * rng.uniform(0.0, 2.0, size=n) * (rng.random(n) > 0.15)
    return pl.DataFrame(frame)


def call(internal, frame, ys=("y",), xs=("x",), kind="cov", reps=REPS, coefs=COEFS, **kw):
    return internal.replicate_assoc(frame, list(ys), list(xs), kind, "w", list(reps), list(coefs), **kw)


def formula(frame, yc, xc, kind, center, reps, coefs, mult=None):
    """(est, var): every weight vector times the multipliers, a row with y or x missing left out;
    each estimate re-centred on its own weighted means, the covariance times n / (n - 1) with n
    the rows counted by the full-sample weights."""
    y = frame[yc].to_numpy().astype(float)
    x = frame[xc].to_numpy().astype(float)
    present = ~np.isnan(y) & ~np.isnan(x)
    m = np.where(present, 1.0 if mult is None else mult, 0.0)
    y, x = np.where(present, y, 0.0), np.where(present, x, 0.0)
    n = np.count_nonzero(frame["w"].fill_null(0.0).to_numpy() * m)

    def est(u):
        u = u * m
        s = u.sum()
        if s == 0:
            return math.nan
        dy, dx = y - (u * y).sum() / s, x - (u * x).sum() / s
        c = (u * dy * dx).sum() / s
        if kind == "cov":
            return c * n / (n - 1) if n >= 2 else math.nan
        v = ((u * dy * dy).sum() / s) * ((u * dx * dx).sum() / s)
        return c / math.sqrt(v) if v > 0 else math.nan

    full = est(frame["w"].fill_null(0.0).to_numpy())
    r = np.array([est(frame[c].fill_null(0.0).to_numpy()) for c in reps])
    c = full if center == "full_sample" else r.mean()
    return full, float((np.array(coefs) * (r - c) ** 2).sum())


@pytest.mark.parametrize("center", ["rep_mean", "full_sample"])
@pytest.mark.parametrize("kind", ["cov", "corr"])
@pytest.mark.parametrize("domain", ["whole", "mask", "by", "by_and_mask"])
def test_estimates_and_variances_follow_the_formula(internal, kind, center, domain):
    f = rep_frame()
    kw = dict(center=center)
    if domain in ("mask", "by_and_mask"):
        kw["domain_mask_col"] = "dom"
    if domain in ("by", "by_and_mask"):
        kw["by_col"] = "g"
    out = call(internal, f, ["y", "x2"], ["x", "y"], kind, **kw)
    groups = ["b", "a", "c"] if "by_col" in kw else [None]
    assert out.columns == (["g"] if "by_col" in kw else []) + list(SCHEMA)
    assert out.height == 2 * len(groups)
    dom = f["dom"].to_numpy()
    for t, row in enumerate(out.iter_rows(named=True)):
        g = groups[t // 2]
        assert (row["y"], row["x"]) == [("y", "x"), ("x2", "y")][t % 2]
        mult = np.ones(f.height) if "domain_mask_col" not in kw else dom.copy()
        if g is not None:
            assert row["g"] == g
            mult = np.where((f["g"] == g).fill_null(False).to_numpy(), mult, 0.0)
        want_est, want_var = formula(f, row["y"], row["x"], kind, center, REPS, COEFS, mult)
        assert row["est"] == pytest.approx(want_est, rel=1e-12)
        assert row["var"] == pytest.approx(want_var, rel=1e-10)
        assert row["se"] == math.sqrt(row["var"])
        # n: the rows of the domain (mask not 0.0), rows with a missing y or x included
        assert row["n"] == (np.count_nonzero(mult) if g is not None or "domain_mask_col" in kw else f.height)
        assert row["df"] == len(REPS) - 1
        assert row["kind"] == kind


@pytest.mark.parametrize("kw", [{}, dict(domain_mask_col="dom"), dict(by_col="g"),
                                dict(by_col="g", domain_mask_col="dom")], ids=["whole", "mask", "by", "by_mask"])
@pytest.mark.parametrize("kind", ["cov", "corr"])
def test_missing_y_or_x_leaves_the_row_out_everywhere(internal, kind, kw):
    # Rows 3, 8, 17 and 40 lack y or x: the estimates are those of the frame without them, bit
    # for bit, in the full sample and in every replicate; `n` still counts them.
    f = rep_frame()
    complete = f.filter(pl.col("y").is_not_null() & pl.col("x").is_not_null())
    out = call(internal, f, kind=kind, center="full_sample", **kw)
    ref = call(internal, complete, kind=kind, center="full_sample", **kw)
    cols = [c for c in out.columns if c != "n"]
    assert bits(out.select(cols)) == bits(ref.select(cols))
    if not kw:
        assert out["n"].to_list() == [f.height]


@pytest.mark.parametrize("by", [None, "g"])
def test_domain_multipliers_scale_the_full_sample_and_every_replicate(internal, by):
    # Multipliers 0, 0.5 and 1 act as if they had been applied to the full-sample and replicate
    # weights beforehand (bit for bit), with and without groups; n counts the non-zero ones.
    f = rep_frame(nulls=False)
    scaled = f.with_columns([pl.col(c) * pl.col("dom") for c in ["w", *REPS]])
    out = call(internal, f, ["y", "x2"], ["x", "x"], "corr", domain_mask_col="dom", by_col=by)
    ref = call(internal, scaled, ["y", "x2"], ["x", "x"], "corr", by_col=by)
    cols = [c for c in out.columns if c != "n"]
    assert bits(out.select(cols)) == bits(ref.select(cols))
    if by is None:
        assert out["n"].to_list() == [int((f["dom"] != 0).sum())] * 2
    else:
        want = {g: int(((f["g"] == g) & (f["dom"] != 0)).sum()) for g in "abc"}
        assert out["n"].to_list() == [want[g] for g in out["g"]]
        # a mask value NaN on rows outside a group does not reach that group
        nan_mask = f.with_columns(pl.when(pl.col("g") == "a").then(float("nan")).otherwise(pl.col("dom")).alias("dom"))
        other = call(internal, nan_mask, ["y", "x2"], ["x", "x"], "corr", domain_mask_col="dom", by_col=by)
        assert bits(other.filter(pl.col("g") != "a")) == bits(out.filter(pl.col("g") != "a"))
        assert all(math.isnan(v) for v in other.filter(pl.col("g") == "a")["est"])


@pytest.mark.parametrize("what", [("r1", math.inf), ("w", math.nan), ("w", -math.inf), ("y", math.inf)],
                         ids=["replicate_weight_inf", "weight_nan", "weight_minus_inf", "value_inf"])
@pytest.mark.parametrize("where", ["other_group", "outside_mask", "lacking_x"])
def test_a_row_left_out_never_reaches_an_estimate(internal, where, what):
    # A row of another group, outside the domain (multiplier 0) or lacking x takes no part in an
    # estimate, in the full sample and in every replicate: a non-finite weight or value on it
    # changes nothing there (0 x inf would have made the sums NaN).
    f = rep_frame()
    dom = f["dom"].to_numpy()
    kw = {"other_group": dict(by_col="g"), "outside_mask": dict(domain_mask_col="dom"), "lacking_x": {}}[where]
    row = {"other_group": next(i for i, g in enumerate(f["g"]) if g == "a" and f["x"][i] is not None),
           "outside_mask": int(np.flatnonzero(dom == 0.0)[0]), "lacking_x": 8}[where]
    col, value = what
    odd = f.with_columns(pl.when(pl.int_range(pl.len()) == row).then(value).otherwise(pl.col(col)).alias(col))
    for kind in ("cov", "corr"):
        want = call(internal, f, ["y", "x2"], ["x", "x"], kind, center="full_sample", **kw)
        got = call(internal, odd, ["y", "x2"], ["x", "x"], kind, center="full_sample", **kw)
        if where == "other_group":
            want, got = want.filter(pl.col("g") != "a"), got.filter(pl.col("g") != "a")
        assert bits(got) == bits(want)


def test_groups_pairs_and_counts(internal):
    f = rep_frame()
    out = call(internal, f, ["y", "x2"], ["x", "y"], by_col="g")
    assert out.schema == pl.Schema({"g": pl.String, **SCHEMA})
    assert out["g"].to_list() == ["b", "b", "a", "a", "c", "c"]  # first appearance, group-major
    assert out["y"].to_list() == ["y", "x2"] * 3 and out["x"].to_list() == ["x", "y"] * 3
    counts = {g: int((f["g"] == g).sum()) for g in "abc"}
    assert out["n"].to_list() == [counts[g] for g in out["g"]]
    assert sum(counts.values()) == f.height - 2  # rows without a by-value are in no group


@pytest.mark.parametrize("by", [None, "g"])
def test_no_pairs_and_no_groups_give_empty_frames(internal, by):
    out = call(internal, rep_frame(), [], [], by_col=by)
    assert out.height == 0 and out.columns == (["g"] if by else []) + list(SCHEMA)
    f = rep_frame().with_columns(pl.lit(None, dtype=pl.String).alias("g"))
    out = call(internal, f, by_col="g")
    assert out.height == 0 and out.schema == pl.Schema({"g": pl.String, **SCHEMA})


def test_no_replicates_give_zero_variance(internal):
    out = call(internal, rep_frame(), ["y", "x2"], ["x", "y"], "corr", reps=[], coefs=[])
    assert out["var"].to_list() == [0.0, 0.0] and out["se"].to_list() == [0.0, 0.0]
    assert out["df"].to_list() == [0, 0]


@pytest.mark.parametrize("center", ["rep_mean", "full_sample"])
def test_group_without_weight(internal, center):
    # Group "a" has no full-sample weight: est NaN, and under the full-sample centre var and se NaN.
    # Its replicate correlations are finite, so the replicate mean centre gives a number; its
    # replicate covariances are NaN, since the full-sample count of the n / (n - 1) factor is 0.
    f = rep_frame(nulls=False).with_columns(pl.when(pl.col("g") == "a").then(0.0).otherwise(pl.col("w")).alias("w"))
    for kind in ("corr", "cov"):
        out = call(internal, f, kind=kind, center=center, by_col="g").filter(pl.col("g") == "a").row(0, named=True)
        assert math.isnan(out["est"])
        assert math.isnan(out["var"]) == (center == "full_sample" or kind == "cov")
        assert math.isnan(out["se"]) == math.isnan(out["var"])


def test_negative_coefficient_gives_nan_se(internal):
    out = call(internal, rep_frame(), coefs=[-5.0, 0.0, 0.0, 0.0, 0.0])
    assert out["var"][0] < 0 and math.isnan(out["se"][0])


def test_storage_form_does_not_change_the_bits(internal):
    # A missing replicate weight is the weight 0.0 in that replicate: the copied form of a frame
    # with nulls equals the in-place form of the same frame with zeros.
    f = rep_frame()
    zeros = f.with_columns(pl.when(pl.int_range(pl.len()) % 7 == 2).then(0.0).otherwise(pl.col("r1")).alias("r1"))
    holes = f.with_columns(pl.when(pl.int_range(pl.len()) % 7 == 2).then(None).otherwise(pl.col("r1")).alias("r1"))
    for kw in ({}, dict(by_col="g", domain_mask_col="dom")):
        ref = call(internal, zeros, ["y", "x2"], ["x", "y"], "corr", center="full_sample", **kw)
        assert bits(call(internal, holes, ["y", "x2"], ["x", "y"], "corr", center="full_sample", **kw)) == bits(ref)


ERROR_CASES = [
    # the kind is parsed before any column is read
    ("bad kind", dict(kind="Bad_Kind", w="nope"), RuntimeError,
     "unknown association kind 'bad-kind'; expected 'corr' or 'cov'"),
    # centre, coefficient count, pair lengths: in this order, before the kind and the columns
    ("centre first", dict(center="middle", coefs=[1.0], ys=["y", "x"], kind="bad"), ValueError,
     "Unknown center: middle. Use 'replicate_mean' or 'full_sample'"),
    ("count before pairs", dict(coefs=[1.0], ys=["y", "x"], kind="bad"), ValueError,
     "rep_coefs has 1 entries but there are 5 replicate weight columns"),
    ("pairs before kind and columns", dict(ys=["y", "x"], kind="bad", w="nope"), ValueError,
     "pair columns must be equal length, got 2 and 1"),
    ("weight first", dict(w="nope", ys=["zz"]), RuntimeError, 'not found: "nope" not found'),
    ("y before x", dict(ys=["zz"], xs=["qq"]), RuntimeError, 'not found: "zz" not found'),
    ("pair type", dict(xs=["g"]), RuntimeError,
     "invalid series dtype: expected `Float64`, got `str` for series with name `g`"),
    ("replicates before by", dict(reps=["g", "r1"], coefs=[1.0, 1.0], by_col="zz"), RuntimeError,
     "invalid series dtype: expected `Float64`, got `str` for series with name `g`"),
    ("by type", dict(by_col="w", domain_mask_col="zz"), RuntimeError,
     "invalid series dtype: expected `String`, got `f64` for series with name `w`"),
    ("mask read with groups", dict(by_col="g", domain_mask_col="zz"), RuntimeError, 'not found: "zz" not found'),
    ("mask type", dict(domain_mask_col="g"), RuntimeError,
     "invalid series dtype: expected `Float64`, got `str` for series with name `g`"),
    ("by named like a result column", dict(by_col="kind"), RuntimeError,
     "duplicate: column with name 'kind' has more than one occurrence"),
]


@pytest.mark.parametrize("case", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors_and_their_order(internal, case):
    _, c, exc, message = case
    f = rep_frame().with_columns(pl.col("g").alias("kind"))
    c = dict(c)
    args = [c.pop(k, d) for k, d in (("ys", ["y"]), ("xs", ["x"]), ("kind", "cov"), ("w", "w"), ("reps", REPS),
                                     ("coefs", COEFS))]
    with pytest.raises(exc) as e:
        internal.replicate_assoc(f, *args, **c)
    assert str(e.value) == message
    assert e.value.__cause__ is None
