"""Behaviour of taylor_assoc: result frames for pairs, kinds and groups, the order and texts of
errors, undefined cases and the design effect."""

from __future__ import annotations

import math

import polars as pl
import pytest

from conftest import survey_frame
from helpers import DESIGN

SCHEMA = {"y": pl.String, "x": pl.String, "kind": pl.String, "est": pl.Float64, "se": pl.Float64,
          "var": pl.Float64, "df": pl.UInt32, "n": pl.UInt32, "deff": pl.Float64}


def assoc(internal, frame, ys, xs, kind="cov", w="w", **kw):
    return internal.taylor_assoc(frame, ys, xs, kind, w, **kw)


def np_moments(y, x, w):
    s = w.sum()
    my, mx = (w * y).sum() / s, (w * x).sum() / s
    return s, my, mx, (w * (y - my) ** 2).sum() / s, (w * (x - mx) ** 2).sum() / s, (w * (y - my) * (x - mx)).sum() / s


@pytest.mark.parametrize("kind,shown", [("cov", "cov"), ("COVARIANCE", "cov"), ("Correlation", "corr"),
                                        ("pearson", "corr"), ("CORR", "corr")])
def test_pairs_whole_sample(internal, design_frame, kind, shown):
    out = assoc(internal, design_frame, ["y", "x1"], ["x", "y"], kind, **DESIGN)
    assert out.schema == pl.Schema(SCHEMA)
    assert out["y"].to_list() == ["y", "x1"] and out["x"].to_list() == ["x", "y"]
    assert out["kind"].to_list() == [shown, shown]
    assert out["n"].to_list() == [design_frame.height] * 2
    assert out["df"].n_unique() == 1
    f = design_frame
    for row, (yc, xc) in zip(out.iter_rows(named=True), [("y", "x"), ("x1", "y")]):
        y, x, w = (f[c].to_numpy() for c in (yc, xc, "w"))
        s, _, _, vy, vx, c = np_moments(y, x, w)
        n = len(y)
        want = c * n / (n - 1) if shown == "cov" else c / math.sqrt(vy * vx)
        assert row["est"] == pytest.approx(want, rel=1e-12)
        assert row["se"] == math.sqrt(row["var"])
    # the statistics are symmetric: swapping the columns swaps nothing but the names
    swapped = assoc(internal, design_frame, ["x", "y"], ["y", "x1"], kind, **DESIGN)
    assert swapped["est"][0] == pytest.approx(out["est"][0], rel=1e-14)
    assert swapped["var"][0] == pytest.approx(out["var"][0], rel=1e-12)


def test_groups_are_group_major_in_order_of_first_appearance(internal):
    f = survey_frame(seed=3, groups=("b", "a"))
    f = f.with_columns(pl.when(pl.int_range(pl.len()) % 5 == 4).then(None).otherwise(pl.col("g")).alias("g"))
    pairs = (["y", "x", "x1"], ["x", "x2", "y"])
    out = assoc(internal, f, *pairs, "corr", by_col="g", **DESIGN)
    assert out.columns == ["g", *SCHEMA]
    labels = [v for v in f["g"].unique(maintain_order=True).to_list() if v is not None]
    assert out["g"].to_list() == [g for g in labels for _ in range(3)]
    assert out["y"].to_list() == pairs[0] * 2 and out["x"].to_list() == pairs[1] * 2
    counts = {g: int((f["g"] == g).sum()) for g in labels}
    assert out["n"].to_list() == [counts[g] for g in out["g"]]
    assert sum(counts.values()) < f.height  # rows with a missing by-value count in no group
    # a group's estimate is the correlation over its rows
    for row in out.iter_rows(named=True):
        sub = f.filter(pl.col("g") == row["g"])
        _, _, _, vy, vx, c = np_moments(*(sub[k].to_numpy() for k in (row["y"], row["x"], "w")))
        assert row["est"] == pytest.approx(c / math.sqrt(vy * vx), rel=1e-12)


def test_by_column_without_present_values(internal):
    f = pl.DataFrame({"y": [1.0, 2.0], "x": [2.0, 1.0], "w": [1.0, 1.0], "g": pl.Series([None, None], dtype=pl.String)})
    out = assoc(internal, f, ["y"], ["x"], by_col="g")
    assert out.height == 0 and out.columns == ["g", *SCHEMA]


def _error_frame() -> pl.DataFrame:
    return pl.DataFrame({
        "y": [1.0, 2.0, 3.0, 4.0],
        "x": [1.0, 3.0, 2.0, 5.0],
        "c": [2.0, 2.0, 2.0, 2.0],
        "w": [1.0, 2.0, 1.0, 1.0],
        "w0": [0.0, 0.0, 0.0, 0.0],
        "yi": pl.Series([1, 2, 3, 4], dtype=pl.Int64),
        "sf": [1.0, 1.0, 2.0, 2.0],
        "g": ["a", "a", "b", "b"],
        "gi": pl.Series([1, 1, 2, 2], dtype=pl.Int64),
    })


KIND = "unknown association kind 'co-v'; expected 'corr' or 'cov'"
DEFF = "unknown deff reference 'WR'; expected 'wor' or 'wr'"
NOT_FOUND = 'not found: "zz" not found'
DTYPE_I64 = "invalid series dtype: expected `Float64`, got `i64` for series with name `yi`"
DESIGN_F64 = "design column must be String or integer, got Float64"
ZERO_VAR = "Zero weighted variance; correlation is undefined for a constant column"

# (id, arguments, exception, message); ys, xs, kind, w override the defaults.
ERROR_CASES = [
    ("deff reference", dict(deff_ref="WR"), ValueError, DEFF),
    ("deff reference before the kind", dict(deff_ref="WR", kind="Co_V"), ValueError, DEFF),
    ("kind", dict(kind="Co_V"), RuntimeError, KIND),
    ("kind before the pair lengths", dict(kind="Co_V", ys=["y", "x"]), RuntimeError, KIND),
    ("kind before missing columns", dict(kind="Co_V", ys=["zz"], w="zz"), RuntimeError, KIND),
    ("unequal pair lists", dict(ys=["y", "x"]), RuntimeError, "pair columns must be equal length, got 2 and 1"),
    ("unequal pair lists, x longer", dict(ys=[], xs=["x", "y", "y"]), RuntimeError,
     "pair columns must be equal length, got 0 and 3"),
    ("no pair", dict(ys=[], xs=[]), RuntimeError, "at least one column pair is required"),
    ("no pair before a missing weight", dict(ys=[], xs=[], w="zz"), RuntimeError, "at least one column pair is required"),
    ("missing weight", dict(w="zz"), RuntimeError, NOT_FOUND),
    ("weight before pairs", dict(w="zz", ys=["qq"]), RuntimeError, NOT_FOUND),
    ("Int64 weight", dict(w="yi"), RuntimeError, DTYPE_I64),
    ("missing strata", dict(strata_col="zz"), RuntimeError, NOT_FOUND),
    ("missing fpc", dict(fpc_col="zz"), RuntimeError, NOT_FOUND),
    ("Int64 fpc", dict(fpc_col="yi"), RuntimeError, DTYPE_I64),
    ("design columns before pairs", dict(fpc_col="zz", ys=["qq"]), RuntimeError, NOT_FOUND),
    ("missing y", dict(ys=["y", "zz"], xs=["x", "x"]), RuntimeError, NOT_FOUND),
    ("all y before any x", dict(ys=["y", "zz"], xs=["qq", "x"]), RuntimeError, NOT_FOUND),
    ("Int64 x", dict(xs=["yi"]), RuntimeError, DTYPE_I64),
    ("columns before the design", dict(ys=["zz"], strata_col="sf"), RuntimeError, NOT_FOUND),
    ("Float64 strata", dict(strata_col="sf"), RuntimeError, DESIGN_F64),
    ("design before the by column", dict(strata_col="sf", by_col="zz"), RuntimeError, DESIGN_F64),
    ("missing by column", dict(by_col="zz"), RuntimeError, NOT_FOUND),
    ("integer by column", dict(by_col="gi"), RuntimeError,
     "invalid series dtype: expected `String`, got `i64` for series with name `gi`"),
    ("zero weights, cov", dict(w="w0"), RuntimeError, "Sum of weights is zero; covariance is undefined"),
    ("zero weights, corr", dict(w="w0", kind="corr"), RuntimeError, "Sum of weights is zero; correlation is undefined"),
    ("constant column, corr", dict(xs=["c"], kind="pearson"), RuntimeError, ZERO_VAR),
    ("design error before zero weights", dict(w="w0", strata_col="sf"), RuntimeError, DESIGN_F64),
    ("by column named like a result column", dict(by_col="g", ys=["y"], xs=["x"], kind="cov", rename="est"),
     RuntimeError, "duplicate: column with name 'est' has more than one occurrence"),
]


@pytest.mark.parametrize("args,exc,msg", [pytest.param(a, e, m, id=i) for i, a, e, m in ERROR_CASES])
def test_errors(internal, args, exc, msg):
    args = dict(args)
    frame = _error_frame()
    if "rename" in args:
        frame = frame.rename({"g": args.pop("rename")})
        args["by_col"] = "est"
    ys, xs = args.pop("ys", ["y"]), args.pop("xs", ["x"])
    kind, w = args.pop("kind", "cov"), args.pop("w", "w")
    with pytest.raises(exc) as info:
        internal.taylor_assoc(frame, ys, xs, kind, w, **args)
    assert type(info.value) is exc
    assert str(info.value) == msg
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("param", ["y_cols", "x_cols"])
def test_bare_string_for_a_pair_list(internal, param):
    kw = dict(y_cols=["y"], x_cols=["x"]) | {param: "y"}
    with pytest.raises(TypeError) as info:
        internal.taylor_assoc(_error_frame(), kind="cov", weight_col="w", **kw)
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_undefined_groups_give_rows_not_errors(internal):
    f = pl.DataFrame({
        "y": [1.0, 2.0, 3.0, 4.0, 5.0, 7.0],
        "x": [2.0, 2.0, 2.0, 1.0, 3.0, 2.0],
        "w": [1.0, 2.0, 1.0, 0.0, 0.0, 3.0],
        "g": ["a", "a", "a", "b", "b", "c"],
    })
    corr = assoc(internal, f, ["y"], ["x"], "corr", by_col="g").rows_by_key("g", named=True)
    cov = assoc(internal, f, ["y"], ["x"], "cov", by_col="g").rows_by_key("g", named=True)
    # a: constant x (correlation undefined); b: no weight; c: a single row of weight, whose
    # covariance scores are NaN (n / (n - 1) is undefined), so its variance is NaN and se 0
    for g, rows, var in (("a", corr, 0.0), ("b", corr, 0.0), ("b", cov, 0.0), ("c", corr, 0.0), ("c", cov, None)):
        r = rows[g][0]
        assert math.isnan(r["est"]), (g, r)
        assert (math.isnan(r["var"]) if var is None else r["var"] == var), (g, r)
        assert r["se"] == 0.0 and math.isnan(r["deff"]), (g, r)
    assert cov["a"][0]["est"] == 0.0  # the covariance with a constant column is 0
    # ungrouped, a single row of non-zero weight gives NaN, not an error
    one = assoc(internal, f.filter(pl.col("g") != "a"), ["y"], ["x"], "cov")
    assert math.isnan(one["est"][0])


def test_design_effect_against_its_formula(internal, design_frame):
    """deff = var / SRS variance, the SRS variance being the weighted variance of the kept rows'
    linearised values over H ("wr"), times 1 - H / N ("wor", N the population total)."""
    f = design_frame
    y, x, w = (f[c].to_numpy() for c in ("y", "x", "w"))
    s, my, mx, vy, vx, c = np_moments(y, x, w)
    h = len(y)
    a = w / w.sum()
    for kind in ("cov", "corr"):
        if kind == "cov":
            v = h / (h - 1) * ((y - my) * (x - mx) - c)
        else:
            ay, bx = (y - my) / math.sqrt(vy), (x - mx) / math.sqrt(vx)
            v = ay * bx - 0.5 * c / math.sqrt(vy * vx) * (ay ** 2 + bx ** 2)
        vbar = (a * v).sum()
        s2 = h / (h - 1) * (a * (v - vbar) ** 2).sum()
        for ref, pop, factor in (("wr", None, 1.0), ("wor", 5000.0, 1 - h / 5000.0)):
            out = assoc(internal, f, ["y"], ["x"], kind, deff_ref=ref, deff_pop_total=pop, **DESIGN)
            assert out["deff"][0] == pytest.approx(out["var"][0] / (s2 / h * factor), rel=1e-10)
        # without a population total, N is the weight sum
        out = assoc(internal, f, ["y"], ["x"], kind, **DESIGN)
        assert out["deff"][0] == pytest.approx(out["var"][0] / (s2 / h * (1 - h / w.sum())), rel=1e-10)
