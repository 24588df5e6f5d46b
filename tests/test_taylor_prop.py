"""taylor_prop and taylor_prop_multi: levels and their order, the indicator's missing-value
rule, grouped shares, frames, covariance lists and the order of checks."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from conftest import chunked, chunked_except_first, survey_frame
from helpers import DESIGN, TWO_STAGE, bits

SCHEMA = {"y": pl.String, "level": pl.String, "est": pl.Float64, "se": pl.Float64, "var": pl.Float64,
          "df": pl.UInt32, "n": pl.UInt32, "deff": pl.Float64}


def byte_order(texts):
    return sorted(set(texts), key=lambda t: t.encode())


def category_frame(seed=41, **kw) -> pl.DataFrame:
    """The survey frame with categories: c (String with missing values), k (5 levels, complete)."""
    base = survey_frame(seed=seed, **kw)
    rng = np.random.default_rng(seed)
    n = base.height
    c = rng.choice(np.array(["b", "B", "a", "ä", "10", "2"]), size=n).tolist()
    for i in range(0, n, 9):
        c[i] = None
    k = rng.choice(np.array(["u", "v", "w", "x", "z"]), size=n).tolist()
    return base.with_columns(pl.Series("c", c, dtype=pl.String), pl.Series("k", k, dtype=pl.String))


def indicator(frame, col, level):
    """The level's 0/1 indicator as a Float64 column, missing where the category is missing."""
    return frame.with_columns((pl.col(col).cast(pl.String) == level).cast(pl.Float64).alias("ind"))


# ---- levels -----------------------------------------------------------------------------------

LEVEL_CASES = [
    ("int", pl.Series([10, 2, 9, None, 2, 10], dtype=pl.Int32), ["10", "2", "9"]),
    ("text", pl.Series(["b", "B", "a", "b", None, "a"]), ["B", "a", "b"]),
    ("negative int64", pl.Series([-1, 0, -10, 5, None, 0], dtype=pl.Int64), ["-1", "-10", "0", "5"]),
    ("uint8", pl.Series([255, 0, 7, 7, 0, 255], dtype=pl.UInt8), ["0", "255", "7"]),
    ("boolean", pl.Series([True, False, None, True, True, False]), ["false", "true"]),
    ("bytes", pl.Series(["é", "z", "e", "Z", "", "é"]), ["", "Z", "e", "z", "é"]),
    ("categorical", pl.Series(["lo", "hi", "mid", None, "hi", "lo"], dtype=pl.Categorical), ["hi", "lo", "mid"]),
    ("enum", pl.Series(["z", "a", "m", "a", None, "z"], dtype=pl.Enum(["z", "m", "a"])), ["a", "m", "z"]),
]


@pytest.mark.parametrize("name,values,levels", LEVEL_CASES, ids=[c[0] for c in LEVEL_CASES])
def test_levels_are_sorted_bytewise_texts(internal, name, values, levels):
    frame = pl.DataFrame({"c": values, "w": [1.0, 2.0, 3.0, 1.5, 2.5, 4.0]})
    assert byte_order(values.cast(pl.String).drop_nulls().to_list()) == levels
    got, cov = internal.taylor_prop(frame, "c", "w")
    assert dict(got.schema) == SCHEMA
    assert got["level"].to_list() == levels
    assert got["y"].to_list() == ["c"] * len(levels)
    assert len(cov) == len(levels) ** 2
    assert sum(got["est"]) == pytest.approx(1.0, rel=1e-15)
    # each level is the weighted mean of its indicator, missing categories left out
    for row in got.iter_rows(named=True):
        m, _ = internal.taylor_mean(indicator(frame, "c", row["level"]), "ind", "w")
        assert bits(row["est"]) == bits(m["est"][0]) and bits(row["var"]) == bits(m["var"][0])


def test_categorical_by_name_over_chunks_with_different_dictionaries(internal):
    frame = category_frame(seed=42)
    cut = frame.height // 3
    parts = [frame.slice(0, cut), frame.slice(cut, cut), frame.slice(2 * cut)]
    # each chunk's dictionary holds only its own categories, in its own order of appearance
    cats = pl.concat([p["c"].reverse().cast(pl.Categorical).reverse() for p in parts], rechunk=False)
    assert cats.n_chunks() == 3
    with_cats = frame.with_columns(cats.alias("c"))
    as_cat = chunked_except_first(with_cats.select(["w", *[c for c in with_cats.columns if c != "w"]]), 3)
    assert as_cat["c"].n_chunks() > 1 and as_cat["w"].n_chunks() == 1  # not merged by the entry
    want = internal.taylor_prop(frame, "c", "w", **DESIGN)
    assert bits(internal.taylor_prop(as_cat, "c", "w", **DESIGN)) == bits(want)
    assert bits(internal.taylor_prop(as_cat, "c", "w", by_col="g", **DESIGN)) == \
        bits(internal.taylor_prop(frame, "c", "w", by_col="g", **DESIGN))
    # chunks that hold different categories
    small = pl.concat([pl.Series("c", v, dtype=pl.Categorical) for v in (["y", "x"], ["z", "x", "z"], [None, "w"])],
                      rechunk=False)
    frames = [pl.DataFrame({"w": [1.0, 2.0, 3.0, 1.0, 2.0, 5.0, 4.0], "c": s}) for s in (small, small.cast(pl.String))]
    assert frames[0]["c"].n_chunks() == 3
    got, want = (internal.taylor_prop(f, "c", "w") for f in frames)
    assert got[0]["level"].to_list() == ["w", "x", "y", "z"]
    assert bits(got) == bits(want)
    enum = frame.with_columns(pl.col("k").cast(pl.Enum(["z", "x", "w", "v", "u"])))
    assert bits(internal.taylor_prop_multi(chunked(enum, 3), ["k"], "w", **DESIGN)) == \
        bits(internal.taylor_prop_multi(frame, ["k"], "w", **DESIGN))


# ---- whole sample -----------------------------------------------------------------------------


def test_whole_sample_rows_are_means_of_indicators(internal):
    frame = category_frame(seed=43, ssu_per_psu=(1, 3))
    calib = dict(calib_kind="poststratification", calib_cells=["ps"], calib_prev_wgt="w")
    for extra in ({}, dict(deff_ref="wr"), calib):
        got, cov = internal.taylor_prop(frame, "c", "w", **TWO_STAGE, **extra)
        assert got["level"].to_list() == byte_order(frame["c"].drop_nulls().to_list())
        k = got.height
        for i, row in enumerate(got.iter_rows(named=True)):
            m, _ = internal.taylor_mean(indicator(frame, "c", row["level"]), "ind", "w", **TWO_STAGE, **extra)
            assert bits(tuple(row.values())[2:]) == bits(m.row(0)[1:])
            assert cov[i * k + i] == pytest.approx(row["var"], rel=1e-12)
            for j in range(k):
                assert cov[i * k + j] == cov[j * k + i]
        # the shares of a complete partition sum to 1, so every row of the covariance sums to 0
        assert sum(got["est"]) == pytest.approx(1.0, rel=1e-14)
        for i in range(k):
            assert abs(sum(cov[i * k:(i + 1) * k])) < 1e-12 * max(cov)


def test_missing_category_counts_in_n_and_df(internal):
    frame = pl.DataFrame({"c": ["a", "b", None, "a", "b", "b"], "w": [1.0, 2.0, 5.0, 1.0, 1.0, 3.0]})
    got, cov = internal.taylor_prop(frame, "c", "w")
    assert got["level"].to_list() == ["a", "b"]
    assert got["est"].to_list() == pytest.approx([2 / 8, 6 / 8], rel=1e-15)
    assert got["n"].to_list() == [6, 6] and got["df"].to_list() == [5, 5]
    assert len(cov) == 4


def test_constant_category(internal):
    frame = pl.DataFrame({"c": pl.Series([3, 3, None, 3], dtype=pl.Int16), "w": [1.0, 2.0, 3.0, 4.0]})
    got, cov = internal.taylor_prop(frame, "c", "w")
    r = got.row(0, named=True)
    assert got.height == 1 and r["level"] == "3"
    assert (r["est"], r["var"], r["se"]) == (1.0, 0.0, 0.0) and math.isnan(r["deff"])
    assert cov == [0.0]


@pytest.mark.parametrize("height", [0, 4])
def test_no_present_category_gives_an_empty_result(internal, height):
    frame = pl.DataFrame({"c": [None] * height, "w": [1.0] * height, "g": ["a"] * height},
                         schema={"c": pl.String, "w": pl.Float64, "g": pl.String})
    got, cov = internal.taylor_prop(frame, "c", "w")
    assert got.height == 0 and cov == [] and dict(got.schema) == SCHEMA
    got, cov = internal.taylor_prop(frame, "c", "w", by_col="g")
    assert got.height == 0 and cov == [] and dict(got.schema) == {"g": pl.String} | SCHEMA
    assert internal.taylor_prop_multi(frame, ["c", "c"], "w").height == 0


# ---- by group ---------------------------------------------------------------------------------


def test_grouped_rows_are_domain_means_of_indicators(internal):
    frame = category_frame(seed=44).with_columns(
        pl.when(pl.int_range(pl.len()) % 10 == 4).then(None).otherwise(pl.col("g")).alias("g"))
    got, cov = internal.taylor_prop(frame, "c", "w", by_col="g", **DESIGN)
    assert dict(got.schema) == {"g": pl.String} | SCHEMA
    levels = byte_order(frame["c"].drop_nulls().to_list())
    groups = list(dict.fromkeys(frame["g"].drop_nulls().to_list()))  # order of first appearance
    k, r = len(levels), got.height
    assert got["g"].to_list() == [g for g in groups for _ in levels]
    assert got["level"].to_list() == levels * len(groups)
    assert len(cov) == r * r
    for lvl in levels:
        m, mcov = internal.taylor_mean(indicator(frame, "c", lvl), "ind", "w", by_col="g", **DESIGN)
        rows = got.filter(pl.col("level") == lvl)
        assert bits(rows.drop("level", "y").rows()) == bits(m.drop("y").rows())
        at = [groups.index(g) * k + levels.index(lvl) for g in m["g"]]
        for a, i in enumerate(at):
            for b, j in enumerate(at):
                assert cov[i * r + j] == pytest.approx(mcov[a * len(at) + b], rel=1e-12, abs=1e-18)
    # rows with a missing by-value belong to no group
    counts = frame["g"].drop_nulls().value_counts()
    assert dict(zip(got["g"], got["n"])) == dict(zip(counts["g"], counts["count"]))


def test_grouped_shares_of_present_categories_add_to_one(internal):
    # group a has a row without category (weight 100): it is out of a's shares altogether
    frame = pl.DataFrame({
        "c": ["x", "y", None, "x", "y", "y", "z"],
        "w": [1.0, 3.0, 100.0, 2.0, 2.0, 1.0, 1.0],
        "g": ["a", "a", "a", "a", "b", "b", "b"],
    })
    got, _ = internal.taylor_prop(frame, "c", "w", by_col="g")
    est = {(g, lvl): e for g, lvl, e in zip(got["g"], got["level"], got["est"])}
    assert est[("a", "x")] == pytest.approx(3 / 6, rel=1e-15)
    assert est[("a", "y")] == pytest.approx(3 / 6, rel=1e-15)
    assert est[("b", "y")] == pytest.approx(3 / 4, rel=1e-15)
    for g in ("a", "b"):
        assert sum(e for (h, _), e in est.items() if h == g) == pytest.approx(1.0, rel=1e-15)
    assert dict(zip(got["g"], got["n"])) == {"a": 4, "b": 3}


def test_level_absent_from_a_group(internal):
    frame = pl.DataFrame({"c": ["x", "y", "x", "y", "y", "z"], "w": [1.0, 3.0, 2.0, 2.0, 1.0, 1.0],
                          "g": ["a", "a", "a", "b", "b", "b"]})
    got, cov = internal.taylor_prop(frame, "c", "w", by_col="g")
    r = got.filter((pl.col("g") == "a") & (pl.col("level") == "z")).row(0, named=True)
    assert (r["est"], r["var"], r["se"]) == (0.0, 0.0, 0.0) and math.isnan(r["deff"])
    i = got["g"].to_list().index("a") + got["level"].to_list().index("z")
    assert all(cov[i * got.height + j] == 0.0 for j in range(got.height))


def test_group_without_any_present_category_is_reported(internal):
    # its shares are undefined: NaN with n 0, while the other group is estimated
    frame = pl.DataFrame({"c": ["x", "y", None, None], "w": [1.0, 3.0, 3.0, 4.0], "g": ["a", "a", "b", "b"]})
    got, cov = internal.taylor_prop(frame, "c", "w", by_col="g")
    b = got.filter(pl.col("g") == "b")
    assert b["level"].to_list() == ["x", "y"] and b["n"].to_list() == [0, 0]
    assert all(math.isnan(v) for col in ("est", "se", "var", "deff") for v in b[col])
    assert got.filter(pl.col("g") == "a")["est"].to_list() == [0.25, 0.75]
    assert [math.isnan(v) for v in cov] == [False, False, True, True] * 2 + [True] * 8


# ---- taylor_prop_multi ------------------------------------------------------------------------


def test_multi_rows_equal_whole_sample_calls(internal):
    frame = category_frame(seed=45, ssu_per_psu=(1, 3)).with_columns(
        pl.col("ps").alias("ps_int"), (pl.col("r1") == 1).alias("flag"))
    names = ["c", "k", "ps_int", "c", "flag"]
    for extra in ({}, dict(deff_ref="wr"), dict(singleton_method="adjust")):
        got = internal.taylor_prop_multi(frame, names, "w", **TWO_STAGE, **extra)
        assert dict(got.schema) == SCHEMA
        want = pl.concat([internal.taylor_prop(frame, v, "w", **TWO_STAGE, **extra)[0] for v in names])
        assert bits(got) == bits(want)


def test_multi_with_no_columns_still_builds_the_design(internal, design_frame):
    got = internal.taylor_prop_multi(design_frame, [], "w", **DESIGN)
    assert got.height == 0 and dict(got.schema) == SCHEMA
    with pytest.raises(RuntimeError, match="^design column must be String or integer, got Float64$"):
        internal.taylor_prop_multi(design_frame, [], "w", strata_col="fpc")


# ---- errors -----------------------------------------------------------------------------------


def _error_frame() -> pl.DataFrame:
    return pl.DataFrame({
        "c": ["a", "b", "a", "b"],
        "w": [1.0, 2.0, 1.0, 1.0],
        "w0": [0.0, 0.0, 0.0, 0.0],
        "wg": [1.0, 1.0, 0.0, 0.0],
        "wi": pl.Series([1, 2, 3, 4], dtype=pl.Int64),
        "sf": [1.0, 1.0, 2.0, 2.0],
        "g": ["a", "a", "b", "b"],
        "gi": pl.Series([1, 1, 2, 2], dtype=pl.Int64),
        "gc": pl.Series(["a", "a", "b", "b"], dtype=pl.Categorical),
        "level": ["a", "a", "b", "b"],
        "lst": [[1], [2], [3], [4]],
        "d": pl.Series([1, 2, 3, 4], dtype=pl.Date),
    })


NOT_FOUND = 'not found: "zz" not found'
W_INT = "invalid series dtype: expected `Float64`, got `i64` for series with name `wi`"
DESIGN_F64 = "design column must be String or integer, got Float64"
DEFF = "unknown deff reference 'WR'; expected 'wor' or 'wr'"
LIST_CAST = "cannot cast List type (inner: 'Int64', to: 'String')"

# (id, functions, value column(s), keywords, exception, message); "prop" is taylor_prop,
# "multi" taylor_prop_multi with the value column as a list of one.
ERRORS = [
    ("missing category column", ("prop", "multi"), "zz", {}, RuntimeError, NOT_FOUND),
    ("missing weight before category", ("prop", "multi"), "zz", dict(weight_col="zz"), RuntimeError, NOT_FOUND),
    ("integer weight", ("prop", "multi"), "c", dict(weight_col="wi"), RuntimeError, W_INT),
    ("missing strata", ("prop", "multi"), "c", dict(strata_col="zz"), RuntimeError, NOT_FOUND),
    ("category that cannot be cast", ("prop", "multi"), "lst", {}, RuntimeError, LIST_CAST),
    ("date category", ("prop",), "d", {}, RuntimeError, "casting from Date to String not supported"),
    ("category before by column", ("prop",), "zz", dict(by_col="gi"), RuntimeError, NOT_FOUND),
    ("missing by column", ("prop",), "c", dict(by_col="zz"), RuntimeError, NOT_FOUND),
    ("integer by column", ("prop",), "c", dict(by_col="gi"), RuntimeError,
     "invalid series dtype: expected `String`, got `i64` for series with name `gi`"),
    ("categorical by column", ("prop",), "c", dict(by_col="gc"), RuntimeError,
     "invalid series dtype: expected `String`, got `cat` for series with name `gc`"),
    ("by column before design", ("prop",), "c", dict(by_col="gi", strata_col="sf"), RuntimeError,
     "invalid series dtype: expected `String`, got `i64` for series with name `gi`"),
    ("cast before design", ("prop",), "lst", dict(strata_col="sf"), RuntimeError, LIST_CAST),
    ("design before category", ("multi",), "zz", dict(strata_col="sf"), RuntimeError, DESIGN_F64),
    ("design error", ("prop", "multi"), "c", dict(psu_col="sf"), RuntimeError, DESIGN_F64),
    ("zero weights", ("prop", "multi"), "c", dict(weight_col="w0"), RuntimeError, "Sum of weights is zero"),
    ("design before zero weights", ("prop",), "c", dict(weight_col="w0", strata_col="sf"), RuntimeError, DESIGN_F64),
    ("zero weights in a group", ("prop",), "c", dict(weight_col="wg", by_col="g"), RuntimeError,
     "Sum of weights is zero in domain"),
    ("by column named like a result column", ("prop",), "c", dict(by_col="level"), RuntimeError,
     "duplicate: column with name 'level' has more than one occurrence"),
    ("deff reference first", ("prop", "multi"), "zz", dict(deff_ref="WR", by_col="gi"), ValueError, DEFF),
]
ERROR_PARAMS = [pytest.param(fn, col, kw, exc, msg, id=f"{name}-{fn}")
                for name, fns, col, kw, exc, msg in ERRORS for fn in fns]


@pytest.mark.parametrize("fn,col,kw,exc,msg", ERROR_PARAMS)
def test_errors_in_order_of_checks(internal, fn, col, kw, exc, msg):
    kw = dict(kw)
    w = kw.pop("weight_col", "w")
    with pytest.raises(exc) as info:
        if fn == "prop":
            internal.taylor_prop(_error_frame(), col, w, **kw)
        else:
            kw.pop("by_col", None)
            internal.taylor_prop_multi(_error_frame(), [col], w, **kw)
    assert type(info.value) is exc
    assert str(info.value) == msg
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_multi_reports_the_first_bad_column(internal):
    with pytest.raises(RuntimeError, match='^not found: "zz" not found$'):
        internal.taylor_prop_multi(_error_frame(), ["c", "zz", "lst"], "w")
    with pytest.raises(RuntimeError) as info:
        internal.taylor_prop_multi(_error_frame(), ["c", "lst", "zz"], "w")
    assert str(info.value) == LIST_CAST
    with pytest.raises(TypeError):
        internal.taylor_prop_multi(_error_frame(), "c", "w")
