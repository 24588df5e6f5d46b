"""Module-level behaviour of taylor_mean, taylor_total and taylor_ratio.

Result frames and their types, the order and texts of errors, missing-value rules, standard
error and design-effect rules and degenerate frames.
"""

from __future__ import annotations

import math

import polars as pl
import pytest

from conftest import survey_frame
from helpers import DESIGN, bits

FUNCS = ("mean", "total", "ratio")


def call(internal, kind, frame, y="y", x="x", w="w", **kw):
    if kind == "ratio":
        return internal.taylor_ratio(frame, y, x, w, **kw)
    fn = internal.taylor_mean if kind == "mean" else internal.taylor_total
    return fn(frame, y, w, **kw)


def weighted_mean(y, w):
    return sum(a * b for a, b in zip(y, w)) / sum(w)


# ---- result frames ----------------------------------------------------------------------------

RESULT_SCHEMA = {
    "mean": {"y": pl.String, "est": pl.Float64, "se": pl.Float64, "var": pl.Float64,
             "df": pl.UInt32, "n": pl.UInt32, "deff": pl.Float64},
}
RESULT_SCHEMA["total"] = RESULT_SCHEMA["mean"]
RESULT_SCHEMA["ratio"] = {"y": pl.String, "x": pl.String} | {
    k: v for k, v in RESULT_SCHEMA["mean"].items() if k != "y"}


@pytest.mark.parametrize("kind", FUNCS)
def test_result_frames(internal, design_frame, kind):
    frame, cov = call(internal, kind, design_frame, **DESIGN)
    assert cov is None
    assert dict(frame.schema) == RESULT_SCHEMA[kind]
    assert frame.height == 1
    assert frame["y"][0] == "y" and (kind != "ratio" or frame["x"][0] == "x")
    assert frame["n"][0] == design_frame.height

    grouped, cov = call(internal, kind, design_frame, by_col="g", **DESIGN)
    assert dict(grouped.schema) == {"g": pl.String} | RESULT_SCHEMA[kind]
    # groups in order of first appearance, one row each, the covariance K x K beside them
    assert grouped["g"].to_list() == list(dict.fromkeys(design_frame["g"].to_list()))
    k = grouped.height
    assert isinstance(cov, list) and len(cov) == k * k
    assert all(isinstance(v, float) for v in cov)
    for i in range(k):
        assert cov[i * k + i] == pytest.approx(grouped["var"][i], rel=1e-12)
        for j in range(k):
            assert cov[i * k + j] == cov[j * k + i]
    counts = design_frame["g"].value_counts()
    assert dict(zip(grouped["g"], grouped["n"])) == dict(zip(counts["g"], counts["count"]))


@pytest.mark.parametrize("kind", FUNCS)
def test_n_counts_every_row(internal, kind):
    frame = pl.DataFrame({
        "y": [1.0, None, 3.0, 4.0, 5.0, 6.0],
        "x": [1.0, 2.0, None, 1.0, 2.0, 3.0],
        "w": [1.0, 2.0, 0.0, None, 1.5, 2.5],
        "g": ["a", "a", "a", "b", None, "b"],
    })
    got, _ = call(internal, kind, frame)
    assert got["n"].to_list() == [6]
    grouped, _ = call(internal, kind, frame, by_col="g")
    assert dict(zip(grouped["g"], grouped["n"])) == {"a": 3, "b": 2}


# ---- errors -----------------------------------------------------------------------------------


def _error_frame() -> pl.DataFrame:
    return pl.DataFrame({
        "y": [1.0, 2.0, 3.0, 4.0],
        "x": [1.0, 2.0, 0.0, 0.0],
        "w": [1.0, 2.0, 1.0, 1.0],
        "w0": [0.0, 0.0, 0.0, 0.0],
        "yi": pl.Series([1, 2, 3, 4], dtype=pl.Int64),
        "sf": [1.0, 1.0, 2.0, 2.0],
        "si": pl.Series([1, 1, 2, 2], dtype=pl.Int32),
        "ps": ["a", "b", "a", "b"],
        "g": ["a", "a", "b", "b"],
        "gi": pl.Series([1, 1, 2, 2], dtype=pl.Int64),
        'a"b\\c': [1.0, 1.0, 1.0, 1.0],
    })


NOT_FOUND = 'not found: "zz" not found'
DTYPE_I64 = "invalid series dtype: expected `Float64`, got `i64` for series with name `yi`"
DESIGN_F64 = "design column must be String or integer, got Float64"
STRING_STRATA = "invalid series dtype: expected `String`, got `i32` for series with name `si`"
BY_INT = "invalid series dtype: expected `String`, got `i64` for series with name `gi`"
DUPLICATE = "duplicate: column with name 'y' has more than one occurrence"
DEFF = "unknown deff reference 'WR'; expected 'wor' or 'wr'"

# (id, kinds, call arguments, exception, message). Arguments: y, x, w override the columns.
ERROR_CASES = [
    ("missing value column", FUNCS, dict(y="zz"), RuntimeError, NOT_FOUND),
    ("missing weight column", FUNCS, dict(w="zz"), RuntimeError, NOT_FOUND),
    ("missing denominator", ("ratio",), dict(x="zz"), RuntimeError, NOT_FOUND),
    ("value read before weight", FUNCS, dict(y="zz", w="qq"), RuntimeError, NOT_FOUND),
    ("missing strata", FUNCS, dict(strata_col="zz"), RuntimeError, NOT_FOUND),
    ("missing fpc", FUNCS, dict(fpc_col="zz"), RuntimeError, NOT_FOUND),
    ("missing by column", FUNCS, dict(by_col="zz"), RuntimeError, NOT_FOUND),
    ("quoted name", ("mean",), dict(y='z"z\\'), RuntimeError, 'not found: "z\\"z\\\\" not found'),
    ("Int64 value", FUNCS, dict(y="yi"), RuntimeError, DTYPE_I64),
    ("Int64 denominator", ("ratio",), dict(x="yi"), RuntimeError, DTYPE_I64),
    ("Int64 weight", FUNCS, dict(w="yi"), RuntimeError, DTYPE_I64),
    ("Int64 fpc", FUNCS, dict(fpc_col="yi"), RuntimeError, DTYPE_I64),
    ("Float64 strata", FUNCS, dict(strata_col="sf"), RuntimeError, DESIGN_F64),
    ("Float64 psu", FUNCS, dict(psu_col="sf"), RuntimeError, DESIGN_F64),
    ("String psu, Int32 strata", FUNCS, dict(strata_col="si", psu_col="ps"), RuntimeError, STRING_STRATA),
    ("zero weights", ("mean",), dict(w="w0"), RuntimeError, "Sum of weights is zero"),
    ("zero weights in a domain", ("mean",), dict(w="w0", by_col="g"), RuntimeError,
     "Sum of weights is zero in domain"),
    ("zero denominator", ("ratio",), dict(x="w0"), RuntimeError, "Weighted sum of denominator (x) is zero"),
    ("zero denominator in a domain", ("ratio",), dict(by_col="g"), RuntimeError,
     "Weighted sum of denominator (x) is zero in domain"),
    ("deff reference in capitals", FUNCS, dict(deff_ref="WR"), ValueError, DEFF),
    ("deff reference before a missing column", FUNCS, dict(y="zz", deff_ref="WR"), ValueError, DEFF),
    ("deff reference before a design error", FUNCS, dict(strata_col="sf", deff_ref="WR"), ValueError, DEFF),
    ("deff reference with a blank", ("mean",), dict(deff_ref="wor "), ValueError,
     "unknown deff reference 'wor '; expected 'wor' or 'wr'"),
    ("integer by column", FUNCS, dict(by_col="gi"), RuntimeError, BY_INT),
    ("design error before zero weights", ("mean",), dict(w="w0", strata_col="sf"), RuntimeError, DESIGN_F64),
    ("design error before zero weights in a domain", ("mean",), dict(w="w0", strata_col="sf", by_col="g"),
     RuntimeError, DESIGN_F64),
    ("design error before zero denominator", ("ratio",), dict(x="w0", psu_col="sf"), RuntimeError, DESIGN_F64),
]
PARAMS = [pytest.param(kind, args, exc, msg, id=f"{name}-{kind}")
          for name, kinds, args, exc, msg in ERROR_CASES for kind in kinds]


@pytest.mark.parametrize("kind,args,exc,msg", PARAMS)
def test_errors(internal, kind, args, exc, msg):
    with pytest.raises(exc) as info:
        call(internal, kind, _error_frame(), **args)
    assert type(info.value) is exc
    assert str(info.value) == msg
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("kind", FUNCS)
def test_by_column_named_like_a_result_column(internal, kind):
    # the String by-column "y" clashes with the result column "y" when the frame is assembled
    frame = pl.DataFrame({"v": [1.0, 2.0, 3.0], "x": [1.0, 1.0, 2.0], "w": [1.0, 1.0, 1.0],
                          "y": ["a", "b", "a"]})
    with pytest.raises(RuntimeError) as info:
        call(internal, kind, frame, y="v", by_col="y")
    assert str(info.value) == DUPLICATE


def test_total_never_fails_on_zero_weights(internal):
    frame = _error_frame()
    got, _ = internal.taylor_total(frame, "y", "w0")
    assert got["est"][0] == 0.0
    grouped, _ = internal.taylor_total(frame, "y", "w0", by_col="g")
    assert grouped["est"].to_list() == [0.0, 0.0]


# ---- missing values ---------------------------------------------------------------------------


def test_domain_mean_leaves_out_the_weight_of_a_missing_value(internal):
    frame = pl.DataFrame({
        "y": [1.0, None, 3.0, 10.0, 20.0, 4.0],
        "w": [1.0, 100.0, 3.0, 2.0, 2.0, 1.0],
        "g": ["a", "a", "a", "b", "b", "a"],
    })
    grouped, _ = internal.taylor_mean(frame, "y", "w", by_col="g")
    est = dict(zip(grouped["g"], grouped["est"]))
    assert est["a"] == pytest.approx(weighted_mean([1.0, 3.0, 4.0], [1.0, 3.0, 1.0]), rel=1e-15)
    assert est["b"] == pytest.approx(15.0, rel=1e-15)
    whole, _ = internal.taylor_mean(frame, "y", "w")
    assert whole["est"][0] == pytest.approx(weighted_mean([1, 3, 10, 20, 4], [1, 3, 2, 2, 1]), rel=1e-15)


@pytest.mark.parametrize("by", [None, "g"])
def test_ratio_sums_numerator_and_denominator_over_the_same_rows(internal, by):
    frame = pl.DataFrame({
        "y": [2.0, None, 6.0, 8.0, 1.0],
        "x": [1.0, 5.0, None, 4.0, 2.0],
        "w": [1.0, 1.0, 1.0, 2.0, 3.0],
        "g": ["a"] * 5,
    })
    got, _ = internal.taylor_ratio(frame, "y", "x", "w", by_col=by)
    # row 1 (y missing) and row 2 (x missing) are out of both sums
    assert got["est"][0] == pytest.approx((2.0 + 16.0 + 3.0) / (1.0 + 8.0 + 6.0), rel=1e-15)
    # ... exactly as if they carried no weight (they stay units of the design)
    unweighted = frame.with_columns(pl.col("y").fill_null(0.0), pl.col("x").fill_null(0.0),
                                    pl.Series("w", [1.0, 0.0, 0.0, 2.0, 3.0]))
    same, _ = internal.taylor_ratio(unweighted, "y", "x", "w", by_col=by)
    assert bits(got["est"][0]) == bits(same["est"][0])
    assert bits(got["var"][0]) == bits(same["var"][0])


def _row_with_a_partner(frame: pl.DataFrame) -> int:
    """A row whose PSU holds another row of the same group, so dropping it keeps every df."""
    keys = list(zip(frame["strata"], frame["psu"], frame["g"]))
    for i, k in enumerate(keys):
        if keys.count(k) > 1:
            return i
    raise AssertionError("no such row")


@pytest.mark.parametrize("by", [None, "g"])
def test_missing_value_in_a_mean_acts_as_a_row_without_weight(internal, by):
    """A missing value gives the same mean, variance, df and design effect as weight 0, bit for
    bit: one is read by the general path (validity), the other by the fast one."""
    base = survey_frame(seed=3)
    hole = pl.int_range(pl.len()) == _row_with_a_partner(base)
    missing = base.with_columns(pl.when(hole).then(None).otherwise(pl.col("y")).alias("y"))
    unweighted = base.with_columns(pl.when(hole).then(0.0).otherwise(pl.col("w")).alias("w"))
    a, cov_a = internal.taylor_mean(missing, "y", "w", by_col=by, **DESIGN)
    b, cov_b = internal.taylor_mean(unweighted, "y", "w", by_col=by, **DESIGN)
    assert bits(a) == bits(b)
    assert bits(cov_a) == bits(cov_b)


def test_total_reads_a_missing_value_as_zero(internal):
    base = survey_frame(seed=4)
    hole = pl.int_range(pl.len()) == 7
    missing = base.with_columns(pl.when(hole).then(None).otherwise(pl.col("y")).alias("y"))
    zero = base.with_columns(pl.when(hole).then(0.0).otherwise(pl.col("y")).alias("y"))
    a, _ = internal.taylor_total(missing, "y", "w", **DESIGN)
    b, _ = internal.taylor_total(zero, "y", "w", **DESIGN)
    assert bits(a) == bits(b)


# ---- standard error and design effect ---------------------------------------------------------


@pytest.mark.parametrize("kind", FUNCS)
def test_se_and_deff_rules(internal, design_frame, kind):
    got, _ = call(internal, kind, design_frame, **DESIGN)
    wr, _ = call(internal, kind, design_frame, deff_ref="wr", **DESIGN)
    r = got.row(0, named=True)
    assert r["se"] == math.sqrt(r["var"])
    assert wr["var"][0] == r["var"] and wr["est"][0] == r["est"]
    # "wor" with the weight sum as N: srs_wor = srs_wr * (1 - n/N)
    n_kept = design_frame.height
    big_n = float(design_frame["w"].sum())
    assert r["deff"] * (1 - n_kept / big_n) == pytest.approx(wr["deff"][0], rel=1e-12)
    for pop in (5000.0, 5000):  # an int is taken as a float
        given, _ = call(internal, kind, design_frame, deff_pop_total=pop, **DESIGN)
        assert given["deff"][0] * (1 - n_kept / 5000.0) == pytest.approx(wr["deff"][0], rel=1e-12)
    # ignored by "wr"
    wr_pop, _ = call(internal, kind, design_frame, deff_ref="wr", deff_pop_total=10.0, **DESIGN)
    assert bits(wr_pop) == bits(wr)
    # a population below n makes the reference undefined
    small, _ = call(internal, kind, design_frame, deff_pop_total=10.0, **DESIGN)
    assert math.isnan(small["deff"][0]) and small["var"][0] == r["var"]


@pytest.mark.parametrize("kind", FUNCS)
def test_nan_variance_gives_se_zero(internal, kind):
    frame = pl.DataFrame({"y": [1.0, float("nan"), 3.0], "x": [1.0, 2.0, 3.0], "w": [1.0, 2.0, 3.0]})
    got, _ = call(internal, kind, frame)
    assert math.isnan(got["var"][0])
    assert got["se"][0] == 0.0
    assert math.isnan(got["deff"][0])


@pytest.mark.parametrize("kind", FUNCS)
def test_undefined_srs_variance_gives_nan_deff(internal, kind):
    # one usable row: no SRS variance
    one = pl.DataFrame({"y": [2.0, 5.0], "x": [1.0, 2.0], "w": [3.0, 0.0]})
    got, _ = call(internal, kind, one)
    assert math.isnan(got["deff"][0])
    # weights all 1 under "wor": N = n, the factor 1 - n/N is 0
    ones = pl.DataFrame({"y": [1.0, 2.0, 4.0], "x": [1.0, 2.0, 2.0], "w": [1.0, 1.0, 1.0]})
    got, _ = call(internal, kind, ones)
    assert math.isnan(got["deff"][0])
    got, _ = call(internal, kind, ones, deff_ref="wr")
    assert math.isfinite(got["deff"][0])


def test_weighted_mean_by_hand(internal):
    # unstratified, rows as units, fpc 1: var = n/(n-1) * sum(z_i^2) with z_i = w_i (y_i - ybar) / W
    y, w = [1.0, 2.0, 4.0, 7.0], [1.0, 2.0, 1.0, 4.0]
    frame = pl.DataFrame({"y": y, "w": w})
    got, _ = internal.taylor_mean(frame, "y", "w")
    ybar = weighted_mean(y, w)
    z = [wi * (yi - ybar) / sum(w) for yi, wi in zip(y, w)]
    zbar = sum(z) / 4
    assert got["est"][0] == pytest.approx(ybar, rel=1e-15)
    assert got["var"][0] == pytest.approx(4 / 3 * sum((v - zbar) ** 2 for v in z), rel=1e-12)
    assert got["df"][0] == 3


# ---- degenerate frames ------------------------------------------------------------------------


def test_empty_frame(internal):
    empty = pl.DataFrame({"y": [], "x": [], "w": []}, schema={"y": pl.Float64, "x": pl.Float64, "w": pl.Float64})
    got, cov = internal.taylor_total(empty, "y", "w")
    assert cov is None
    r = got.row(0, named=True)
    assert (r["est"], r["var"], r["se"], r["df"], r["n"]) == (0.0, 0.0, 0.0, 0, 0)
    assert math.isnan(r["deff"])
    with pytest.raises(RuntimeError, match="^Sum of weights is zero$"):
        internal.taylor_mean(empty, "y", "w")
    with pytest.raises(RuntimeError, match=r"^Weighted sum of denominator \(x\) is zero$"):
        internal.taylor_ratio(empty, "y", "x", "w")


@pytest.mark.parametrize("kind", FUNCS)
@pytest.mark.parametrize("height", [0, 3])
def test_by_column_without_present_values(internal, kind, height):
    frame = pl.DataFrame({"y": [1.0, 2.0, 3.0][:height], "x": [1.0, 1.0, 1.0][:height],
                          "w": [1.0, 1.0, 1.0][:height], "g": [None, None, None][:height]},
                         schema={"y": pl.Float64, "x": pl.Float64, "w": pl.Float64, "g": pl.String})
    got, cov = call(internal, kind, frame, by_col="g")
    assert got.height == 0 and cov == []
    assert dict(got.schema) == {"g": pl.String} | RESULT_SCHEMA[kind]


# ---- a group without the analysed value --------------------------------------------------------


def _frame_with_empty_group() -> pl.DataFrame:
    """3 strata x 3 PSUs x 2 SSUs x 3 rows; every SSU holds one row of each group a, b, c. Group b
    has no value: y, x's numerator partner and the category c are missing on all of its rows."""
    rows = []
    for h in range(3):
        for p in range(1, 4):
            for r in range(6):
                g = "abc"[r % 3]
                rows.append(dict(strata=f"h{h}", psu=p, ssu=1 + r // 3, g=g,
                                 w=1.0 + (h * 7 + p * 3 + r) % 5, x=1.0 + (h + r) % 4,
                                 y=None if g == "b" else 10.0 + h + 1.7 * p + 0.3 * r * r,
                                 c=None if g == "b" else ("lo", "hi", "mid")[(h + p + r) % 3]))
    return pl.DataFrame(rows)


def _grouped(internal, kind, frame, **kw):
    if kind == "prop":
        return internal.taylor_prop(frame, "c", "w", by_col="g", **kw)
    return call(internal, kind, frame, by_col="g", **kw)


D28_DESIGNS = {"none": {}, "strata_psu": dict(strata_col="strata", psu_col="psu"),
               "two_stage": dict(strata_col="strata", psu_col="psu", ssu_col="ssu")}


@pytest.mark.parametrize("design", D28_DESIGNS, ids=list(D28_DESIGNS))
@pytest.mark.parametrize("kind", FUNCS + ("prop",))
def test_group_without_the_value_is_reported_not_fatal(internal, kind, design):
    # Group b is reported with est, se, var and deff NaN and n 0, its covariance row and column
    # NaN; a and c are those of the frame without group b (its rows out of every group, still in
    # the design) bit for bit, and, the PSUs keeping rows, of the frame without b's rows.
    frame = _frame_with_empty_group()
    kw = D28_DESIGNS[design]
    got, cov = _grouped(internal, kind, frame, **kw)
    without = [frame.with_columns(pl.when(pl.col("g") == "b").then(None).otherwise(pl.col("g")).alias("g"))]
    if design != "none":
        without.append(frame.filter(pl.col("g") != "b"))
    b = got["g"] == "b"
    assert got["g"].unique(maintain_order=True).to_list() == ["a", "b", "c"]
    for col in ("est", "se", "var", "deff"):
        assert all(math.isnan(v) for v in got.filter(b)[col])
    assert set(got.filter(b)["n"]) == {0}
    keep = [i for i, is_b in enumerate(b) if not is_b]
    r = got.height
    for other in without:
        want, want_cov = _grouped(internal, kind, other, **kw)
        assert [bits(v) for v in got.filter(~b).drop("g").rows()] == [bits(v) for v in want.drop("g").rows()]
        k = len(keep)
        for i in range(r):
            for j in range(r):
                if b[i] or b[j]:
                    assert math.isnan(cov[i * r + j])
                else:
                    assert bits(cov[i * r + j]) == bits(want_cov[keep.index(i) * k + keep.index(j)])


@pytest.mark.parametrize("kind,msg", [("mean", "Sum of weights is zero in domain"),
                                      ("ratio", r"Weighted sum of denominator \(x\) is zero in domain"),
                                      ("prop", "Sum of weights is zero in domain")])
def test_group_whose_values_have_no_weight_still_fails(internal, kind, msg):
    frame = _frame_with_empty_group().with_columns(
        y=pl.col("y").fill_null(1.0), c=pl.col("c").fill_null("lo"),
        w=pl.when(pl.col("g") == "b").then(0.0).otherwise(pl.col("w")))
    with pytest.raises(RuntimeError, match=f"^{msg}$"):
        _grouped(internal, kind, frame)


DF_CHILD = """
import resource
import numpy as np
import polars as pl
from qel_rs import _internal

n, levels = 100_000, 68_000
rng = np.random.default_rng(1)
g = rng.integers(0, levels, n)
g[:levels] = np.arange(levels)
f = pl.DataFrame({"strata": rng.integers(0, 50, n), "psu": rng.integers(0, 20, n),  # 1,000 PSU codes
                  "w": rng.uniform(1, 5, n), "y": rng.normal(size=n), "g": g.astype(str)})
_internal.taylor_median(f.head(1000), "y", "w", strata_col="strata", psu_col="psu", by_col="g")
with open("/proc/self/statm") as fh:
    used = int(fh.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 2**30, resource.RLIM_INFINITY))
r = _internal.taylor_median(f, "y", "w", strata_col="strata", psu_col="psu", by_col="g")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
want = f.group_by("g").agg(df=pl.struct("strata", "psu").n_unique() - pl.col("strata").n_unique())
got = r.select("g", "df").join(want, on="g")
assert got.height == levels, got.height
assert (got["df"] == got["df_right"]).all()
print("ok")
"""


def test_groups_beside_many_psu_codes_count_their_psus_in_bounded_memory():
    """68,000 groups x 1,000 PSU codes: too many pairs for dense marks, so the distinct (group, PSU)
    pairs go to a hash set, whose keys share their low bits with every pair of the same PSU."""
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", DF_CHILD], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "ok"
