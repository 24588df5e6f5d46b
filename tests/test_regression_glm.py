"""Module-level behaviour of fit_glm_rs.

The result tuples and their types, defaults, the order and texts of errors and their exception
types, the where-domain and by-level paths, the negative binomial paths and rows that add nothing to
a fit. Agreement with R is in test_regression_glm_r.py; chunks, thread count and the lock are in
test_invariance.py.
"""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from conftest import chunked, survey_frame
from helpers import bits

X = ["one", "x", "x1"]
DESIGN = dict(stratum_name="strata", psu_name="psu", fpc_name="fpc")


def glm_frame(seed=11, **kw) -> pl.DataFrame:
    """survey_frame with a binary response yb, counts yc and overdispersed counts ynb."""
    f = survey_frame(seed, **kw)
    rng = np.random.default_rng(seed)
    lin = 0.3 * (f["x"].to_numpy() - 3.0) + 0.05 * f["x1"].to_numpy()
    mu = np.exp(0.8 + lin)
    return f.with_columns(
        pl.Series("yb", (rng.random(f.height) < 1 / (1 + np.exp(-lin))).astype(float)),
        pl.Series("yc", rng.poisson(mu).astype(float)),
        pl.Series("ynb", rng.negative_binomial(1.5, 1.5 / (1.5 + mu)).astype(float)),
    )


@pytest.fixture(scope="module")
def frame():
    return glm_frame()


def fit(internal, frame, y="y", x=X, w="w", **kw):
    return internal.fit_glm_rs(y, x, w, data=frame, **kw)


# ---- results ----------------------------------------------------------------------------------


def test_result_tuples(internal, frame):
    (t,) = fit(internal, frame, **DESIGN)
    assert isinstance(t, tuple) and len(t) == 12
    label, coef, vcov, xtwx_inv, dispersion, design_df, dev, null_dev, iterations, n_obs, converged, theta = t
    assert label == "" and theta is None
    assert [type(v) for v in (coef, vcov, xtwx_inv)] == [list] * 3
    assert len(coef) == 3 and len(vcov) == 9 and len(xtwx_inv) == 9
    assert all(isinstance(v, float) for v in coef + vcov + xtwx_inv + [dispersion, design_df, dev, null_dev])
    assert type(iterations) is int and type(n_obs) is int and type(converged) is bool
    assert converged and n_obs == frame.height and iterations == 2  # gaussian identity: one step, then converged
    for i in range(3):
        for j in range(3):
            assert vcov[3 * i + j] == pytest.approx(vcov[3 * j + i]) and xtwx_inv[3 * i + j] == pytest.approx(xtwx_inv[3 * j + i])
    # the design df: PSUs minus strata
    assert design_df == frame.select(pl.struct("strata", "psu").n_unique()).item() - frame["strata"].n_unique()
    # the negative binomial: (theta, None) at a given theta, (theta, se) when estimated
    given = fit(internal, frame, "ynb", family="negative_binomial", link="log", theta=2.0, **DESIGN)[0]
    assert given[11] == (2.0, None)
    est = fit(internal, frame, "ynb", family="negative_binomial", link="log", **DESIGN)[0]
    assert isinstance(est[11], tuple) and all(isinstance(v, float) and v > 0 for v in est[11])


def test_defaults(internal, frame):
    assert bits(fit(internal, frame)) == bits(fit(internal, frame, family="gaussian", link="identity", tol=1e-8,
                                                   max_iter=100))
    # the link default is identity whatever the family
    assert bits(fit(internal, frame, "yb", family="binomial")) == bits(fit(internal, frame, "yb", family="binomial",
                                                                           link="identity"))
    # theta is ignored by every other family
    assert bits(fit(internal, frame, "yc", family="poisson", link="log", theta=3.0)) == \
        bits(fit(internal, frame, "yc", family="poisson", link="log"))
    # words in any letter case
    assert bits(fit(internal, frame, "yc", family="POISSON", link="Log")) == \
        bits(fit(internal, frame, "yc", family="poisson", link="log"))


def test_iteration_limits(internal, frame):
    zero = fit(internal, frame, "yb", family="binomial", link="logit", max_iter=0)[0]
    assert zero[1] == [0.0, 0.0, 0.0] and zero[6] == 0.0 and zero[8] == 0 and zero[10] is False
    one = fit(internal, frame, "yb", family="binomial", link="logit", max_iter=1)[0]
    assert one[8] == 1 and one[10] is False  # convergence is first tested at the second step
    for tol in (math.nan, 0.0, -1.0):
        never = fit(internal, frame, "yb", family="binomial", link="logit", tol=tol, max_iter=7)[0]
        assert never[8] == 7 and never[10] is False
    # an offset with no iteration leaves the null deviance at 0
    off = fit(internal, frame.with_columns(pl.col("x").log().alias("lx")), "yc", family="poisson", link="log",
              offset_name="lx", max_iter=0)[0]
    assert off[7] == 0.0


# Under an inverse link the coefficients scale as 1 / the response, under 1/mu^2 as its inverse
# square: with means of 1e9 or 1e5 every coefficient is tiny, and the change between the first two
# steps fell below the tolerance while the fit was still percents away from its fixed point.
@pytest.mark.parametrize("family,link,level,power", [
    ("gamma", "inverse", 1e9, -1), ("inverse_gaussian", "inverse_squared", 1e5, -2),
])
def test_convergence_does_not_depend_on_the_units_of_the_response(internal, family, link, level, power):
    rng = np.random.default_rng(4)
    x = rng.uniform(0.0, 1.0, 400)
    y = rng.gamma(5.0, (1.0 + x) / 5.0)
    f = pl.DataFrame({"y": y * level, "y1": y, "one": np.ones(400), "x": x, "w": np.ones(400)})
    big, unit = (fit(internal, f, r, x=["one", "x"], family=family, link=link)[0] for r in ("y", "y1"))
    assert big[10] and unit[10]
    assert np.allclose(np.array(big[1]) * level ** -power, unit[1], rtol=1e-7, atol=0.0)


# A response in other units, c y with c = 2^k, is the same model: V takes c^p (p = 0, 2, 3 for the
# Gaussian, Gamma and inverse Gaussian families), the coefficients c^a (a = 1, 1/2, -1, -2 for the
# identity, sqrt, inverse and 1/mu^2 links; under the log link the intercept moves by log c and
# the slopes stay), the sandwich c^2a, g' c^(1 - a) and so X'WX^-1 c^(p - 2 + 2a), the dispersion
# and the deviances c^(2 - p). Each pair below meets a bound of fixed size somewhere in
# 2^-120 .. 2^120, where every one of these powers stays within the range of doubles (the
# Gaussian inverse link's W = w mu^4 below 1e-18 under means of 3e-5, the Gaussian sqrt link's
# W = 4 w mu under 2.5e-19, the Gamma V = mu^2 below 1e-12 under 1e-6, the inverse Gaussian
# identity link's W = w / mu^3 below 1e-18 over 1e6; the floor 1e-10 of the Gamma and inverse
# Gaussian responses and means, in the starting means and the deviances, under 1e-10; the log
# link's eta clamped to [-30, 30] over 1e13 and under 1e-13). The log-link fits carry an
# exposure offset, so that the null model with the offset is fitted by its own steps.
UNIT_LINKS = {"identity": 1.0, "sqrt": 0.5, "log": 0.0, "inverse": -1.0, "inverse_squared": -2.0}
UNIT_FAMILIES = {"gaussian": 0, "gamma": 2, "inverse_gaussian": 3}


def units_frame(family, link, seed=5):
    f = survey_frame(seed, rows_per_psu=(8, 14))
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, f.height)
    mu = {"identity": 1.0 + 1.5 * x, "sqrt": (1.0 + x) ** 2, "log": np.exp(0.2 + 0.8 * x),
          "inverse": 1.0 / (1.0 - 0.5 * x), "inverse_squared": 1.0 / np.sqrt(1.0 - 0.6 * x)}[link]
    y = {"gaussian": lambda: mu * (1.0 + 0.1 * rng.normal(size=f.height)),
         "gamma": lambda: rng.gamma(5.0, mu / 5.0), "inverse_gaussian": lambda: rng.wald(mu, 20.0)}[family]()
    return f.with_columns(pl.Series("y", y), pl.Series("x", x), pl.Series("lexp", rng.normal(0.0, 0.3, f.height)))


@pytest.mark.parametrize("family,link", [(f, l) for f in UNIT_FAMILIES for l in UNIT_LINKS
                                         if (f, l) != ("gaussian", "identity")])
def test_fit_of_a_response_in_other_units_is_the_same_fit(internal, family, link):
    f = units_frame(family, link)
    p, a = UNIT_FAMILIES[family], UNIT_LINKS[link]
    kw = dict(x=["one", "x"], family=family, link=link, tol=0.0, max_iter=40, **DESIGN)
    if link == "log":
        kw["offset_name"] = "lexp"
    (ref,) = fit(internal, f, **kw)
    failed = {}
    for k in range(-120, 121, 10):
        c = 2.0 ** k
        try:
            (t,) = fit(internal, f.with_columns(pl.col("y") * c), **kw)
        except RuntimeError as e:
            failed[k] = str(e)[:60]
            continue
        coef = [t[1][0] - math.log(c)] + [v for v in t[1][1:]] if link == "log" else [v / c ** a for v in t[1]]
        got = dict(coef=coef, vcov=[v / c ** (2 * a) for v in t[2]], xtwx_inv=[v / c ** (p - 2 + 2 * a) for v in t[3]],
                   stats=[v / c ** (2 - p) for v in (t[4], t[6], t[7])])
        want = dict(coef=ref[1], vcov=ref[2], xtwx_inv=ref[3], stats=[ref[4], ref[6], ref[7]])
        for name in got:
            scale = max(abs(v) for v in want[name])  # a matrix's entries against its largest
            worst = max(abs(u - v) / (abs(v) if name == "stats" else scale) for u, v in zip(got[name], want[name]))
            if not worst < 1e-10:
                failed.setdefault(k, []).append(f"{name} {worst:.2g}")
    assert not failed, failed


# ---- errors -----------------------------------------------------------------------------------


def test_argument_errors(internal, frame):
    with pytest.raises(ValueError, match="^`data` is required$"):
        internal.fit_glm_rs("nope", ["nope"], "nope")
    cases = [
        (dict(max_iter=-1), OverflowError, "max_iter"),
        (dict(max_iter=None), TypeError, "max_iter"),
        (dict(family=None), TypeError, "family"),
        (dict(link=None), TypeError, "link"),
        (dict(tol=None), TypeError, "tol"),
        (dict(theta="2"), TypeError, "theta"),
    ]
    for kw, exc, name in cases:
        with pytest.raises(exc) as info:
            fit(internal, frame, **kw)
        assert info.value.__notes__ == [f"while processing '{name}'"], kw
    with pytest.raises(TypeError) as info:
        internal.fit_glm_rs("y", "x", "w", data=frame)
    assert info.value.__notes__ == ["while processing 'x_names'"]


def test_column_lookups_in_order(internal, frame):
    def missing(**kw):
        args = dict(y_name="y", x_names=X, weight_name="w") | kw
        with pytest.raises(ValueError) as info:
            internal.fit_glm_rs(data=frame, **args)
        return str(info.value)

    assert missing(y_name="a", weight_name="b", x_names=["c"]) == 'not found: "a" not found'
    assert missing(weight_name="b", x_names=["one", "c"], stratum_name="d") == 'not found: "b" not found'
    assert missing(x_names=["one", "c", "e"], stratum_name="d") == 'not found: "c" not found'
    assert missing(stratum_name="d", psu_name="e") == 'not found: "d" not found'
    assert missing(psu_name="e", offset_name="f") == 'not found: "e" not found'
    assert missing(offset_name="f", where_col="g2") == 'not found: "f" not found'
    assert missing(where_col="g2", by_col="g") == 'not found: "g2" not found'
    assert missing(by_col="g2") == 'not found: "g2" not found'
    # with a where-domain the by-column is not even looked up
    assert len(fit(internal, frame.with_columns(d=pl.col("g") == "a"), where_col="d", by_col="zz")) == 1


def test_fit_errors_in_order(internal):
    f = pl.DataFrame({
        "y": [1.0, 2.0, 4.0, 3.0, 5.0, 7.0], "x": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], "one": [1.0] * 6,
        "w": [1.0, 2.0, 1.0, 1.0, 2.0, 1.0], "yn": [1.0, None, 2.0, 3.0, 4.0, 5.0],
        "xn": [1.0, 2.0, None, 3.0, 4.0, 5.0], "wn": [1.0, None, 1.0, 1.0, 1.0, 1.0],
        "yi": [1.0, 2.0, math.inf, 3.0, 4.0, 5.0], "xi": [1.0, 2.0, 3.0, math.nan, 4.0, 5.0],
        "oi": [0.0, 0.0, 0.0, 0.0, -math.inf, 0.0], "x2": [0.0, 2.0, 4.0, 6.0, 8.0, 10.0],
        "w0": [0.0] * 6, "wneg": [-1.0, 1.0, -1.0, -1.0, 0.5, -0.2], "s": [1.5] * 6, "t": ["a"] * 6,
        "l": [[1.0]] * 6,
    })
    cases = [
        (dict(family="binom"), "Unsupported family: binom"),
        (dict(family=" gaussian", link="bad"), "Unsupported family:  gaussian"),
        (dict(family="Negative_Binomial", theta=0.0, link="bad"), "negative binomial theta must be finite and positive, got 0"),
        (dict(family="negativebinomial", theta=-1.0), "negative binomial theta must be finite and positive, got -1"),
        (dict(family="negativebinomial", theta=math.nan), "negative binomial theta must be finite and positive, got NaN"),
        (dict(family="negativebinomial", theta=math.inf), "negative binomial theta must be finite and positive, got inf"),
        (dict(link=" logit"), "Unsupported link:  logit"),
        (dict(link="Logistic", y="yn"), "Unsupported link: Logistic"),
        (dict(y="yn", w="wn", x=["xn"]), "GLM response column 'yn' contains null values"),
        (dict(w="wn", x=["xn"]), "GLM weight column 'wn' contains null values"),
        (dict(x=["one", "xn"]), "GLM predictor column 'xn' contains null values"),
        (dict(x=["x"], w="w0"), "GLM needs more observations than parameters: n_obs=0, k=1"),
        (dict(x=["one", "x"], w="wneg"), "GLM needs more observations than parameters: n_obs=2, k=2"),
        (dict(y="yi", x=["one", "xi"], offset="oi"), "GLM response column 'yi' contains a non-finite value at row 2"),
        (dict(x=["one", "xi"], offset="oi"), "GLM predictor column 'xi' contains a non-finite value at row 3"),
        (dict(offset="oi"), "GLM offset contains a non-finite value at row 4"),
        (dict(x=["one", "x", "x2"]), "GLM design matrix is rank deficient: 'x2' is collinear with the columns "
                                     "before it. Drop it, or one of the columns it duplicates."),
        (dict(stratum="s"), "design column must be String or integer, got Float64"),
        (dict(stratum="t", psu="x"), "psu column must be String or integer, got Float64"),
        (dict(x=["one", "l"]), None),  # the column engine's cast error
        (dict(offset="yn"), "GLM offset column 'yn' contains null values"),
        (dict(offset="l"), None),
        (dict(where_col="l"), None),  # the domain and grouping columns' casts
        (dict(by_col="l"), None),
    ]
    for kw, message in cases:
        y, x, w = kw.pop("y", "y"), kw.pop("x", ["one", "x"]), kw.pop("w", "w")
        names = {"offset": "offset_name", "stratum": "stratum_name", "psu": "psu_name"}
        kw = {names.get(k, k): v for k, v in kw.items()}
        with pytest.raises(RuntimeError) as info:
            internal.fit_glm_rs(y, x, w, data=f, **kw)
        assert info.value.__cause__ is None and info.value.__context__ is None
        if message is not None:
            assert str(info.value) == message, kw
    # an integer strata column with a String PSU column: the engine's type error
    with pytest.raises(RuntimeError):
        internal.fit_glm_rs("y", ["one", "x"], "w", stratum_name="i", psu_name="p",
                            data=f.with_columns(i=pl.lit(1), p=pl.lit("a")))


@pytest.mark.parametrize("kw", [
    dict(family="gaussian"), dict(family="poisson", link="log"), dict(family="poisson", link="log", max_iter=0),
    dict(family="negative_binomial", link="log"), dict(family="negative_binomial", link="log", max_iter=0),
])
def test_first_non_finite_counted_value_over_many_chunks(internal, kw):
    # Non-finite values on rows that are not counted (weight 0, outside the domain) are passed
    # over; the first of a counted row is named, wherever its chunk of rows.
    n = 20000
    rng = np.random.default_rng(5)
    x = rng.normal(size=n)
    y = rng.poisson(2.0, size=n).astype(float)
    w = np.ones(n)
    x[100], w[100] = math.nan, 0.0
    x[17000] = math.inf
    y[19000] = math.nan
    f = pl.DataFrame({"y": y, "one": np.ones(n), "xi": x, "w": w, "d": np.arange(n) != 17000})
    for where, row, column in [(None, 17000, "predictor column 'xi'"), ("d", 19000, "response column 'y'")]:
        with pytest.raises(RuntimeError, match=f"GLM {column} contains a non-finite value at row {row}$"):
            internal.fit_glm_rs("y", ["one", "xi"], "w", data=f, where_col=where, **kw)


def test_nan_weight_in_the_domain_reaches_the_rank_check(internal, frame):
    f = frame.with_columns(pl.when(pl.int_range(pl.len()) == 3).then(math.nan).otherwise(pl.col("w")).alias("w"))
    with pytest.raises(RuntimeError, match="rank deficient: 'one', 'x', 'x1' is collinear"):
        fit(internal, f)


# ---- domains and levels -----------------------------------------------------------------------


def test_where_domain(internal, frame):
    f = frame.with_columns(d=pl.when(pl.col("g") == "a").then(True).when(pl.col("g") == "b").then(None)
                           .otherwise(False), d01=(pl.col("g") == "a").cast(pl.Int64))
    (dom,) = fit(internal, f, where_col="d", **DESIGN)
    assert dom[0] == "" and dom[9] == (frame["g"] == "a").sum()
    # a missing value is outside the domain; 0/1 integers are cast to Boolean
    assert bits(fit(internal, f, where_col="d01", **DESIGN)) == bits([dom])
    # the same domain as a level of a by-column: the same fit
    by = {t[0]: t for t in fit(internal, f, by_col="g", **DESIGN)}
    assert bits(by["a"][1:]) == bits(dom[1:])
    with pytest.raises(RuntimeError, match="^GLM needs more observations than parameters: n_obs=0, k=3$"):
        fit(internal, f.with_columns(none=pl.lit(False)), where_col="none")


def test_by_levels(internal, frame):
    f = frame.with_columns(gi=pl.col("g").replace({"a": "10", "b": "2", "c": "-3"}).cast(pl.Int32),
                           gn=pl.when(pl.col("g") == "c").then(None).otherwise(pl.col("g")),
                           nulls=pl.lit(None, dtype=pl.String))
    levels = fit(internal, f, by_col="g", **DESIGN)
    assert sorted(t[0] for t in levels) == ["a", "b", "c"]
    assert [t[9] for t in levels] == [int((f["g"] == t[0]).sum()) for t in levels]
    # integer levels are labelled by their decimal text
    assert sorted(t[0] for t in fit(internal, f, by_col="gi", **DESIGN)) == ["-3", "10", "2"]
    # missing values belong to no level but keep their rows in every level's design
    with_null = {t[0]: t for t in fit(internal, f, by_col="gn", **DESIGN)}
    assert sorted(with_null) == ["a", "b"] and bits(with_null["a"]) == bits({t[0]: t for t in levels}["a"])
    assert fit(internal, f, by_col="nulls", **DESIGN) == []


def test_by_levels_report_every_failed_level(internal):
    # Levels b and c have a constant predictor (collinear with the intercept); every level is fitted.
    rng = np.random.default_rng(3)
    region = ["a"] * 8 + ["b"] * 8 + ["c"] * 8
    x = np.where(np.array(region) == "a", rng.normal(size=24), 1.0)
    f = pl.DataFrame({"region": region, "y": rng.normal(size=24), "x": x, "one": np.ones(24), "w": np.ones(24)})
    with pytest.raises(RuntimeError) as info:
        internal.fit_glm_rs("y", ["one", "x"], "w", by_col="region", data=f)
    assert str(info.value) == ("GLM failed on 2 of 3 levels of 'region' (b, c): GLM design matrix is rank "
                               "deficient: 'x' is collinear with the columns before it. Drop it, or one of the "
                               "columns it duplicates.")


def levels_frame() -> pl.DataFrame:
    """About 22,000 rows of 40 strata (more than a few 8192-row chunks): by-columns whose levels
    interleave at random over the rows, strata and PSUs, besides a run of rows across a chunk
    boundary, tiny levels and missing values; and levels that fail in their own ways."""
    f = glm_frame(23, n_strata=40, psu_per_stratum=(3, 6), rows_per_psu=(100, 150))
    n = f.height
    rng = np.random.default_rng(23)
    lv = rng.choice(np.array(["p", "q", "r", "s", "t"], dtype=object), n)
    lv[8000:9000] = "run"
    for name in ("tiny1", "tiny2", "tiny3"):
        lv[rng.choice(n, 6, replace=False)] = name
    lv[rng.random(n) < 0.02] = None
    bad = lv.copy()
    at = {name: np.flatnonzero(rng.random(n) < 0.01) for name in ("dup", "nopos", "inf", "neg")}
    for name, rows in at.items():
        bad[rows] = name
    bad[rng.choice(n, 3, replace=False)] = "few"
    bad_inf_row = int(at["inf"][len(at["inf"]) // 2])
    x1b = np.where(bad == "dup", 2.0 * f["x"].to_numpy(), f["x1"].to_numpy())
    x1b[bad_inf_row] = math.inf
    ynb = f["ynb"].to_numpy().copy()
    ynb[at["neg"][3]] = -2.0
    # Counts near 100 of an exposure offset; PSU ids of a UInt64 hash across 2^63.
    extra = np.random.default_rng(24)
    lexp = np.log(extra.uniform(50.0, 150.0, n))
    yexp = extra.poisson(np.exp(lexp + 0.1 * (f["x"].to_numpy() - 3.0))).astype(float)
    codes = f.select(pl.struct("strata", "psu").rank("dense")).to_series().to_numpy().astype(np.uint64)
    return f.with_columns(pl.Series("lv", list(lv), dtype=pl.String), pl.Series("bad", list(bad), dtype=pl.String),
                          pl.Series("lvi", [None if v is None else len(v) * 7 - 20 for v in lv], dtype=pl.Int64),
                          x1b=x1b, ynbneg=ynb, w2=pl.when(pl.Series(bad) == "nopos").then(0.0).otherwise(pl.col("w")),
                          ypos=pl.col("y").abs() + 1.0, ybig=(pl.col("y").abs() + 1.0) * 1e14,
                          ymid=(pl.col("y").abs() + 1.0) * 1e9, lexp=lexp, yexp=yexp,
                          psu64=pl.Series(codes * np.uint64(0x9E3779B97F4A7C15), dtype=pl.UInt64))


# Every level's fit is the fit of the frame with that level as its domain, bit for bit, and a
# level that fails fails as that domain does: the summary names the failed levels in level order
# (first appearance) and shows the first one's error.
@pytest.mark.parametrize("by, kw", [
    ("lv", dict(family="gaussian", **DESIGN)),
    ("lv", dict(family="binomial", link="logit", y="yb", offset_name="x2", **DESIGN)),
    ("lv", dict(family="poisson", link="log", y="yc", calib_kind="poststratification", calib_cells=["ps"],
                calib_prev_wgt="w", **DESIGN)),
    ("lv", dict(family="negative_binomial", link="log", y="ynb", **DESIGN)),
    ("lv", dict(family="negative_binomial", link="log", y="ynb", theta=2.0, psu_name="psu")),
    ("lv", dict(family="gamma", link="inverse", y="ypos")),
    ("lv", dict(family="binomial", link="logit", y="yb", max_iter=2, stratum_name="strata", fpc_name="fpc")),
    ("lvi", dict(family="gaussian", stratum_name="strata")),
    ("bad", dict(family="gaussian", x=["one", "x", "x1b"], w="w2", **DESIGN)),
    ("bad", dict(family="binomial", link="logit", y="yb", **DESIGN)),
    ("lv", dict(family="gaussian", x=["one", "x", "x1b"], **DESIGN)),
    ("lv", dict(family="negative_binomial", link="log", y="ynbneg", x=["one", "x"], **DESIGN)),
    ("lv", dict(family="gamma", link="log", y="ybig", stratum_name="strata", psu_name="psu64")),
    ("lv", dict(family="gamma", link="inverse", y="ymid", **DESIGN)),
    ("lv", dict(family="poisson", link="log", y="yexp", offset_name="lexp", **DESIGN)),
], ids=["gaussian", "binomial-offset", "poisson-calibrated", "negbin", "negbin-theta-psu", "gamma-no-design",
        "binomial-max-iter-2", "integer-levels", "no-weight-rank-few-rows", "few-rows", "non-finite-row",
        "negative-count-row", "gamma-log-1e14-uint64-psu", "gamma-inverse-1e9", "poisson-exposure-offset"])
def test_by_levels_are_their_domain_fits(internal, by, kw):
    f = levels_frame()
    if by == "lv" and kw["family"] == "gaussian":
        f = chunked(f, 4)
    kw = dict(kw)
    y, x, w = kw.pop("y", "y"), kw.pop("x", X), kw.pop("w", "w")
    text = f[by].cast(pl.String)
    levels = text.unique(maintain_order=True).drop_nulls().to_list()
    want, failed = [], []
    for level in levels:
        try:
            (t,) = fit(internal, f.with_columns(dom=text == level), y, x, w, where_col="dom", **kw)
            want.append((level,) + t[1:])
        except RuntimeError as e:
            failed.append((level, str(e)))
    if not failed:
        assert bits(fit(internal, f, y, x, w, by_col=by, **kw)) == bits(want)
        return
    with pytest.raises(RuntimeError) as info:
        fit(internal, f, y, x, w, by_col=by, **kw)
    assert str(info.value) == (f"GLM failed on {len(failed)} of {len(levels)} levels of '{by}' "
                               f"({', '.join(name for name, _ in failed)}): {failed[0][1]}")
    assert len(failed) < len(levels)


# Rows outside the domain or of weight 0 add nothing, whatever their predictor and response values.
@pytest.mark.parametrize("family", ["gaussian", "poisson", "negative_binomial"])
@pytest.mark.parametrize("path", ["where", "by", "zero_weight"])
@pytest.mark.parametrize("bad", [math.inf, math.nan])
def test_uncounted_rows_with_non_finite_predictors(internal, frame, family, path, bad):
    row = int(np.flatnonzero(frame["g"].to_numpy() == "b")[0])
    at_row = pl.int_range(pl.len()) == row
    f = frame.with_columns(d=pl.col("g") != "b", gn=pl.when(at_row).then(None).otherwise(pl.col("g")),
                           w=pl.when(at_row).then(0.0).otherwise(pl.col("w")))
    y = {"gaussian": "y", "poisson": "yc", "negative_binomial": "ynb"}[family]
    link = "identity" if family == "gaussian" else "log"
    kw = dict(family=family, link=link, **DESIGN)
    kw |= {"where": dict(where_col="d"), "by": dict(by_col="gn"), "zero_weight": {}}[path]
    weights = "w" if path == "zero_weight" else "w_orig"
    f = f.with_columns(w_orig=frame["w"])
    clean = f.with_columns(x1=pl.when(pl.int_range(pl.len()) == row).then(0.0).otherwise(pl.col("x1")))
    dirty = f.with_columns(pl.when(pl.int_range(pl.len()) == row).then(bad).otherwise(pl.col(c)).alias(c)
                           for c in ("x1", y))
    assert bits(fit(internal, dirty, y, w=weights, **kw)) == bits(fit(internal, clean, y, w=weights, **kw))


# ---- the null deviance with an offset ---------------------------------------------------------


def exposure_frame(level: float, family: str, seed: int = 21, n: int = 150) -> pl.DataFrame:
    """Responses near `level` times an exposure e in [0.5, 2] (Poisson counts, or Gamma values of
    shape 4), the offset log e, a predictor x, varying weights with one of 0, a domain column d."""
    rng = np.random.default_rng(seed)
    e = rng.uniform(0.5, 2.0, n)
    x = rng.normal(size=n)
    mean = level * e * np.exp(0.1 * x)
    y = rng.poisson(mean).astype(float) if family == "poisson" else rng.gamma(4.0, mean / 4.0)
    w = rng.uniform(1.0, 3.0, n)
    w[5] = 0.0
    return pl.DataFrame({"y": y, "one": np.ones(n), "x": x, "lexp": np.log(e), "w": w, "d": rng.random(n) < 0.6})


def exposure_null_deviance(f: pl.DataFrame, family: str, where: str | None = None) -> float:
    """The intercept-only log-link model with the offset o in closed form, with the module's
    weights (averaging 1 over the frame): Poisson e^a = sum w y / sum w e^o, Gamma
    e^a = sum w y e^-o / sum w."""
    w = f["w"].to_numpy() * f.height / f["w"].sum()
    keep = (w > 0) & (f[where].to_numpy() if where else True)
    w, y, o = w[keep], f["y"].to_numpy()[keep], f["lexp"].to_numpy()[keep]
    if family == "poisson":
        mu = np.exp(o) * (w @ y) / (w @ np.exp(o))
        return float(w @ (2.0 * (y * np.log(y / mu) - (y - mu))))
    mu = np.exp(o) * (w @ (y * np.exp(-o))) / w.sum()
    return float(w @ (2.0 * ((y - mu) / mu - np.log(y / mu))))


# From an intercept of 0 the first step for means this large passed the clamp of the linear
# predictor at 30, and the search stopped there (Poisson 1e15 and more, Gamma some 1e4 for 100).
@pytest.mark.parametrize("family,level,where", [
    ("poisson", 100.0, None), ("poisson", 100.0, "d"), ("poisson", 1e5, None),
    ("gamma", 100.0, None), ("gamma", 100.0, "d"), ("gamma", 1e5, None),
])
def test_null_deviance_with_an_exposure_offset(internal, family, level, where):
    f = exposure_frame(level, family)
    (t,) = internal.fit_glm_rs("y", ["one", "x"], "w", offset_name="lexp", where_col=where, family=family,
                               link="log", data=f)
    assert t[7] == pytest.approx(exposure_null_deviance(f, family, where), rel=1e-10)


# (family, link, response, offset, theta; "estimated" estimates theta). The offsets suit their
# links: log x or log exposure for the log and binomial links, small multiples of a centred
# column elsewhere (an inverse link's near 1/50 and 1/50^2, where its means of 50 lie).
OFFSET_MODELS = [
    ("gaussian", "identity", "y", "small", None), ("gaussian", "log", "y", "small", None),
    ("gaussian", "inverse", "y", "inv", None), ("binomial", "logit", "yb", "lx", None),
    ("binomial", "probit", "yb", "lx", None), ("binomial", "cloglog", "yb", "lx", None),
    ("binomial", "cauchit", "yb", "lx", None), ("poisson", "log", "yc", "lx", None),
    ("poisson", "log", "ybig", "lexp", None), ("poisson", "sqrt", "yc", "small", None),
    ("poisson", "identity", "yc", "small", None), ("gamma", "log", "y", "small", None),
    ("gamma", "inverse", "y", "inv", None), ("gamma", "identity", "y", "small", None),
    ("inverse_gaussian", "inverse_squared", "y", "inv2", None), ("inverse_gaussian", "inverse", "y", "inv", None),
    ("inverse_gaussian", "log", "y", "small", None), ("negative_binomial", "log", "ynb", "lx", 2.0),
    ("negative_binomial", "log", "ynb", "lx", "estimated"), ("negative_binomial", "sqrt", "ynb", "small", 2.0),
    ("negative_binomial", "identity", "ynb", "small", 2.0),
]


@pytest.fixture(scope="module")
def offset_frame(frame):
    """The GLM frame with counts near 100 (ybig, of an exposure e in [0.5, 2]) and the offsets of
    OFFSET_MODELS."""
    rng = np.random.default_rng(12)
    e = rng.uniform(0.5, 2.0, frame.height)
    c = pl.col("x2") - 3.0
    return frame.with_columns(ybig=pl.Series(rng.poisson(100.0 * e).astype(float)), lexp=pl.Series(np.log(e)),
                              lx=pl.col("x").log(), zero=pl.lit(0.0), small=0.2 * c, inv=0.001 * c, inv2=0.00002 * c)


def test_null_deviance_is_the_deviance_of_the_intercept_only_fit(internal, offset_frame):
    # Both are the least deviance over the intercept with the offset. For small means the search
    # for it from 0 gave this deviance too; for means above about e^3.4 under a log link (y,
    # ybig) it overshot to the clamp, and for the links that map 0 to no mean it found none.
    for family, link, y, offset, theta in OFFSET_MODELS:
        kw = dict(family=family, link=link, offset_name=offset, tol=1e-13, **DESIGN)
        full = fit(internal, offset_frame, y, theta=None if theta == "estimated" else theta, **kw)[0]
        at_theta = full[11][0] if theta == "estimated" else theta
        one = fit(internal, offset_frame, y, x=["one"], theta=at_theta, **kw)[0]
        assert full[10] and one[10]
        assert full[7] == pytest.approx(one[6], rel=1e-12), (family, link, theta)


def test_null_deviance_where_the_offset_spans_the_pole_of_an_inverse_link(internal):
    # Means near 40 under an inverse link and the offset log x: from g(ybar) - obar, some linear
    # predictors lie beyond the pole at 0 and the search wanders among negative means; the search
    # from 0 finds the least deviance over the intercepts that keep every mean positive.
    rng = np.random.default_rng(3)
    x = rng.uniform(1.0, 5.0, 60)
    y, o = 40.0 + rng.normal(0.0, 8.0, 60), np.log(x)
    f = pl.DataFrame({"y": y, "one": np.ones(60), "x": x, "o": o, "w": np.ones(60)})
    (t,) = internal.fit_glm_rs("y", ["one", "x"], "w", family="gaussian", link="inverse", offset_name="o", tol=1e-13,
                               data=f)
    def deviance(a):
        return float(((y - 1.0 / (a + o)) ** 2).sum())
    lo, hi = -o.min() + 1e-9, 1.0  # the deviance falls and then rises over this range
    for _ in range(300):
        a, b = lo + (hi - lo) / 3.0, hi - (hi - lo) / 3.0
        lo, hi = (lo, b) if deviance(a) < deviance(b) else (a, hi)
    assert t[7] == pytest.approx(deviance(lo), rel=1e-12)


def test_an_offset_of_zeros_gives_the_null_deviance_without_one(internal, offset_frame):
    for family, link, y, _, theta in OFFSET_MODELS:
        kw = dict(family=family, link=link, theta=None if theta == "estimated" else theta, **DESIGN)
        zeros = fit(internal, offset_frame, y, offset_name="zero", **kw)[0]
        plain = fit(internal, offset_frame, y, **kw)[0]
        assert zeros[1] == plain[1]
        assert zeros[7] == pytest.approx(plain[7], rel=1e-12), (family, link, theta)


# ---- the negative binomial --------------------------------------------------------------------


def test_negative_binomial_paths(internal, frame):
    nb = dict(family="negative_binomial", link="log", **DESIGN)
    # a given theta: the IRLS fit at that theta with its own sandwich
    (given,) = fit(internal, frame, "ynb", theta=2.0, **nb)
    (est,) = fit(internal, frame, "ynb", **nb)
    theta, se = est[11]
    (at_est,) = fit(internal, frame, "ynb", theta=theta, **nb)
    assert at_est[1] == est[1] and at_est[3] == est[3]  # same coefficients and X'WX
    assert at_est[2] != est[2]  # the joint sandwich replaces the fit's own
    # no alternation with max_iter 0: theta is the moment estimate of the start fit's means
    (zero,) = fit(internal, frame, "ynb", max_iter=0, **nb)
    assert zero[10] is False and zero[8] == 0
    # an alternation cut short is not converged even when its last fit is
    (short,) = fit(internal, frame, "ynb", max_iter=2, **nb)
    assert short[10] is False


def test_negative_binomial_errors(internal, frame):
    nb = dict(family="negative_binomial", link="log")
    flat = pl.DataFrame({"y": [2.0, 2.0, 2.0, 2.0], "one": [1.0] * 4, "w": [1.0] * 4})
    with pytest.raises(RuntimeError, match="^negative binomial: the Pearson statistic is zero, so theta has no "
                                           "moment estimate — the response does not vary around the fitted mean$"):
        internal.fit_glm_rs("y", ["one"], "w", data=flat, **nb)
    # Underdispersed counts: theta grows until rounding turns it negative.
    under = pl.DataFrame({"y": [2.0, 2.0, 3.0, 4.0, 5.0, 1.0, 1.0, 3.0], "one": [1.0] * 8, "w": [1.0] * 8})
    with pytest.raises(RuntimeError, match=r"^negative binomial: the profile likelihood in theta reached -[0-9.]+\. "
                                           r"The counts are probably not overdispersed — fit family='poisson', "
                                           r"or pass theta to fit at a known value\.$"):
        internal.fit_glm_rs("y", ["one"], "w", data=under, **nb)
    with pytest.raises(RuntimeError, match="^Unsupported link: nope$"):
        internal.fit_glm_rs("y", ["one"], "w", data=flat, family="negative_binomial", link="nope")


# A negative count is refused before the search for theta, which would not end on it.
@pytest.mark.parametrize("value", [-3.0, -1e16])
def test_negative_count_is_refused(internal, frame, value):
    row = 4
    f = frame.with_columns(ynb=pl.when(pl.int_range(pl.len()) == row).then(value).otherwise(pl.col("ynb")),
                           d=pl.int_range(pl.len()) != row,
                           w0=pl.when(pl.int_range(pl.len()) == row).then(0.0).otherwise(pl.col("w")))
    # intercept only: with more predictors a row of -1e16 dominates X'WX, and the rank check of the
    # start fit reports it first
    nb = dict(x=["one"], family="negative_binomial", link="log")
    with pytest.raises(RuntimeError, match=f"^negative binomial: response column 'ynb' contains a negative value "
                                           f"at row {row}$"):
        fit(internal, f, "ynb", **nb)
    # outside the domain, or with weight 0, the row is ignored
    assert fit(internal, f, "ynb", where_col="d", **nb)[0][11][0] > 0
    assert fit(internal, f, "ynb", w="w0", **nb)[0][11][0] > 0


def test_calibration_request(internal, frame):
    f = frame.with_columns(w_cal=pl.col("w") * (1 + 0.1 * pl.col("ps")))
    post = dict(calib_kind="poststratification", calib_cells=["ps"], calib_prev_wgt="w")
    for family, y in (("gaussian", "y"), ("negative_binomial", "ynb")):
        kw = dict(family=family, link="identity" if family == "gaussian" else "log", **DESIGN)
        plain = fit(internal, f, y, w="w_cal", **kw)[0]
        swept = fit(internal, f, y, w="w_cal", **post, **kw)[0]
        assert swept[1] == plain[1] and swept[2] != plain[2]  # same fit, calibrated sandwich
        if family == "negative_binomial":
            assert swept[11][0] == plain[11][0] and swept[11][1] != plain[11][1]
        # half a request is no request; the new weights default to the weight column
        assert bits(fit(internal, f, y, w="w_cal", calib_kind="poststratification", calib_cells=["ps"], **kw)) == \
            bits([plain])
        assert bits(fit(internal, f, y, w="w_cal", calib_prev_wgt="w", **kw)) == bits([plain])
        assert bits(fit(internal, f, y, w="w_cal", calib_new_wgt="w_cal", **post, **kw)) == bits([swept])
