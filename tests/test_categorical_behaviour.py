"""tabulate_rs, ttest_rs and ranktest_rs: result layouts, errors and their order, the edge cases of
tables, t-tests and rank tests and the decisions on faults (chunks, threads and the lock: in
test_invariance.py)."""

from __future__ import annotations

import math
import time

import numpy as np
import polars as pl
import pytest

from conftest import survey_frame
from helpers import DESIGN, TWO_STAGE, bits

F64, U32, STR = pl.Float64, pl.UInt32, pl.String
TABLE_SCHEMA = dict(rowvar=STR, colvar=STR, est=F64, se=F64, cv=F64, deff=F64, df=U32, n=U32)
TEST_SCHEMA = dict(stat=STR, value=F64, df=F64, df2=F64, p_value=F64)
ONE_SCHEMA = dict(type=STR, y=STR, estimate=F64, diff=F64, se=F64, t=F64, df=F64, p_value=F64, n=U32)
TWO_SCHEMA = dict(type=STR, y=STR, group=STR, level_0=STR, level_1=STR, diff=F64, se=F64, t=F64, df=F64,
                  p_value=F64, mean_0=F64, mean_1=F64, se_0=F64, se_1=F64, n=U32)
RANK2_SCHEMA = dict(type=STR, method=STR, y=STR, group=STR, delta=F64, se=F64, t=F64, df=F64, p_value=F64, n=U32)
RANKK_SCHEMA = dict(type=STR, method=STR, y=STR, group=STR, ndf=U32, ddf=F64, chisq=F64, f_stat=F64,
                    p_value=F64, n=U32)


@pytest.fixture(scope="module")
def frame():
    f = survey_frame(seed=21)
    rng = np.random.default_rng(3)
    return f.with_columns(pl.Series("dom", rng.random(f.height) < 0.6), pl.Series("k", rng.integers(0, 4, f.height)))


def test_result_layouts(internal, frame):
    table, tests = internal.tabulate_rs(frame, "g", "w", colvar_col="r1", **DESIGN)
    assert dict(table.schema) == TABLE_SCHEMA and dict(tests.schema) == TEST_SCHEMA
    assert tests["stat"].to_list() == ["chisq", "f"] and math.isnan(tests["df2"][0])
    one_way, empty = internal.tabulate_rs(frame, "g", "w", **DESIGN)
    assert dict(empty.schema) == TEST_SCHEMA and empty.height == 0
    assert one_way["colvar"].to_list() == ["", "", ""] and one_way["est"].sum() == pytest.approx(1.0, abs=1e-14)
    cases = [(internal.ttest_rs(frame, "y", "w", **DESIGN), ONE_SCHEMA, "one-sample"),
             (internal.ttest_rs(frame, "y", "w", group_col="r1", **DESIGN), TWO_SCHEMA, "two-sample"),
             (internal.ranktest_rs(frame, "y", "r1", "w", **DESIGN), RANK2_SCHEMA, "two-sample"),
             (internal.ranktest_rs(frame, "y", "g", "w", **DESIGN), RANKK_SCHEMA, "k-sample")]
    for got, schema, kind in cases:
        assert dict(got.schema) == schema and got["type"].to_list() == [kind]
    two = cases[1][0].row(0, named=True)
    assert (two["group"], two["level_0"], two["level_1"], two["n"]) == ("r1", "0", "1", frame.height)
    assert two["mean_1"] - two["mean_0"] == pytest.approx(two["diff"], rel=1e-12)


def test_text_signatures(internal):
    assert internal.ttest_rs.__text_signature__.startswith("(data, y_col, weight_col, group_col=None, ")
    assert "null_value=0.0" in internal.ttest_rs.__text_signature__
    assert internal.ranktest_rs.__text_signature__.startswith("(data, y_col, group_col, weight_col, ")
    assert "compute_totals=False" in internal.tabulate_rs.__text_signature__
    for fn in (internal.ttest_rs, internal.ranktest_rs, internal.tabulate_rs):
        assert fn.__doc__ is None


# ---- errors, in the order the computations meet them ------------------------------------------

def _bad_frame():
    f = survey_frame(seed=2).head(30)
    return f.with_columns(
        pl.col("y").cast(pl.Float32).alias("y32"), pl.lit(0.0).alias("w0"), pl.lit([1]).alias("lst"),
        pl.Series("y_nan", [None] * 30, dtype=pl.Float64), pl.col("psu").cast(pl.Float64).alias("psu_f"),
        pl.Series("gg", ["a", "b", "c"] * 10), pl.Series("one", ["a"] * 30), pl.Series(
            "half", ["a"] * 15 + ["b"] * 15), pl.col("w").cast(pl.Float32).alias("w32"))


ERRORS = [
    # tabulate_rs: lookups in step order, then the Float64 reads, then the estimators
    ("tabulate_rs", ("g", "w"), dict(domain_col="nope", strata_col="nope2"), RuntimeError, 'not found: "nope" not found'),
    ("tabulate_rs", ("g", "w"), dict(domain_col="lst"), RuntimeError, None),
    ("tabulate_rs", ("g", "w32"), dict(strata_col="nope"), RuntimeError,
     "invalid series dtype: expected `Float64`, got `f32` for series with name `w32`"),
    ("tabulate_rs", ("g", "w"), dict(strata_col="nope", fpc_col="y32"), RuntimeError, 'not found: "nope" not found'),
    ("tabulate_rs", ("g", "w"), dict(fpc_ssu_col="y32"), RuntimeError,
     "invalid series dtype: expected `Float64`, got `f32` for series with name `y32`"),
    ("tabulate_rs", ("lst", "w"), {}, RuntimeError, None),
    ("tabulate_rs", ("g", "w0"), dict(strata_col="strata", psu_col="psu"), RuntimeError, "Sum of weights is zero"),
    ("tabulate_rs", ("g", "w0"), dict(strata_col="lst"), RuntimeError, "design column must be String or integer, got List"),
    ("tabulate_rs", ("g", "w0"), dict(strata_col="strata", psu_col="psu", ssu_col="lst"), RuntimeError,
     "Sum of weights is zero"),
    ("tabulate_rs", ("g", "w"), dict(compute_totals=None), TypeError, None),
    ("tabulate_rs", ("g", "w"), dict(calib_cells="ps"), TypeError, None),
    # ttest_rs
    ("ttest_rs", ("y", "w"), dict(by_col="nope", strata_col="nope2"), RuntimeError, 'not found: "nope" not found'),
    ("ttest_rs", ("y32", "w"), dict(strata_col="nope"), RuntimeError, 'not found: "nope" not found'),
    ("ttest_rs", ("y32", "w"), dict(fpc_col="w32"), RuntimeError,
     "invalid series dtype: expected `Float64`, got `f32` for series with name `w32`"),
    ("ttest_rs", ("y32", "w"), {}, RuntimeError, "invalid series dtype: expected `Float64`, got `f32` for series with name `y32`"),
    ("ttest_rs", ("y", "w0"), dict(strata_col="lst"), RuntimeError, "Sum of weights is zero"),
    ("ttest_rs", ("y", "w0"), dict(domain_col="gg", domain_val="a", strata_col="lst"), RuntimeError,
     "Sum of weights is zero in domain"),
    ("ttest_rs", ("y", "w"), dict(psu_col="psu_f"), RuntimeError, "design column must be String or integer, got Float64"),
    ("ttest_rs", ("y", "w"), dict(group_col="gg"), RuntimeError, "Two-sample t-test requires exactly 2 groups, found 3"),
    ("ttest_rs", ("y", "w"), dict(group_col="one"), RuntimeError, "Two-sample t-test requires exactly 2 groups, found 1"),
    ("ttest_rs", ("y_nan", "w"), dict(group_col="half"), RuntimeError, "Singular X'WX matrix"),
    ("ttest_rs", ("y", "w"), dict(group_col="nope"), RuntimeError, 'not found: "nope" not found'),
    ("ttest_rs", ("y", "w"), dict(null_value=None), TypeError, None),
    ("ttest_rs", ("y", "w"), dict(null_value="5"), TypeError, None),
    # ranktest_rs
    ("ranktest_rs", ("y", "one", "w"), {}, RuntimeError, "Rank test requires at least 2 groups with positive weight, found 1"),
    ("ranktest_rs", ("y", "gg", "w0"), {}, RuntimeError, "Rank test requires at least 2 groups with positive weight, found 0"),
    ("ranktest_rs", ("y", "gg", "w"), dict(strata_col="lst"), RuntimeError, None),
    ("ranktest_rs", ("y", "gg", "w"), dict(strata_col="strata", psu_col="psu", ssu_col="psu_f"), RuntimeError,
     "design column must be String or integer, got Float64"),
    ("ranktest_rs", ("y", "half", "w"), dict(ssu_col="psu_f", psu_col="psu"), RuntimeError,
     "design column must be String or integer, got Float64"),
    ("ranktest_rs", ("y", "half", "w32"), {}, RuntimeError,
     "invalid series dtype: expected `Float64`, got `f32` for series with name `w32`"),
]


@pytest.mark.parametrize("fn, args, kw, exc, msg", ERRORS)
def test_errors(internal, fn, args, kw, exc, msg):
    with pytest.raises(exc) as info:
        getattr(internal, fn)(_bad_frame(), *args, **kw)
    if msg is not None:
        assert str(info.value) == msg
    assert info.value.__cause__ is None


def test_by_level_errors(internal):
    f = _bad_frame().with_columns(pl.col("gg").alias("__qel_by_domain__"))
    with pytest.raises(RuntimeError, match="^duplicate: column with name '__qel_by_domain__' has more than one occurrence$"):
        internal.ttest_rs(f, "y", "w", by_col="gg")
    with pytest.raises(RuntimeError, match='^not found: "nope" not found$'):
        internal.ranktest_rs(_bad_frame(), "y", "half", "w", by_col="gg", domain_col="nope", domain_val="a")
    # a level in which one group has no row of positive weight fails the whole call
    f = _bad_frame().with_columns(pl.Series("b2", ["x"] * 10 + ["y"] * 20))
    with pytest.raises(RuntimeError, match="^Two-sample t-test requires exactly 2 groups, found 1$"):
        internal.ttest_rs(f, "y", "w", group_col="half", by_col="b2")


# ---- tables -----------------------------------------------------------------------------------

def test_table_rows_missing_categories_and_domain(internal, frame):
    f = frame.with_columns(
        pl.when(pl.int_range(pl.len()) % 7 == 0).then(None).otherwise(pl.col("g")).alias("g"),
        pl.when(pl.int_range(pl.len()) % 11 == 0).then(None).otherwise(pl.col("dom")).alias("dom"))
    table, _ = internal.tabulate_rs(f, "g", "w", domain_col="dom", **DESIGN)
    in_dom = f.filter(pl.col("dom").fill_null(False))
    assert table["n"].to_list() == [in_dom.height] * 3  # rows with a missing category still count
    assert table["est"].sum() == pytest.approx(1.0, abs=1e-14)
    # a missing domain value is outside the domain, exactly as false
    same, _ = internal.tabulate_rs(f.with_columns(pl.col("dom").fill_null(False)), "g", "w", domain_col="dom", **DESIGN)
    assert bits(same) == bits(table)
    totals, _ = internal.tabulate_rs(f, "g", "w", domain_col="dom", compute_totals=True, **DESIGN)
    want = in_dom.filter(pl.col("g").is_not_null()).group_by("g").agg(pl.col("w").sum()).sort("g")["w"].to_list()
    assert totals["est"].to_list() == pytest.approx(want, rel=1e-13)
    assert totals["cv"].to_list() == pytest.approx((totals["se"] / totals["est"]).abs().to_list(), rel=1e-15)
    assert totals["deff"].to_list() == table["deff"].to_list() and totals["df"].to_list() == table["df"].to_list()


@pytest.mark.parametrize("values, order", [
    (["10", "9", "b", "a", "2.5", " 3"], ["2.5", " 3", "9", "10", "a", "b"]),
    (["1a", "inf", "a1", "-inf", "0", "NaN", "B", "a"], ["-inf", "0", "inf", "NaN", "1a", "B", "a", "a1"]),
    (["abc", "ab", "+.5", "5.", "1e3", "1e", "- 1"], ["+.5", "5.", "1e3", "- 1", "1e", "ab", "abc"]),
])
def test_level_order_is_numbers_first(internal, values, order):
    f = pl.DataFrame({"c": values, "w": [1.0] * len(values)})
    table, _ = internal.tabulate_rs(f, "c", "w")
    assert table["rowvar"].to_list() == order


def test_two_way_labels_sort_as_text_and_split_at_first_separator(internal):
    f = pl.DataFrame({"r": [10, 2, 10, 2], "c": ["x", "x", "y__by__z", "y__by__z"], "w": [1.0, 2.0, 3.0, 4.0]})
    table, _ = internal.tabulate_rs(f, "r", "w", colvar_col="c")
    assert list(zip(table["rowvar"], table["colvar"])) == [("10", "x"), ("10", "y__by__z"), ("2", "x"), ("2", "y__by__z")]


def test_degenerate_tables(internal, frame):
    # one column level: (R-1)(C-1) = 0
    _, tests = internal.tabulate_rs(frame.with_columns(pl.lit("k").alias("c1")), "g", "w", colvar_col="c1", **DESIGN)
    assert tests.rows() == [("chisq", pytest.approx(0.0, abs=1e-12), 0.0, pytest.approx(math.nan, nan_ok=True), 1.0),
                            ("f", 0.0, 0.0, 0.0, 1.0)]
    # an empty domain: no level, no error
    empty = frame.with_columns(pl.lit(False).alias("none"))
    table, tests = internal.tabulate_rs(empty, "g", "w", domain_col="none", **DESIGN)
    assert table.height == 0 and tests.height == 0
    table, tests = internal.tabulate_rs(empty, "g", "w", colvar_col="r1", domain_col="none", **DESIGN)
    assert table.height == 0 and tests["p_value"].to_list() == [1.0, 1.0]


def test_calibration_needs_kind_and_previous_weight(internal, frame):
    plain = internal.tabulate_rs(frame, "g", "w", colvar_col="r1", **DESIGN)
    for kw in (dict(calib_kind="poststratification", calib_cells=["ps"]), dict(calib_prev_wgt="w", calib_cells=["ps"])):
        assert bits(internal.tabulate_rs(frame, "g", "w", colvar_col="r1", **DESIGN, **kw)) == bits(plain)
    calib = internal.tabulate_rs(frame, "g", "w", colvar_col="r1", calib_kind="poststratification",
                                 calib_cells=["ps"], calib_prev_wgt="w", **DESIGN)
    assert calib[0]["se"].to_list() != plain[0]["se"].to_list()
    assert calib[0]["est"].to_list() == plain[0]["est"].to_list()


def test_d8_empty_levels_leave_the_test(internal):
    """A row value seen only where the column value is missing, or only on rows of weight 0, is not
    a level of the test: the test equals the one on the frame without such row values."""
    rng = np.random.default_rng(8)
    n = 96
    psu = np.repeat(np.arange(12), 8)
    base = pl.DataFrame({"psu": psu, "w": rng.uniform(1, 3, n),
                         "r": rng.choice(["a", "b"], n).tolist(), "c": rng.choice(["u", "v"], n).tolist()})
    extra = pl.DataFrame({"psu": [0, 5, 9, 3, 7], "w": [2.0, 1.5, 1.0, 0.0, 0.0],
                          "r": ["new", "new", "new", "zero", "zero"], "c": [None, None, None, "u", "v"]})
    with_extra = pl.concat([base, extra])
    cleared = with_extra.with_columns(
        pl.when(pl.col("r").is_in(["new", "zero"])).then(None).otherwise(pl.col("r")).alias("r"))
    _, got = internal.tabulate_rs(with_extra, "r", "w", colvar_col="c", psu_col="psu")
    _, want = internal.tabulate_rs(cleared, "r", "w", colvar_col="c", psu_col="psu")
    assert bits(got) == bits(want)
    assert got["df"].to_list()[0] == 1.0
    table, _ = internal.tabulate_rs(with_extra, "r", "w", colvar_col="c", psu_col="psu")
    assert ("zero", "u") in list(zip(table["rowvar"], table["colvar"]))  # the table still shows it, est 0


def test_d22_table_covariance_has_the_second_stage(internal):
    f = survey_frame(seed=9, ssu_per_psu=(2, 4))
    table, _ = internal.tabulate_rs(f, "g", "w", **TWO_STAGE)
    prop, _ = internal.taylor_prop(f, "g", "w", **TWO_STAGE)
    assert (table["se"] ** 2).to_list() == pytest.approx(prop["var"].to_list(), rel=1e-14)
    one_stage, _ = internal.tabulate_rs(f, "g", "w", **DESIGN)
    assert all(a > b for a, b in zip(table["se"], one_stage["se"]))


def test_d1_psu_numbers_within_strata(internal):
    nested = survey_frame(seed=4, psu_ids="nested")
    unique = survey_frame(seed=4, psu_ids="unique")
    for call in (lambda f: internal.tabulate_rs(f, "g", "w", colvar_col="r1", **DESIGN),
                 lambda f: internal.ttest_rs(f, "y", "w", group_col="r1", **DESIGN),
                 lambda f: internal.ranktest_rs(f, "y", "g", "w", **DESIGN)):
        assert bits(call(nested)) == bits(call(unique))


def wide_two_way(cols: int, rows: int, seed: int = 12) -> pl.DataFrame:
    """A 2 x `cols` table: every cell on one row at least, the other rows at random cells; 10
    strata, 97 PSUs."""
    rng = np.random.default_rng(seed)
    cell = np.concatenate([np.arange(2 * cols), rng.integers(0, 2 * cols, rows - 2 * cols)])
    return pl.DataFrame({"r": np.where(cell % 2 == 0, "a", "b"), "c": [f"c{v:04d}" for v in cell // 2],
                         "w": rng.uniform(1.0, 3.0, cell.size), "strata": np.arange(cell.size) % 10,
                         "psu": np.arange(cell.size) % 97})


WIDEST = dict(colvar_col="c", strata_col="strata", psu_col="psu")


def test_a_test_beyond_the_largest_is_refused_at_once(internal):
    """The test takes (R-1)(C-1) <= 1200 degrees of freedom, counted over the levels it keeps: a
    2 x 1202 table is refused before its variances are formed."""
    f = wide_two_way(1202, 2500)
    start = time.perf_counter()
    with pytest.raises(RuntimeError) as refused:
        internal.tabulate_rs(f, "r", "w", **WIDEST)
    assert time.perf_counter() - start < 5.0
    assert str(refused.value) == ("the table test of 2 x 1202 levels is too large: its 1201 degrees of freedom "
                                  "exceed the 1200 it takes")
    # The same with the domain: the levels counted are those of the domain.
    with pytest.raises(RuntimeError, match="the table test of 2 x 1202 levels is too large"):
        internal.tabulate_rs(f.with_columns(pl.lit(True).alias("all")), "r", "w", domain_col="all", **WIDEST)


@pytest.mark.slow  # the test's matrices of 2,402 x 2,402, slow where every access is checked
def test_the_largest_test_is_computed(internal):
    """The 2 x 1202 table with one column level on rows of weight 0 only is a 2 x 1201 test: its
    1200 degrees of freedom are the most the test takes, and it is computed."""
    f = wide_two_way(1202, 2500)
    unweighted = f.with_columns(pl.when(pl.col("c") == "c1201").then(0.0).otherwise(pl.col("w")).alias("w"))
    table, tests = internal.tabulate_rs(unweighted, "r", "w", **WIDEST)
    assert table.height == 2 * 1202
    assert tests["df"].to_list()[0] == 1200.0 and all(math.isfinite(v) for v in tests["value"])


def test_many_levels_match_the_proportions_of_each_level(internal):
    """Past 256 levels or cells the table's proportions, standard errors and design effects are
    those of taylor_prop on the same category, which takes every level's score vector."""
    rng = np.random.default_rng(6)
    f = survey_frame(seed=14, n_strata=12, rows_per_psu=(40, 60), ssu_per_psu=(2, 4))
    one = np.array([f"v{i:03d}" for i in range(300)])[rng.integers(0, 300, f.height)]
    rows, cols = rng.integers(0, 16, f.height), rng.integers(0, 17, f.height)
    f = f.with_columns(pl.Series("one", one), pl.Series("r", [f"r{v:02d}" for v in rows]),
                       pl.Series("c", [f"c{v:02d}" for v in cols]),
                       pl.Series("cell", [f"r{a:02d}__by__c{b:02d}" for a, b in zip(rows, cols)]))
    for design in (DESIGN, TWO_STAGE):
        for table, by_level in ((internal.tabulate_rs(f, "one", "w", **design)[0], "one"),
                                (internal.tabulate_rs(f, "r", "w", colvar_col="c", **design)[0], "cell")):
            prop, _ = internal.taylor_prop(f, by_level, "w", **design)
            assert table.height == prop.height > 256
            assert bits(table.select("est", "se", "deff")) == bits(prop.select("est", "se", "deff"))


# ---- t-tests ----------------------------------------------------------------------------------

def test_t_test_edge_cases(internal):
    ones = pl.DataFrame({"y": [1.0] * 6, "w": [1.0] * 6, "psu": [1, 1, 1, 1, 1, 1]})
    r = internal.ttest_rs(ones, "y", "w", null_value=0.25).row(0, named=True)
    assert (r["estimate"], r["diff"], r["se"]) == (1.0, 0.75, 0.0) and math.isnan(r["t"]) and math.isnan(r["p_value"])
    one_psu = internal.ttest_rs(ones.with_columns(pl.Series("y", [1.0, 2, 3, 4, 5, 7])), "y", "w", psu_col="psu")
    assert one_psu["df"].to_list() == [1.0]
    g = pl.DataFrame({"y": [9.0, 11, 16, 18], "w": [1.0] * 4, "g": ["a", "a", "b", "b"]})
    r = internal.ttest_rs(g, "y", "w", group_col="g", null_value=5.0).row(0, named=True)
    assert (r["mean_0"], r["mean_1"], r["diff"]) == (10.0, 17.0, 7.0)
    assert r["t"] == pytest.approx(2.0 / r["se"], rel=1e-15)


def test_d2_a_missing_value_leaves_its_row_out_of_the_means(internal, frame):
    """A row without y adds its weight to no mean's denominator: the t-tests equal those of the
    frame in which such rows keep a value but weigh nothing (the design keeps every PSU)."""
    holes = np.random.default_rng(8).random(frame.height) < 0.15
    y = frame["y"].to_numpy()
    missing = frame.with_columns(pl.when(pl.Series(holes)).then(None).otherwise(pl.col("y")).alias("y"))
    weightless = frame.with_columns(pl.Series("w", np.where(holes, 0.0, frame["w"].to_numpy())))
    keep = ["estimate", "diff", "se", "t", "df", "p_value"]
    for kw in ({}, dict(group_col="r1"), dict(domain_col="g", domain_val="b"), dict(by_col="g")):
        cols = keep + (["mean_0", "mean_1", "se_0", "se_1"] if "group_col" in kw else [])
        cols = [c for c in cols if c != "estimate" or "group_col" not in kw]
        got = internal.ttest_rs(missing, "y", "w", **DESIGN, **kw)
        assert bits(got.select(cols)) == bits(internal.ttest_rs(weightless, "y", "w", **DESIGN, **kw).select(cols)), kw
    present = ~holes
    w = frame["w"].to_numpy()
    whole = internal.ttest_rs(missing, "y", "w", **DESIGN).row(0, named=True)
    assert whole["estimate"] == pytest.approx((w * y)[present].sum() / w[present].sum(), rel=1e-13)


def test_t_test_domain_and_by_level_counts(internal, frame):
    whole = internal.ttest_rs(frame, "y", "w", **DESIGN).row(0, named=True)
    dom = internal.ttest_rs(frame, "y", "w", domain_col="g", domain_val="b", **DESIGN).row(0, named=True)
    assert dom["n"] == frame.filter(pl.col("g") == "b").height and dom["df"] == whole["df"]
    by = internal.ttest_rs(frame, "y", "w", by_col="g", **DESIGN)
    assert by["n"].to_list() == [frame.filter(pl.col("g") == v).height for v in "abc"]
    assert by.row(1, named=True)["estimate"] == dom["estimate"]
    two = internal.ttest_rs(frame, "y", "w", group_col="r1", by_col="g", **DESIGN)
    assert two["n"].to_list() == [frame.height] * 3
    # an integer domain column matches by its text; a domain needs both arguments
    by_text = internal.ttest_rs(frame, "y", "w", domain_col="r2", domain_val="1", **DESIGN)
    assert by_text["n"].to_list() == [frame.filter(pl.col("r2") == 1).height]
    for kw in (dict(domain_col="g"), dict(domain_val="b")):
        assert bits(internal.ttest_rs(frame, "y", "w", **DESIGN, **kw)) == bits(internal.ttest_rs(frame, "y", "w", **DESIGN))


def test_by_levels(internal, frame):
    f = frame.with_columns(pl.Series("b", ([1, 2, 10] * frame.height)[: frame.height]))
    got = internal.ranktest_rs(f, "y", "r1", "w", by_col="b", **DESIGN)
    assert got["b"].to_list() == ["1", "10", "2"] and got.schema["b"] == pl.String
    plain = internal.ttest_rs(f, "y", "w", **DESIGN)
    no_levels = internal.ttest_rs(f.with_columns(pl.lit(None, dtype=pl.Int64).alias("b")), "y", "w", by_col="b", **DESIGN)
    assert bits(no_levels) == bits(plain)
    as_y = internal.ttest_rs(f, "y", "w", by_col="y", **DESIGN)
    assert as_y.columns == list(ONE_SCHEMA) and as_y["y"].dtype == pl.String
    # a missing by value belongs to no level
    holes = f.with_columns(pl.when(pl.col("b") == 1).then(None).otherwise(pl.col("b")).alias("b"))
    assert internal.ttest_rs(holes, "y", "w", by_col="b", **DESIGN)["b"].to_list() == ["10", "2"]


# ---- rank tests -------------------------------------------------------------------------------

D9_Y = [0, 0, 0, 1, 2, 3, 0, 1, 4, 5]
D9_W = [1, 2, 1, 1, 3, 2, 1, 1, 2, 1]
D9_G = ["a"] * 5 + ["b"] * 5


def _d9(rows):
    return pl.DataFrame({"y": [float(v) if v is not None else None for v, _, _, _ in rows],
                         "w": [float(w) for _, w, _, _ in rows], "g": [g for _, _, g, _ in rows],
                         "d": [d for _, _, _, d in rows]}, schema_overrides={"y": pl.Float64})


def test_d9_rows_without_weight_take_no_part_in_ties(internal):
    """Rows without a value, outside the domain or of weight 0 do not move the mid-ranks of the
    others: the results equal those of the same frame with such rows holding values that tie with
    nothing."""
    core = [(y, w, g, "in") for y, w, g in zip(D9_Y, D9_W, D9_G)]
    base = internal.ranktest_rs(_d9(core), "y", "g", "w", domain_col="d", domain_val="in")
    assert base["delta"][0] == pytest.approx(0.3273810, abs=5e-8)  # R's svyranktest
    extra = [
        ([(None, 2, "a", "in")], []),                        # a missing value first
        ([], [(None, 1, "b", "in")]),                        # and last
        ([(None, 1, "a", "in"), (None, 2, "b", "in")], [(None, 3, "a", "in")]),
        ([(1, 4, "a", "out"), (0, 2, "b", "out")], []),      # outside the domain, tying
        ([], [(2, 0, "b", "in"), (0, 0, "a", "in")]),        # weight 0, tying
    ]
    cols = ["delta", "se", "t", "df", "p_value"]
    for before, after in extra:
        got = internal.ranktest_rs(_d9(before + core + after), "y", "g", "w", domain_col="d", domain_val="in")
        # a row without a value carries no weight
        lone = [(1000.0 + i, w if y is not None else 0, g, d) for i, (y, w, g, d) in enumerate(before)]
        lone_after = [(2000.0 + i, w if y is not None else 0, g, d) for i, (y, w, g, d) in enumerate(after)]
        want = internal.ranktest_rs(_d9(lone + core + lone_after), "y", "g", "w", domain_col="d", domain_val="in")
        assert bits(got.select(cols)) == bits(want.select(cols)), (before, after)
        assert got["delta"][0] == base["delta"][0]


def test_d10_wald_statistic_of_a_singular_covariance(internal):
    rng = np.random.default_rng(1)
    f = pl.DataFrame({"strata": np.repeat([1, 2], 20), "psu": np.tile(np.repeat([1, 2], 10), 2),
                      "y": rng.normal(size=40), "w": rng.uniform(1, 2, 40), "g": np.tile(list("abcd"), 10)})
    r = internal.ranktest_rs(f, "y", "g", "w", strata_col="strata", psu_col="psu").row(0, named=True)
    assert math.isnan(r["chisq"]) and math.isnan(r["f_stat"]) and math.isnan(r["p_value"])
    assert (r["ndf"], r["ddf"]) == (3, 1.0)
    one_psu = internal.ranktest_rs(f.with_columns(pl.lit(1).alias("p1")), "y", "g", "w", psu_col="p1")
    assert one_psu["ddf"].to_list() == [1.0]
    two = internal.ranktest_rs(f.with_columns(pl.lit(1).alias("p1")), "y", "strata", "w", psu_col="p1")
    assert two["df"].to_list() == [1.0]


def test_singular_covariance_gives_no_wald_statistic(internal):
    # Median scores: groups a and b lie wholly above the weighted median, so the contrast b - a
    # has no design variance (its diagonal entry is rounding noise).
    above = pl.DataFrame({
        "psu": [1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4],
        "g": ["a", "b", "c", "a", "b", "c", "a", "b", "c", "c", "c", "c"],
        "y": [20., 21., 1., 22., 23., 2., 24., 25., 3., 4., 26., 5.],
        "w": [1.3, 0.7, 1.1, 0.9, 1.7, 1.2, 1.4, 0.8, 1.0, 1.6, 0.6, 1.9]})
    r = internal.ranktest_rs(above, "y", "g", "w", psu_col="psu", score_method="median").row(0, named=True)
    assert math.isnan(r["chisq"]) and math.isnan(r["f_stat"]) and math.isnan(r["p_value"])
    assert math.isfinite(internal.ranktest_rs(above, "y", "g", "w", psu_col="psu")["chisq"][0])
    # Every group's median scores constant (a and b below the weighted median, c and d above): the
    # whole covariance is rounding noise, its eigenvalues alike.
    rng = np.random.default_rng(0)
    for _ in range(6):
        f = pl.DataFrame({"y": np.concatenate([rng.uniform(0, 1, 20), rng.uniform(5, 6, 20)]),
                          "g": np.repeat(list("abcd"), 10), "w": rng.uniform(0.5, 3, 40),
                          "psu": np.arange(40) % 20, "h": np.arange(40) % 4})
        r = internal.ranktest_rs(f, "y", "g", "w", score_method="median", strata_col="h", psu_col="psu")
        assert math.isnan(r["chisq"][0]) and math.isnan(r["p_value"][0]) and r["ddf"][0] == 13.0
    # Fewer design degrees of freedom than contrasts (2 strata x 3 PSUs, 6 groups), in designs
    # where the elimination's last pivot is noise well above 1e-12 of the largest entry.
    rng = np.random.default_rng(3)
    for _ in range(60):
        n = 24
        h = np.repeat([0, 1], 12)
        p = np.tile(np.repeat([0, 1, 2], 4), 2)
        g = np.concatenate([np.arange(6), rng.integers(0, 6, n - 6)])
        f = pl.DataFrame({"h": h, "p": p, "y": np.round(rng.normal(size=n) * 3), "w": rng.uniform(0.5, 3, n),
                          "g": [chr(97 + v) for v in g]})
        for method in ("wilcoxon", "vanderwaerden", "median"):
            r = internal.ranktest_rs(f, "y", "g", "w", strata_col="h", psu_col="p", score_method=method)
            assert math.isnan(r["chisq"][0]) and r["ddf"][0] == 1.0, method


@pytest.mark.parametrize("word, label", [
    (None, "KruskalWallis"), ("WILCOXON", "KruskalWallis"), ("VanDer_Waerden", "vanderWaerden"),
    ("median", "median"), ("Kruskal_Wallis", "KruskalWallis"), ("vander__waerden", "KruskalWallis"),
    ("kruskal wallis", "KruskalWallis"), ("spearman", "KruskalWallis")])
def test_score_methods(internal, frame, word, label):
    got = internal.ranktest_rs(frame, "y", "r1", "w", score_method=word, **DESIGN)
    assert got["method"].to_list() == [label]
    fallback = label == "KruskalWallis"
    wilcoxon = internal.ranktest_rs(frame, "y", "r1", "w", **DESIGN)
    assert (bits(got) == bits(wilcoxon)) == fallback


def test_k_sample_without_effects_and_by_hand(internal):
    # the same values in every group: zero effects, p = 1
    f = pl.DataFrame({"y": [1.0, 2.0, 3.0] * 3, "w": [1.0] * 9, "g": ["a"] * 3 + ["b"] * 3 + ["c"] * 3})
    r = internal.ranktest_rs(f, "y", "g", "w").row(0, named=True)
    assert r["chisq"] == pytest.approx(0.0, abs=1e-12) and r["p_value"] == pytest.approx(1.0, abs=1e-9)
    assert r["ddf"] == 6.0  # (n - 1) - 2
