"""Behaviour of replicate_mean, replicate_total and replicate_ratio: the numbers against a
row-by-row reference with the same order of operations, missing inputs and domain masks,
undefined estimates, groups, type errors, and independence from the storage form."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from helpers import bits

FUNCS = ("mean", "total", "ratio")
NAN = math.nan


def call(internal, kind, frame, reps, coefs, *, y="y", x="x", w="w", **kw):
    if kind == "ratio":
        return internal.replicate_ratio(frame, y, x, w, reps, coefs, **kw)
    fn = internal.replicate_mean if kind == "mean" else internal.replicate_total
    return fn(frame, y, w, reps, coefs, **kw)


def sample(n=60, R=5, seed=1, missing=False):
    rng = np.random.default_rng(seed)
    w = rng.uniform(1.0, 4.0, size=n)
    y = rng.normal(5.0, 2.0, size=n).tolist()
    x = rng.uniform(0.5, 2.0, size=n).tolist()
    if missing:
        for i in range(2, n, 7):
            y[i] = None
        for i in range(4, n, 11):
            x[i] = None
    reps = [f"r{i}" for i in range(R)]
    mask = rng.choice([0.0, 1.0, 1.0, 0.5], size=n)
    frame = pl.DataFrame({
        "y": pl.Series(y, dtype=pl.Float64), "x": pl.Series(x, dtype=pl.Float64), "w": w,
        **{r: w * rng.uniform(0.2, 1.8, size=n) for r in reps},
        "g": pl.Series(rng.choice(["b", "a", "c"], size=n).tolist(), dtype=pl.String),
        "m": mask,
    })
    coefs = rng.uniform(0.1, 1.0, size=R).tolist()
    return frame, reps, coefs


# ---- a row-by-row reference ----------------------------------------------------------------------

def reference(kind, frame, reps, coefs, centre, by=None, mask=None):
    """The estimator written out: sums in row order, u = m * W, totals (y * W) * m, variances
    d * (coef * d) from -0.0, covariances (coef * d_a) * d_b."""
    y = [0.0 if v is None else v for v in frame["y"]]
    x = [0.0 if v is None else v for v in frame["x"]]
    present = [a is not None and (kind != "ratio" or b is not None) for a, b in zip(frame["y"], frame["x"])]
    m_col = None if mask is None else [0.0 if v is None else v for v in frame[mask]]
    any_missing = not all(present)
    if m_col is None and not any_missing:
        mult = None
    else:
        mult = [(1.0 if m_col is None else m_col[i]) if present[i] else 0.0 for i in range(frame.height)]
    weights = [frame["w"].to_list()] + [frame[r].to_list() for r in reps]
    groups = [None] * frame.height if by is None else frame[by].to_list()
    labels = [None] if by is None else list(dict.fromkeys(g for g in groups if g is not None))

    def estimate(W, label):
        num = den = 0.0
        for i in range(frame.height):
            if groups[i] != label:
                continue
            if kind == "total":
                num += y[i] * W[i] if mult is None else (y[i] * W[i]) * mult[i]
            else:
                u = W[i] if mult is None else mult[i] * W[i]
                num += y[i] * u
                den += u if kind == "mean" else x[i] * u
        if kind == "total":
            return num
        return num / den if den > 0 else NAN

    def centre_of(full, rr):
        return full if centre == "full_sample" else sum(rr, 0.0) / len(rr) if rr else 0.0

    rows, fulls, repl = [], [], []
    for label in labels:
        full = estimate(weights[0], label)
        rr = [estimate(W, label) for W in weights[1:]]
        if not rr:
            var = 0.0
        else:
            c = centre_of(full, rr)
            var = -0.0
            for r, k in zip(rr, coefs):
                d = r - c
                var += d * (k * d)
        n = sum(1 for i in range(frame.height) if groups[i] == label and (m_col is None or m_col[i] != 0.0))
        se = math.sqrt(var) if var >= 0 else NAN
        row = ([] if by is None else [label]) + ["y"] + (["x"] if kind == "ratio" else []) + \
            [full, se, var, len(reps) - 1 if reps else 0, n]
        rows.append(tuple(row))
        fulls.append(full)
        repl.append(rr)
    cov = []
    if by is not None:
        cs = [centre_of(f, rr) for f, rr in zip(fulls, repl)]
        k = len(labels)
        cov = [0.0] * (k * k)
        for a in range(k):
            for b in range(a, k):  # the upper triangle, mirrored
                if not reps:
                    continue
                s = -0.0
                for r in range(len(reps)):
                    s += (coefs[r] * (repl[a][r] - cs[a])) * (repl[b][r] - cs[b])
                cov[a * k + b] = cov[b * k + a] = s
    return rows, cov


def image(rows):
    return tuple(tuple(v.hex() if isinstance(v, float) and not math.isnan(v) else
                       ("nan" if isinstance(v, float) else v) for v in r) for r in rows)


@pytest.mark.parametrize("centre", ["rep_mean", "full_sample"])
@pytest.mark.parametrize("missing", [False, True], ids=["complete", "missing"])
@pytest.mark.parametrize("mask", [None, "m"])
@pytest.mark.parametrize("by", [None, "g"])
@pytest.mark.parametrize("kind", FUNCS)
def test_matches_the_row_by_row_reference_bit_for_bit(internal, kind, by, mask, missing, centre):
    frame, reps, coefs = sample(missing=missing)
    df, cov = call(internal, kind, frame, reps, coefs, center=centre, by_col=by, domain_mask_col=mask)
    rows, want_cov = reference(kind, frame, reps, coefs, centre, by=by, mask=mask)
    assert image(df.rows()) == image(rows)
    if by is None:
        assert cov is None
    else:
        assert bits(cov) == bits(want_cov)
        k = df.height
        for g in range(k):
            assert bits(cov[g * k + g]) == bits(df["var"][g])  # the diagonal is the variance


def test_result_schema(internal):
    frame, reps, coefs = sample()
    base = {"y": pl.String, "est": pl.Float64, "se": pl.Float64, "var": pl.Float64, "df": pl.UInt32, "n": pl.UInt32}
    ratio = {"y": pl.String, "x": pl.String} | {k: v for k, v in base.items() if k != "y"}
    for kind in FUNCS:
        want = ratio if kind == "ratio" else base
        assert dict(call(internal, kind, frame, reps, coefs)[0].schema) == want
        assert dict(call(internal, kind, frame, reps, coefs, by_col="g")[0].schema) == {"g": pl.String} | want
    df, _ = call(internal, "ratio", frame, reps, coefs, y="x", x="y")
    assert df["y"][0] == "x" and df["x"][0] == "y"


# ---- missing inputs and the domain mask ----------------------------------------------------------

def test_missing_value_leaves_its_weight_out_everywhere(internal):
    # 1, missing, 3 with unit weights: mean 2 (not 4/3), in every replicate too.
    f = pl.DataFrame({"y": [1.0, None, 3.0], "x": [1.0, 1.0, None], "w": [1.0, 1.0, 1.0],
                      "r1": [1.0, 5.0, 1.0], "r2": [2.0, 7.0, 2.0]})
    df, _ = internal.replicate_mean(f, "y", "w", ["r1", "r2"], [1.0, 1.0], center="full_sample")
    assert df.row(0) == ("y", 2.0, 0.0, 0.0, 1, 3)  # every replicate mean is 2 as well; n counts all rows
    # ratio: a row missing its numerator or its denominator leaves both sums
    df, _ = internal.replicate_ratio(f, "y", "x", "w", ["r1", "r2"], [1.0, 1.0], center="full_sample")
    assert df.row(0) == ("y", "x", 1.0, 0.0, 0.0, 1, 3)
    # a total adds nothing for a missing value either way
    df, _ = internal.replicate_total(f, "y", "w", ["r1"], [1.0], center="full_sample")
    assert df["est"][0] == 4.0


@pytest.mark.parametrize("kind", FUNCS)
def test_mask_of_zeros_and_ones_equals_the_filtered_frame(internal, kind):
    frame, reps, coefs = sample(missing=True)
    frame = frame.with_columns(m=pl.when(pl.col("m") == 0.0).then(0.0).otherwise(1.0))
    kept = frame.filter(pl.col("m") == 1.0)
    for by in (None, "g"):
        got = call(internal, kind, frame, reps, coefs, by_col=by, domain_mask_col="m")
        want = call(internal, kind, kept, reps, coefs, by_col=by)
        if by is not None:  # group order follows the whole frame; match by label
            order = got[0]["g"].to_list()
            assert sorted(order) == sorted(want[0]["g"].to_list())
        assert bits(got[0].sort("g") if by else got[0]) == bits(want[0].sort("g") if by else want[0])
        assert got[0]["n"].sum() == kept.height


def test_fractional_mask_scales_full_sample_and_replicate_weights(internal):
    frame, reps, coefs = sample(missing=True)
    half = frame.with_columns(m=pl.lit(0.5))
    scaled = frame.with_columns([pl.col(c) * 0.5 for c in ["w", *reps]])
    for kind in FUNCS:
        for by in (None, "g"):
            got = call(internal, kind, half, reps, coefs, by_col=by, domain_mask_col="m")
            want = call(internal, kind, scaled, reps, coefs, by_col=by)
            assert bits(got) == bits(want)


def test_with_groups_the_mask_restricts_every_group(internal):
    f = pl.DataFrame({"g": ["a", "b", "a", "b", "c", "a"], "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
                      "x": [1.0] * 6, "w": [1.0] * 6, "r1": [1.0, 2.0, 1.0, 2.0, 1.0, 1.0],
                      "m": [1.0, 0.0, 0.0, 0.0, 1.0, 1.0]})
    mean, cov = internal.replicate_mean(f, "y", "w", ["r1"], [1.0], by_col="g", domain_mask_col="m")
    assert mean["g"].to_list() == ["a", "b", "c"]  # a group whose rows are all masked out is listed
    assert mean["est"][0] == 3.5 and math.isnan(mean["est"][1]) and mean["est"][2] == 5.0
    assert mean["n"].to_list() == [2, 0, 1]
    assert len(cov) == 9 and math.isnan(cov[4])
    total, _ = internal.replicate_total(f, "y", "w", ["r1"], [1.0], by_col="g", domain_mask_col="m")
    assert total["est"].to_list() == [7.0, 0.0, 5.0]
    assert total["n"].to_list() == [2, 0, 1]


@pytest.mark.parametrize("kind", FUNCS)
def test_mask_column_is_read_with_groups_too(internal, kind):
    frame, reps, coefs = sample()
    frame = frame.with_columns(mi=pl.col("m").cast(pl.Int64), mb=pl.col("m") > 0)
    for by in (None, "g"):
        with pytest.raises(RuntimeError, match='^not found: "absent" not found$'):
            call(internal, kind, frame, reps, coefs, by_col=by, domain_mask_col="absent")
        with pytest.raises(RuntimeError) as e:
            call(internal, kind, frame, reps, coefs, by_col=by, domain_mask_col="mi")
        assert str(e.value) == "invalid series dtype: expected `Float64`, got `i64` for series with name `mi`"
        with pytest.raises(RuntimeError, match="got `bool` for series with name `mb`"):
            call(internal, kind, frame, reps, coefs, by_col=by, domain_mask_col="mb")


def test_mask_counts_nan_and_reads_missing_as_zero(internal):
    f = pl.DataFrame({"y": [1.0, 2.0, 3.0, 4.0], "w": [1.0] * 4, "r1": [1.0] * 4,
                      "m": [1.0, None, NAN, 0.0]})
    df, _ = internal.replicate_mean(f, "y", "w", ["r1"], [1.0], domain_mask_col="m")
    assert df["n"][0] == 2  # rows 0 and 2; the missing mask value is 0.0
    assert math.isnan(df["est"][0])  # the NaN multiplier reaches the sums


# ---- undefined estimates -----------------------------------------------------------------------

UNDEFINED = [
    # kind, y, x, w, replicate column, est, var with the replicate-mean and the full-sample centre
    # (None: NaN)
    ("mean", [1.0, 2.0], [1.0, 1.0], [1.0, -1.0], [1.0, 1.0], None, (0.0, None)),  # weights sum to 0
    ("mean", [1.0, 2.0], [1.0, 1.0], [-1.0, -2.0], [1.0, 1.0], None, (0.0, None)),
    ("mean", [1.0, 2.0], [1.0, 1.0], [1.0, 1.0], [0.0, 0.0], 1.5, (None, None)),  # replicate sum 0
    ("ratio", [1.0, 2.0], [-2.0, -2.0], [1.0, 1.0], [1.0, 1.0], None, (None, None)),  # denominator -4
    ("ratio", [1.0, 2.0], [2.0, 2.0], [1.0, 1.0], [1.0, -1.0], 0.75, (None, None)),  # replicate's is 0
    ("total", [1.0, 2.0], [1.0, 1.0], [0.0, 0.0], [0.0, 0.0], 0.0, (0.0, 0.0)),
]


@pytest.mark.parametrize("kind, y, x, w, rep, est, var", UNDEFINED)
def test_not_positive_denominators_give_nan(internal, kind, y, x, w, rep, est, var):
    f = pl.DataFrame({"y": y, "x": x, "w": w, "r1": rep})
    for centre, want_var in zip(("rep_mean", "full_sample"), var):
        df, _ = call(internal, kind, f, ["r1"], [1.0], center=centre)
        got_est, got_var, got_se = df["est"][0], df["var"][0], df["se"][0]
        assert math.isnan(got_est) if est is None else got_est == est
        assert math.isnan(got_var) and math.isnan(got_se) if want_var is None else got_var == want_var == got_se


def test_mask_selecting_no_row(internal):
    frame, reps, coefs = sample()
    frame = frame.with_columns(m=pl.lit(0.0))
    for kind in ("mean", "ratio"):
        df, _ = call(internal, kind, frame, reps, coefs, domain_mask_col="m")
        assert math.isnan(df["est"][0]) and math.isnan(df["var"][0]) and math.isnan(df["se"][0])
        assert df["n"][0] == 0
    df, _ = call(internal, "total", frame, reps, coefs, domain_mask_col="m")
    assert df.row(0)[1:] == (0.0, 0.0, 0.0, 4, 0)


def test_negative_coefficient_gives_nan_se(internal):
    f = pl.DataFrame({"y": [1.0, 2.0], "w": [1.0, 1.0], "r1": [1.0, 0.0], "r2": [0.0, 1.0]})
    df, _ = internal.replicate_mean(f, "y", "w", ["r1", "r2"], [-1.0, 0.5])
    assert df["var"][0] == -0.125 and math.isnan(df["se"][0])


# ---- groups --------------------------------------------------------------------------------------

def test_groups_in_first_appearance_order_missing_in_none(internal):
    f = pl.DataFrame({"g": ["a", "b", "a", None], "y": [1.0, 5.0, 3.0, 4.0], "w": [1.0] * 4,
                      "r1": [1.0, 1.0, 2.0, 9.0], "r2": [2.0, 1.0, 1.0, 9.0]})
    df, cov = internal.replicate_mean(f, "y", "w", ["r1", "r2"], [0.5, 0.5], by_col="g")
    assert df.select("g", "y", "est", "df", "n").rows() == [("a", "y", 2.0, 1, 2), ("b", "y", 5.0, 1, 1)]
    # replicate means of a: 7/3 and 5/3, centre 2: var 0.5 (1/9 + 1/9) = 1/9; b has none
    assert cov == pytest.approx([1 / 9, 0.0, 0.0, 0.0], abs=1e-15)
    assert cov[1] == cov[2]


@pytest.mark.parametrize("kind", FUNCS)
def test_all_missing_groups_and_no_replicates(internal, kind):
    frame, reps, coefs = sample()
    none = frame.with_columns(g=pl.lit(None, dtype=pl.String))
    df, cov = call(internal, kind, none, reps, coefs, by_col="g")
    assert df.height == 0 and cov == []
    assert df.columns[0] == "g"
    df, cov = call(internal, kind, frame, [], [], by_col="g")
    assert df["var"].to_list() == [0.0] * 3 and df["se"].to_list() == [0.0] * 3
    assert bits(cov) == bits([0.0] * 9)
    df, _ = call(internal, kind, frame, [], [])
    assert bits(df["var"][0]) == bits(0.0) and df["df"][0] == 0


@pytest.mark.parametrize("kind", FUNCS)
def test_empty_frame(internal, kind):
    frame, reps, coefs = sample(n=0)
    df, _ = call(internal, kind, frame, reps, coefs)
    assert df["n"][0] == 0
    assert (df["est"][0] == 0.0) if kind == "total" else math.isnan(df["est"][0])
    df, cov = call(internal, kind, frame, reps, coefs, by_col="g")
    assert df.height == 0 and cov == []


# ---- types and names -----------------------------------------------------------------------------

@pytest.mark.parametrize("kind", FUNCS)
def test_no_casts_and_errors_in_reading_order(internal, kind):
    frame, reps, coefs = sample()
    frame = frame.with_columns(yi=pl.col("y").cast(pl.Int64), gc=pl.col("g").cast(pl.Categorical),
                               gi=pl.col("r0").cast(pl.Int32), rs=pl.col("g"))
    cases = [
        (dict(y="yi"), "invalid series dtype: expected `Float64`, got `i64` for series with name `yi`"),
        (dict(y="nope", w="also_nope"), 'not found: "nope" not found'),
        (dict(w="g"), "invalid series dtype: expected `Float64`, got `str` for series with name `g`"),
        (dict(by_col="gc"), "invalid series dtype: expected `String`, got `cat` for series with name `gc`"),
        (dict(by_col="gi"), "invalid series dtype: expected `String`, got `i32` for series with name `gi`"),
        (dict(by_col="nope", domain_mask_col="m_absent"), 'not found: "nope" not found'),
        (dict(by_col="g", domain_mask_col="m_absent"), 'not found: "m_absent" not found'),
        (dict(domain_mask_col="m_absent", reps_=["nope"]), 'not found: "m_absent" not found'),
        (dict(reps_=["rs", "r1"]), "invalid series dtype: expected `Float64`, got `str` for series with name `rs`"),
        (dict(reps_=["r0", "nope"]), 'not found: "nope" not found'),
    ]
    if kind == "ratio":
        cases.append((dict(x="yi", w="nope"), "invalid series dtype: expected `Float64`, got `i64` for series with name `yi`"))
        cases.append((dict(y="w", x="nope"), 'not found: "nope" not found'))
    for kw, message in cases:
        kw = dict(kw)
        r = kw.pop("reps_", reps)
        with pytest.raises(RuntimeError) as e:
            call(internal, kind, frame, r, [1.0] * len(r), **kw)
        assert str(e.value) == message, kw


@pytest.mark.parametrize("name", ["n", "y", "est", "var"])
def test_group_column_named_like_a_result_column(internal, name):
    frame, reps, coefs = sample()
    renamed = frame.drop("y").with_columns(v=frame["y"]).rename({"g": name}) if name == "y" else frame.rename({"g": name})
    y = "v" if name == "y" else "y"
    with pytest.raises(RuntimeError) as e:
        internal.replicate_mean(renamed, y, "w", reps, coefs, by_col=name)
    assert str(e.value) == f"duplicate: column with name '{name}' has more than one occurrence"


def test_ratio_group_named_x_fails(internal):
    frame, reps, coefs = sample()
    f = frame.rename({"x": "d", "g": "x"})
    with pytest.raises(RuntimeError, match="^duplicate: column with name 'x'"):
        internal.replicate_ratio(f, "y", "d", "w", reps, coefs, by_col="x")
    df, _ = internal.replicate_mean(f, "y", "w", reps, coefs, by_col="x")  # no x column in a mean
    assert df.columns[0] == "x"


# ---- storage and threads -------------------------------------------------------------------------

def two_chunks(s: pl.Series, at: int) -> pl.Series:
    return pl.concat([s.slice(0, at), s.slice(at)], rechunk=False)


@pytest.mark.parametrize("kind", FUNCS)
def test_column_and_matrix_forms_give_identical_frames(internal, kind):
    frame, reps, coefs = sample(n=700, R=6, missing=True)
    split = frame.with_columns(two_chunks(frame["r3"], 300))
    assert split["r3"].n_chunks() == 2
    zero = frame.with_columns(pl.when(pl.int_range(pl.len()) == 3).then(0.0).otherwise(pl.col("r2")).alias("r2"))
    gap = frame.with_columns(pl.when(pl.int_range(pl.len()) == 3).then(None).otherwise(pl.col("r2")).alias("r2"))
    for by in (None, "g"):
        for mask in (None, "m"):
            for centre in ("rep_mean", "full_sample"):
                kw = dict(by_col=by, domain_mask_col=mask, center=centre)
                assert bits(call(internal, kind, split, reps, coefs, **kw)) == \
                    bits(call(internal, kind, frame, reps, coefs, **kw))
                # a missing replicate weight is the weight 0.0 of the matrix form
                assert bits(call(internal, kind, gap, reps, coefs, **kw)) == \
                    bits(call(internal, kind, zero, reps, coefs, **kw))
