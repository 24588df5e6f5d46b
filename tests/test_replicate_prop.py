"""replicate_prop: levels and their order, rows without a category, the domain mask, groups,
undefined shares, the covariance list, the order of checks, and independence from the storage
form."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from helpers import bits

REP = ["r0", "r1", "r2", "r3"]
COEFS = [0.75, 0.75, 0.75, 0.75]
SCHEMA = {"y": pl.String, "level": pl.String, "est": pl.Float64, "se": pl.Float64, "var": pl.Float64,
          "df": pl.UInt32, "n": pl.UInt32}
# rows without a category: never a group's first row
MISSING_AT = [10, 17, 24, 31, 38, 45, 52]


def rep_frame(seed=61, n=90) -> pl.DataFrame:
    """Weights w, replicate weights r0..r3, categories of every kind with missing values at
    MISSING_AT (s String, k Int64, b Boolean, cat Categorical), a group column g whose first
    rows are a, b, c and which has missing values, and a 0/1 mask mk."""
    rng = np.random.default_rng(seed)
    w = rng.uniform(1.0, 4.0, size=n)
    cols = {"w": w}
    for r in range(len(REP)):
        cols[f"r{r}"] = w * rng.uniform(0.0, 2.0, size=n)
    s = rng.choice(np.array(["lo", "mid", "hi", "10", "2"]), size=n).tolist()
    k = rng.choice(np.array([10, 2, -3, 0, 7]), size=n).tolist()
    b = (rng.random(n) < 0.4).tolist()
    g = rng.choice(np.array(["a", "b", "c"]), size=n).tolist()
    g[:3] = ["a", "b", "c"]
    for i in range(5, n, 13):
        g[i] = None
    for i in MISSING_AT:
        s[i] = k[i] = b[i] = None
    mk = (rng.random(n) < 0.7).astype(float)
    return pl.DataFrame(cols).with_columns(
        pl.Series("s", s, dtype=pl.String), pl.Series("k", k, dtype=pl.Int64), pl.Series("b", b, dtype=pl.Boolean),
        pl.Series("cat", s, dtype=pl.Categorical), pl.Series("g", g, dtype=pl.String), pl.Series("mk", mk))


def prop(internal, frame, col, rep=REP, coefs=COEFS, **kw):
    return internal.replicate_prop(frame, col, "w", rep, coefs, **kw)


def without_n(result):
    df, cov = result
    return bits((df.drop("n"), cov))


# ---- levels ---------------------------------------------------------------------------------------

# (id, category, levels, a category that must give the same result bit for bit or None)
LEVELS = [
    ("text", pl.Series(["10", "2", "b", None, "10", "2"]), ["10", "2", "b"], None),
    ("int64", pl.Series([10, 2, None, 2, 10, 2], dtype=pl.Int64), ["2", "10"], None),
    ("int32", pl.Series([10, 2, None, 2, 10, 2], dtype=pl.Int32), ["2", "10"],
     pl.Series([10, 2, None, 2, 10, 2], dtype=pl.Int64)),
    ("negative", pl.Series([-3, 0, 7, 7, None, -3], dtype=pl.Int16), ["-3", "0", "7"], None),
    ("uint8", pl.Series([255, 0, 7, 7, 0, 255], dtype=pl.UInt8), ["0", "7", "255"],
     pl.Series([255, 0, 7, 7, 0, 255], dtype=pl.Int64)),
    ("uint64", pl.Series([2**63 - 1, 0, 5, 5, 0, 1], dtype=pl.UInt64), ["0", "1", "5", str(2**63 - 1)], None),
    ("boolean", pl.Series([True, False, None, True, True, False]), ["0", "1"],
     pl.Series([1, 0, None, 1, 1, 0], dtype=pl.Int64)),
    ("missing is not level 0", pl.Series([5, None, 5, 3, None, 3], dtype=pl.Int64), ["3", "5"], None),
    ("bytes", pl.Series(["é", "z", "e", "Z", "", "é"]), ["", "Z", "e", "z", "é"], None),
    ("categorical", pl.Series(["lo", "hi", None, "mid", "hi", "lo"], dtype=pl.Categorical), ["hi", "lo", "mid"],
     pl.Series(["lo", "hi", None, "mid", "hi", "lo"])),
]


@pytest.mark.parametrize("values,levels,same_as", [c[1:] for c in LEVELS], ids=[c[0] for c in LEVELS])
def test_levels_in_order(internal, values, levels, same_as):
    frame = pl.DataFrame({"c": values, "w": [1.0, 2.0, 3.0, 1.5, 2.5, 4.0], "r0": [1.0, 0.0, 3.0, 2.0, 2.5, 1.0],
                          "r1": [2.0, 2.0, 0.0, 1.5, 0.5, 4.0]})
    got, cov = internal.replicate_prop(frame, "c", "w", ["r0", "r1"], [0.5, 0.5])
    assert dict(got.schema) == SCHEMA
    assert got["level"].to_list() == levels
    assert got["y"].to_list() == ["c"] * len(levels)
    assert got["n"].to_list() == [6] * len(levels) and got["df"].to_list() == [1] * len(levels)
    assert len(cov) == len(levels) ** 2
    assert sum(got["est"]) == pytest.approx(1.0, rel=1e-15)
    if same_as is not None:
        other = frame.with_columns(same_as.alias("c"))
        assert bits((got, cov)) == bits(internal.replicate_prop(other, "c", "w", ["r0", "r1"], [0.5, 0.5]))


def test_text_levels_in_the_order_of_taylor_prop(internal):
    frame = rep_frame(seed=60).with_columns(
        pl.Series("t", ["é", "z", "e", "Z", "", "ab", "a", "b\x00", "b", "10", "2", None] * 7 + ["ÿ"] * 6))
    want = internal.taylor_prop(frame, "t", "w")[0]["level"].to_list()
    assert prop(internal, frame, "t")[0]["level"].to_list() == want
    assert prop(internal, frame, "t", by_col="g")[0]["level"].to_list() == want * 3


def test_a_small_case_by_hand(internal):
    frame = pl.DataFrame({"c": ["a", "b", "a", None], "w": [1.0, 1.0, 2.0, 5.0],
                          "r0": [1.0, 0.0, 1.0, 1.0], "r1": [0.0, 1.0, 1.0, 1.0]})
    # shares: full a 3/4, b 1/4; replicate 0: 1, 0; replicate 1: 1/2, 1/2
    for center in ("rep_mean", "full_sample"):
        got, cov = internal.replicate_prop(frame, "c", "w", ["r0", "r1"], [0.5, 0.5], center=center)
        assert got.select("level", "est", "se", "var", "n").rows() == [
            ("a", 0.75, 0.25, 0.0625, 4), ("b", 0.25, 0.25, 0.0625, 4)]
        assert cov == [0.0625, -0.0625, -0.0625, 0.0625]
    got, _ = internal.replicate_prop(frame, "c", "w", ["r0", "r1"], [0.5, 0.5], center="full_sample",
                                     degrees_of_freedom=9)
    assert got["df"].to_list() == [9, 9]


# ---- rows without a category --------------------------------------------------------------------


@pytest.mark.parametrize("col", ["s", "k", "b", "cat"])
@pytest.mark.parametrize("by", [None, "g"])
def test_a_row_without_category_is_left_out(internal, col, by):
    frame = rep_frame()
    # the rows without a category weigh much: kept in a denominator they would show
    heavy = frame.with_columns(
        [pl.when(pl.int_range(pl.len()).is_in(MISSING_AT)).then(pl.col(c) * 1000.0).otherwise(pl.col(c)).alias(c)
         for c in ["w", *REP]])
    dropped = frame.filter(~pl.int_range(pl.len()).is_in(MISSING_AT))
    got = prop(internal, heavy, col, by_col=by)
    assert without_n(got) == without_n(prop(internal, dropped, col, by_col=by))
    # the rows still count in n
    if by is None:
        assert set(got[0]["n"]) == {frame.height}
    else:
        counts = dict(frame.group_by("g").len().drop_nulls().iter_rows())
        assert {g: n for g, n in zip(got[0]["g"], got[0]["n"])} == counts
    if by is None:
        assert sum(got[0]["est"]) == pytest.approx(1.0, rel=1e-14)


# ---- the domain mask -----------------------------------------------------------------------------


def scaled(frame, mask):
    """The frame with its full-sample and replicate weights multiplied by the mask."""
    return frame.with_columns([(pl.col(c) * pl.col(mask)).alias(c) for c in ["w", *REP]])


@pytest.mark.parametrize("col", ["s", "k"])
@pytest.mark.parametrize("by", [None, "g"])
def test_mask_multiplies_full_sample_and_replicate_weights(internal, col, by):
    frame = rep_frame(seed=62).with_columns(
        pl.when(pl.int_range(pl.len()) == 7).then(0.5).otherwise(pl.col("mk")).alias("mk"))
    got = prop(internal, frame, col, by_col=by, domain_mask_col="mk")
    assert without_n(got) == without_n(prop(internal, scaled(frame, "mk"), col, by_col=by))
    assert without_n(got) != without_n(prop(internal, frame, col, by_col=by))
    # n counts the rows in the domain, rows without a category included
    inside = frame.filter(pl.col("mk") != 0.0)
    if by is None:
        assert set(got[0]["n"]) == {inside.height}
    else:
        counts = dict(inside.group_by("g").len().drop_nulls().iter_rows())
        assert {g: n for g, n in zip(got[0]["g"], got[0]["n"])} == counts


def test_mask_edges(internal):
    frame = pl.DataFrame({
        "c": ["x", "y", "z", "x", "y", "x"], "w": [1.0, 2.0, 3.0, 1.0, 2.0, 1.0],
        "r0": [1.0, 1.0, 1.0, 1.0, 1.0, 1.0], "g": ["a", "a", "a", "b", "b", "c"],
        "mk": [1.0, 1.0, 0.0, 1.0, 1.0, 0.0], "nan": [1.0, math.nan, 1.0, 1.0, 1.0, 1.0]})
    got, _ = internal.replicate_prop(frame, "c", "w", ["r0"], [1.0], domain_mask_col="mk")
    # z lies outside the domain: still a level, with share 0
    assert got.select("level", "est", "n").rows() == [("x", 2 / 6, 4), ("y", 4 / 6, 4), ("z", 0.0, 4)]
    got, _ = internal.replicate_prop(frame, "c", "w", ["r0"], [1.0], by_col="g", domain_mask_col="mk")
    # group c has no row in the domain: listed, its shares undefined
    c = got.filter(pl.col("g") == "c")
    assert c["n"].to_list() == [0, 0, 0] and all(math.isnan(v) for v in c["est"])
    assert got.filter(pl.col("g") == "a")["n"].to_list() == [2, 2, 2]
    # a NaN multiplier is in the domain and spreads
    got, _ = internal.replicate_prop(frame, "c", "w", ["r0"], [1.0], domain_mask_col="nan")
    assert set(got["n"]) == {6} and all(math.isnan(v) for v in got["est"])


# ---- undefined and empty shares ----------------------------------------------------------------


def test_zero_weights(internal):
    frame = pl.DataFrame({"c": ["x", "y", "x", "z"], "w": [1.0, 2.0, 1.0, 0.0], "w0": [0.0] * 4,
                          "r0": [1.0, 1.0, 2.0, 0.0], "r1": [0.0, 0.0, 0.0, 0.0], "r2": [2.0, 1.0, 1.0, 0.0]})
    for center in ("rep_mean", "full_sample"):
        # z only in rows of zero weight: share 0
        got, cov = internal.replicate_prop(frame, "c", "w", ["r0", "r2"], [0.5, 0.5], center=center)
        z = got.row(2, named=True)
        assert (z["level"], z["est"], z["var"], z["se"]) == ("z", 0.0, 0.0, 0.0)
        # a replicate with weights all zero: NaN shares, so NaN variances and covariances
        got, cov = internal.replicate_prop(frame, "c", "w", ["r0", "r1", "r2"], [0.5, 0.5, 0.5], center=center)
        assert not any(math.isnan(v) for v in got["est"])
        assert all(math.isnan(v) for v in got["var"]) and all(math.isnan(v) for v in cov)
    # full-sample weights all zero: every share NaN
    got, cov = internal.replicate_prop(frame, "c", "w0", ["r0"], [1.0], center="full_sample")
    assert all(math.isnan(v) for v in got["est"]) and all(math.isnan(v) for v in got["var"])


@pytest.mark.parametrize("by", [None, "g"])
def test_no_replicates(internal, by):
    got, cov = internal.replicate_prop(rep_frame(), "s", "w", [], [], by_col=by)
    assert got.height > 0 and set(got["df"]) == {0}
    assert set(got["var"]) == {0.0} and set(got["se"]) == {0.0}
    assert cov == [0.0] * got.height ** 2


@pytest.mark.parametrize("height,category", [(0, "s"), (0, "k"), (4, "s"), (4, "b")])
def test_no_category_gives_no_rows(internal, height, category):
    frame = pl.DataFrame({"s": [None] * height, "k": [None] * height, "b": [None] * height, "w": [1.0] * height,
                          "r0": [1.0] * height, "g": ["a"] * height, "mk": [1.0] * height},
                         schema={"s": pl.String, "k": pl.Int64, "b": pl.Boolean, "w": pl.Float64, "r0": pl.Float64,
                                 "g": pl.String, "mk": pl.Float64})
    for kw in ({}, dict(domain_mask_col="mk")):
        got, cov = internal.replicate_prop(frame, category, "w", ["r0"], [1.0], **kw)
        assert got.height == 0 and cov == [] and dict(got.schema) == SCHEMA
        got, cov = internal.replicate_prop(frame, category, "w", ["r0"], [1.0], by_col="g", **kw)
        assert got.height == 0 and cov == [] and dict(got.schema) == {"g": pl.String} | SCHEMA


# ---- groups -----------------------------------------------------------------------------------------


def test_groups(internal):
    frame = rep_frame(seed=63).with_columns(
        # a level held only by a row without group; a group that lacks level "hi"
        pl.when(pl.int_range(pl.len()) == 5).then(pl.lit("only")).otherwise(pl.col("s")).alias("s"),
    ).with_columns(pl.when((pl.col("g") == "b") & (pl.col("s") == "hi")).then(pl.lit("lo"))
                   .otherwise(pl.col("s")).alias("s"))
    assert frame["g"][5] is None
    got, cov = prop(internal, frame, "s", by_col="g")
    assert dict(got.schema) == {"g": pl.String} | SCHEMA
    levels = sorted(set(frame["s"].drop_nulls()), key=str.encode)
    assert "only" in levels
    groups = list(dict.fromkeys(frame["g"].drop_nulls()))
    r = got.height
    assert r == len(groups) * len(levels) and len(cov) == r * r
    assert got["g"].to_list() == [g for g in groups for _ in levels]
    assert got["level"].to_list() == levels * len(groups)
    est = {(g, lvl): e for g, lvl, e in zip(got["g"], got["level"], got["est"])}
    assert est[("b", "hi")] == 0.0 and all(est[(g, "only")] == 0.0 for g in groups)
    # each group's shares are those of the whole-sample call on the group's rows
    for g in groups:
        alone, _ = prop(internal, frame.filter(pl.col("g") == g), "s")
        mine = got.filter(pl.col("g") == g)
        shared = mine.filter(pl.col("level").is_in(alone["level"].to_list()))
        assert bits(shared.drop("g").rows()) == bits(alone.rows())
        assert set(mine.filter(~pl.col("level").is_in(alone["level"].to_list()))["est"]) == {0.0}
    # the covariance: symmetric, its diagonal the variances
    for i in range(r):
        assert bits(cov[i * r + i]) == bits(got["var"][i])
        for j in range(i):
            assert cov[i * r + j] == cov[j * r + i]


def test_whole_sample_covariance(internal):
    got, cov = prop(internal, rep_frame(seed=64), "k", center="full_sample")
    k = got.height
    for i in range(k):
        assert bits(cov[i * k + i]) == bits(got["var"][i])
        # every replicate's shares add to 1, so each row of the covariance adds to 0
        assert abs(sum(cov[i * k:(i + 1) * k])) < 1e-12 * max(cov)
        for j in range(k):
            assert cov[i * k + j] == cov[j * k + i]


# ---- errors -----------------------------------------------------------------------------------------


def _error_frame() -> pl.DataFrame:
    return pl.DataFrame({
        "c": ["a", "b", "a", "b"], "w": [1.0, 2.0, 1.0, 1.0], "r0": [1.0, 1.0, 2.0, 1.0], "r1": [1.0, 0.0, 1.0, 1.0],
        "wi": pl.Series([1, 2, 3, 4], dtype=pl.Int64), "f": [1.0, 2.0, 1.0, 2.0], "f32": pl.Series([1.0] * 4, dtype=pl.Float32),
        "d": pl.Series([1, 2, 3, 4], dtype=pl.Date), "t": pl.Series([1, 2, 3, 4], dtype=pl.Time),
        "e": pl.Series(["x", "y", "x", "y"], dtype=pl.Enum(["y", "x"])), "nul": pl.Series([None] * 4, dtype=pl.Null),
        "big": pl.Series([2**63, 1, 1, 1], dtype=pl.UInt64), "g": ["a", "a", "b", "b"],
        "gi": pl.Series([1, 1, 2, 2], dtype=pl.Int64), "level": ["a", "a", "b", "b"], "mk": [1.0, 0.0, 1.0, 1.0],
    })


def unsupported(dtype, col):
    return (f"prop() does not support dtype {dtype} for column '{col}'. "
            "Use a String, Categorical, Boolean, or integer column.")


def chunked_r0(frame):
    return frame.with_columns(pl.concat([frame["r0"][:2], frame["r0"][2:]], rechunk=False))


NOT_FOUND = 'not found: "zz" not found'
W_INT = "invalid series dtype: expected `Float64`, got `i64` for series with name `wi`"
BY_INT = "invalid series dtype: expected `String`, got `i64` for series with name `gi`"

# (id, category, keywords, frame change, message)
ERRORS = [
    ("missing category column", "zz", dict(weight_col="zz"), None, NOT_FOUND),
    ("missing weight column", "c", dict(weight_col="zz"), None, NOT_FOUND),
    ("integer weight column", "c", dict(weight_col="wi"), None, W_INT),
    ("integer replicate column", "c", dict(rep=["wi", "zz"]), None,
     "invalid series dtype: expected `Float64`, got `i64` for series with name `wi`"),
    ("replicate column before mask", "f", dict(rep=["zz", "r1"], domain_mask_col="wi"), None, NOT_FOUND),
    ("integer mask", "f", dict(domain_mask_col="wi"), None,
     "invalid series dtype: expected `Float64`, got `i64` for series with name `wi`"),
    ("mask before category type", "f", dict(domain_mask_col="zz"), None, NOT_FOUND),
    ("float category", "f", {}, None, unsupported("Float64", "f")),
    ("float32 category", "f32", {}, None, unsupported("Float32", "f32")),
    ("date category", "d", {}, None, unsupported("Date", "d")),
    ("time category", "t", {}, None, unsupported("Time", "t")),
    ("enum category", "e", {}, None, unsupported("Enum", "e")),
    ("null category", "nul", {}, None, unsupported("Null", "nul")),
    ("integer beyond 64 bits", "big", {}, None,
     "prop() cannot read column 'big' as 64-bit integers: it holds a value outside their range"),
    # the column form stops at the chunked r0; the category type comes before the matrix
    ("category type before the matrix", "f", dict(rep=["r0", "zz"]), chunked_r0, unsupported("Float64", "f")),
    ("matrix reports the rest", "c", dict(rep=["r0", "zz"]), chunked_r0, NOT_FOUND),
    ("grouped: weight before by column", "c", dict(weight_col="wi", by_col="gi"), None, W_INT),
    ("grouped: missing by column", "c", dict(by_col="zz"), None, NOT_FOUND),
    ("grouped: integer by column", "c", dict(by_col="gi"), None, BY_INT),
    ("grouped: by column before mask", "c", dict(by_col="gi", domain_mask_col="zz"), None, BY_INT),
    ("grouped: the mask is read", "c", dict(by_col="g", domain_mask_col="zz"), None, NOT_FOUND),
    ("grouped: mask before replicates", "c", dict(by_col="g", domain_mask_col="wi", rep=["zz", "r1"]), None,
     "invalid series dtype: expected `Float64`, got `i64` for series with name `wi`"),
    ("grouped: replicates before category type", "f", dict(by_col="g", rep=["r0", "zz"]), None, NOT_FOUND),
    ("grouped: category type", "d", dict(by_col="g"), None, unsupported("Date", "d")),
    ("by column named like a result column", "c", dict(by_col="level"), None,
     "duplicate: column with name 'level' has more than one occurrence"),
]


@pytest.mark.parametrize("col,kw,change,msg", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_errors_in_order_of_checks(internal, col, kw, change, msg):
    kw = dict(kw)
    frame = _error_frame() if change is None else change(_error_frame())
    weight = kw.pop("weight_col", "w")
    rep = kw.pop("rep", ["r0", "r1"])
    with pytest.raises(RuntimeError) as info:
        internal.replicate_prop(frame, col, weight, rep, [0.5] * len(rep), **kw)
    assert type(info.value) is RuntimeError
    assert str(info.value) == msg
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_checks_before_any_lookup(internal):
    with pytest.raises(ValueError, match=r"^rep_coefs has 1 entries but there are 2 replicate weight columns$"):
        internal.replicate_prop(_error_frame(), "zz", "zz", ["zz", "zz"], [1.0], by_col="zz")
    with pytest.raises(ValueError, match=r"^Unknown center: rep mean\. Use 'replicate_mean' or 'full_sample'$"):
        internal.replicate_prop(_error_frame(), "zz", "zz", ["zz"], [1.0, 2.0], center="rep mean")
    with pytest.raises(TypeError):
        internal.replicate_prop(_error_frame(), "c", "w", ["r0"], [1.0], center=None)


# ---- independence from storage and threads -------------------------------------------------------


@pytest.mark.parametrize("col", ["s", "k", "b", "cat"])
def test_column_and_matrix_forms_agree(internal, col):
    frame = rep_frame(seed=65)
    matrix = chunked_r0(frame)
    assert matrix["r0"].n_chunks() == 2
    for kw in ({}, dict(domain_mask_col="mk"), dict(center="full_sample")):
        assert bits(prop(internal, matrix, col, **kw)) == bits(prop(internal, frame, col, **kw))
    # a missing replicate weight reads as 0.0
    holed = frame.with_columns(pl.when(pl.int_range(pl.len()) == 3).then(None).otherwise(pl.col("r2")).alias("r2"))
    zeroed = frame.with_columns(pl.when(pl.int_range(pl.len()) == 3).then(0.0).otherwise(pl.col("r2")).alias("r2"))
    for by in (None, "g"):
        assert bits(prop(internal, holed, col, by_col=by)) == bits(prop(internal, zeroed, col, by_col=by))
