"""fit_glm_rs and design_vcov_rs against R's survey package.

Both sides are compared at the fixed point of the iteration: the module runs with tol = 0 for a
fixed number of steps (the stopping rule allows it; the fit then reports converged False), R's
svyglm is restarted from its own coefficients until they no longer move (R stops a fit as soon
as two deviances are equal, which can leave the coefficients some 1e-9 short of the fixed
point for the probit, cloglog and cauchit links). Compared, to 1e-10: the coefficients, the
sandwich (vcov), the unscaled inverse of X'WX (svyglm's naive.cov), the Pearson dispersion
sum w (y - mu)^2 / V(mu) / (n_obs - k) (not summary(svyglm)$dispersion, a design-based variance
of the Pearson residuals), the deviance, the null deviance, n_obs and the design df (R's
degf; svyglm's df.residual is degf + 1 - k).

The module normalises the weights to average 1 over the whole frame, R's svyglm over the rows of
its design, which for a subset are the domain's rows (or all rows, those outside with weight 0,
for a calibrated design). For a domain the module's weights are therefore R's times
c = (S_domain n / S_all) / sum(R's weights): its X'WX inverse is R's divided by c, and its
deviances and dispersion are R's times c. The coefficients and the sandwich do not depend on
the scale of the weights.

A two-stage design is compared with R's first-stage variance (survey.ultimate.cluster = TRUE):
the module's regression takes strata, PSUs and the first-stage FPC only.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import polars as pl
import pytest

from rcheck import DesignSpec, LinearCalibration, PostStratify, RBatch, calib_kwargs, cell_population, rel_diff
from conftest import survey_frame
from test_regression_glm import exposure_frame, glm_frame

pytestmark = pytest.mark.r

RTOL = 1e-10
X = ["one", "x", "x1"]
MAX_ITER = 100

# (module family, module link, R family, response)
FAMILIES = [
    ("gaussian", "identity", "gaussian()", "y"),
    ("gaussian", "log", 'gaussian("log")', "y"),
    ("gaussian", "inverse", 'gaussian("inverse")', "y"),
    ("binomial", "logit", "binomial()", "yb"),
    ("binomial", "logit", "quasibinomial()", "yb"),
    ("binomial", "probit", 'binomial("probit")', "yb"),
    ("binomial", "cauchit", 'binomial("cauchit")', "yb"),
    ("binomial", "cloglog", 'binomial("cloglog")', "yb"),
    ("binomial", "log", 'binomial("log")', "ylow"),
    ("poisson", "log", "poisson()", "yc"),
    ("poisson", "log", "quasipoisson()", "yc"),
    ("poisson", "identity", 'poisson("identity")', "ylin"),
    ("poisson", "sqrt", 'poisson("sqrt")', "yc"),
    ("gamma", "inverse", "Gamma()", "y"),
    ("gamma", "identity", 'Gamma("identity")', "y"),
    ("gamma", "log", 'Gamma("log")', "y"),
    ("inverse_gaussian", "inverse_squared", "inverse.gaussian()", "y"),
    ("inverse_gaussian", "inverse", 'inverse.gaussian("inverse")', "y"),
    ("inverse_gaussian", "identity", 'inverse.gaussian("identity")', "y"),
    ("inverse_gaussian", "log", 'inverse.gaussian("log")', "y"),
]
CORE = [f for f in FAMILIES if (f[0], f[1]) in {("gaussian", "identity"), ("binomial", "logit"), ("poisson", "log"),
                                                ("gamma", "log"), ("binomial", "probit")}]
STRAT = DesignSpec(strata="strata", psu="psu", fpc="fpc")


@dataclass(frozen=True)
class Case:
    name: str
    frame_args: dict
    spec: DesignSpec
    families: tuple
    domain: str | None = None  # "where" (g == "a") or "by" (every level of g)
    calibration: str | None = None
    ultimate_cluster: bool = False


CASES = [
    # PSUs numbered 1..n_h inside every stratum, FPC
    Case("strat_psu_fpc", dict(seed=31), STRAT, tuple(FAMILIES)),
    Case("where_domain", dict(seed=32), STRAT, tuple(FAMILIES), domain="where"),
    Case("by_levels", dict(seed=33), STRAT, tuple(CORE), domain="by"),
    Case("singleton_strata", dict(seed=34, singleton_strata=2), STRAT, tuple(CORE)),
    Case("two_stage", dict(seed=35, ssu_per_psu=(2, 3)),
         DesignSpec(strata="strata", psu="psu", ssu="ssu", fpc="fpc", fpc_ssu="fpc_ssu"), tuple(CORE),
         ultimate_cluster=True),
    Case("string_psu", dict(seed=36, psu_ids="string"), STRAT, tuple(CORE)),
    Case("unique_int_psu_int_strata", dict(seed=37, psu_ids="unique", strata_dtype=pl.Int32),
         DesignSpec(strata="strata", psu="psu"), tuple(CORE)),
    Case("unstratified_psu_fpc", dict(seed=38, n_strata=1, psu_per_stratum=(9, 12)), DesignSpec(psu="psu", fpc="fpc"),
         tuple(CORE)),
    Case("strata_only_fpc", dict(seed=39), DesignSpec(strata="strata", fpc="fpc"), tuple(CORE)),
    Case("rows_only", dict(seed=40), DesignSpec(), tuple(CORE)),
    Case("poststratified", dict(seed=41), STRAT, tuple(CORE), calibration="post"),
    Case("calibrated_linear", dict(seed=42), STRAT, tuple(CORE), calibration="linear"),
    Case("calibrated_linear_domain", dict(seed=43), STRAT, tuple(CORE[:3]), domain="where", calibration="linear"),
]


def r_frame(seed: int, **kw) -> pl.DataFrame:
    """glm_frame with the responses of the links that need them: a rare binary outcome (log
    link: means below 1) and counts linear in x (identity link: positive means)."""
    f = glm_frame(seed, **kw)
    rng = np.random.default_rng(seed + 1000)
    p = 0.08 * np.exp(0.15 * (f["x"].to_numpy() - 3.0))
    lin = 2.0 + 0.8 * f["x"].to_numpy()
    return f.with_columns(pl.Series("ylow", (rng.random(f.height) < p).astype(float)),
                          pl.Series("ylin", rng.poisson(lin).astype(float)),
                          pl.Series("lx", np.log(f["x"].to_numpy())))


def calibration(frame: pl.DataFrame, kind: str | None):
    if kind is None:
        return None
    if kind == "post":
        return PostStratify("ps", cell_population(frame, "ps", 1.1))
    w = frame["w"]
    totals = {a: float((w * frame[a]).sum()) * s for a, s in (("x1", 1.04), ("x2", 0.97))}
    return LinearCalibration(("x1", "x2"), totals, intercept_total=float(w.sum()) * 1.07)


R_HELPERS = r"""
.glm_fixed <- function(formula, des, family) {
  # do.call: svyglm evaluates its arguments again in another frame
  fit <- function(...) do.call(svyglm, list(formula = formula, design = des, family = family,
                                            control = glm.control(epsilon = 1e-300, maxit = 200), ...))
  g <- fit()
  for (r in 1:30) {
    b <- coef(g)
    g <- fit(start = b)
    if (max(abs(coef(g) - b) / pmax(abs(b), 1e-300)) < 1e-15) break
  }
  g
}
.glm_out <- function(key, g) {
  pw <- g$prior.weights; mu <- fitted(g)
  .num(paste0(key, ".coef"), coef(g))
  .num(paste0(key, ".vcov"), as.vector(t(vcov(g))))
  .num(paste0(key, ".xtwx_inv"), as.vector(t(g$naive.cov)))
  .num(paste0(key, ".stats"), c(sum(pw * (g$y - mu)^2 / g$family$variance(mu)), g$deviance, g$null.deviance,
                                 sum(pw > 0), degf(g$survey.design), sum(pw)))
}
"""


def r_formula(y: str, offset: bool = False) -> str:
    return f"{y} ~ x + x1" + (" + offset(lx)" if offset else "")


@pytest.fixture(scope="module")
def r_side(tmp_path_factory):
    batch = RBatch(tmp_path_factory.mktemp("rglm"))
    batch.add_block("helpers", [R_HELPERS])
    frames, designs, keys = {}, {}, {}
    for case in CASES:
        frame = r_frame(**case.frame_args)
        cal = calibration(frame, case.calibration)
        design = batch.add_design(frame, case.spec, cal)
        frames[case.name], designs[case.name] = frame, (design, cal)
        opts = batch.options(design)
        if case.ultimate_cluster:
            opts = opts.replace("survey.ultimate.cluster = FALSE", "survey.ultimate.cluster = TRUE")
        levels = ["a"] if case.domain == "where" else (sorted(set(frame["g"])) if case.domain == "by" else [None])
        for fam, link, r_fam, y in case.families:
            for level in levels:
                key = batch.key()
                des = design if level is None else f'subset({design}, g == "{level}")'
                batch.add_block(key, [opts, f"g <- .glm_fixed({r_formula(y)}, {des}, {r_fam})", f'.glm_out("{key}", g)'])
                keys[(case.name, fam, link, r_fam, level)] = key
    # an offset, and its null deviance (the intercept-only model fitted with the offset)
    key = batch.key()
    batch.add_block(key, [batch.options(designs["strat_psu_fpc"][0]),
                          f"g <- .glm_fixed({r_formula('yc', True)}, {designs['strat_psu_fpc'][0]}, poisson())",
                          f'.glm_out("{key}", g)'])
    keys["offset"] = key
    batch.run()
    return batch, frames, designs, keys


def _check(label, got, want, rtol=RTOL, scale=0.0):
    size = max(abs(got), abs(want), scale)
    assert abs(got - want) <= rtol * size, f"{label}: module {got!r}, R {want!r}, rel diff {rel_diff(got, want):.3g}"


def _check_matrix(label, got, want, factor=1.0):
    """Entries to RTOL of the matrix's largest diagonal entry (off-diagonal entries may be small
    against it); diagonal entries to RTOL of themselves."""
    k = int(round(math.sqrt(len(want))))
    scale = max(abs(want[i * k + i]) for i in range(k)) * factor
    for i in range(k):
        for j in range(k):
            _check(f"{label}[{i},{j}]", got[i * k + j], want[i * k + j] * factor, scale=scale if i != j else 0.0)


def compare(batch, key, got, domain_weight, max_iter=MAX_ITER):
    """`domain_weight`: the module's normalised weights summed over the fitted rows; `max_iter` that
    of the module's fit (tol 0: it takes every step)."""
    coef, vcov, xtwx_inv, dispersion, design_df, dev, null_dev, iterations, n_obs = got[1:10]
    pearson, r_dev, r_null, r_nobs, r_degf, r_wsum = batch.numbers(f"{key}.stats")
    factor = domain_weight / r_wsum  # the module's weights over R's
    k = len(coef)
    for j, (a, b) in enumerate(zip(coef, batch.numbers(f"{key}.coef"))):
        _check(f"coef[{j}]", a, b)
    _check_matrix("vcov", vcov, batch.numbers(f"{key}.vcov"))
    _check_matrix("xtwx_inv", xtwx_inv, batch.numbers(f"{key}.xtwx_inv"), 1.0 / factor)
    assert n_obs == r_nobs
    _check("dispersion", dispersion, pearson / (r_nobs - k) * factor)
    _check("deviance", dev, r_dev * factor)
    _check("null deviance", null_dev, r_null * factor)
    assert design_df == max(r_degf, 1.0)
    assert iterations == max_iter


PARAMS = [pytest.param(c, f, id=f"{c.name}-{f[2]}") for c in CASES for f in c.families]


@pytest.mark.parametrize("case,family", PARAMS)
def test_glm_agrees_with_r(internal, r_side, case, family):
    batch, frames, designs, keys = r_side
    fam, link, r_fam, y = family
    design, cal = designs[case.name]
    frame = frames[case.name] if cal is None else batch.with_weights(frames[case.name], design)
    kw = dict(stratum_name=case.spec.strata, psu_name=case.spec.psu, fpc_name=case.spec.fpc,
              family=fam, link=link, tol=0.0, max_iter=MAX_ITER)
    cal_kw = calib_kwargs(cal)
    weight = cal_kw.pop("weight_col", "w")
    kw |= cal_kw
    frame = frame.with_columns(d=pl.col("g") == "a")
    if case.domain == "where":
        got = internal.fit_glm_rs(y, X, weight, where_col="d", data=frame, **kw)
    elif case.domain == "by":
        got = internal.fit_glm_rs(y, X, weight, by_col="g", data=frame, **kw)
    else:
        got = internal.fit_glm_rs(y, X, weight, data=frame, **kw)
    for t in got:
        level = t[0] or ("a" if case.domain == "where" else None)
        w = frame[weight]
        inside = w if level is None else w.filter(frame["g"] == level)
        compare(batch, keys[(case.name, fam, link, r_fam, level)], t, float(inside.sum()) * frame.height / float(w.sum()))
    assert len(got) == (3 if case.domain == "by" else 1)


def test_offset_and_its_null_deviance(internal, r_side):
    batch, frames, _, keys = r_side
    got = internal.fit_glm_rs("yc", X, "w", stratum_name="strata", psu_name="psu", fpc_name="fpc", offset_name="lx",
                              family="poisson", link="log", tol=0.0, max_iter=MAX_ITER, data=frames["strat_psu_fpc"])
    compare(batch, keys["offset"], got[0], float(frames["strat_psu_fpc"].height))


def test_default_tolerance_is_near_the_fixed_point(internal, r_side, record_property):
    """With the default tolerance (1e-8) a fit stops once the deviance changes by less than 1e-8 of
    itself. The deviance is flat at its minimum, quadratic in the distance to it, so the
    coefficients can still be about sqrt(1e-8) = 1e-4 (relative, times the curvature) from the
    fixed point; with a canonical link the convergence is quadratic and the last step lands much
    nearer."""
    _, frames, _, _ = r_side
    frame = frames["strat_psu_fpc"]
    worst = {}
    for fam, link, _, y in FAMILIES:
        fixed = internal.fit_glm_rs(y, X, "w", family=fam, link=link, tol=0.0, max_iter=MAX_ITER, data=frame)[0]
        default = internal.fit_glm_rs(y, X, "w", family=fam, link=link, data=frame)[0]
        assert default[10] is True
        worst[f"{fam}/{link}"] = max(abs(a - b) / max(abs(b), 1e-300) for a, b in zip(default[1], fixed[1]))
    record_property("default_tol_rel_distance", worst)
    print("relative distance of the default-tolerance coefficients from the fixed point:", worst)
    assert max(worst.values()) < 1e-3, worst


def test_null_deviance_with_an_exposure_offset_agrees_with_r_glm(internal, tmp_path):
    """Responses near 100 with an exposure offset, the whole sample and a domain: R's glm with the
    module's weights (normalised over the whole frame), its null model fitted to 1e-15."""
    batch = RBatch(tmp_path)
    cases = {}
    for family, r_family in (("poisson", "poisson()"), ("gamma", 'Gamma("log")')):
        f = exposure_frame(100.0, family)
        d = f"d_{batch.add_design(f, DesignSpec())}"
        for where in (None, "d"):
            key = batch.key()
            subset = f", subset = {d}$d" if where else ""
            batch.add_block(key, [
                f"{d}$wn <- {d}$w * nrow({d}) / sum({d}$w)",
                f"g <- glm(y ~ x + offset(lexp), family = {r_family}, data = {d}, weights = wn{subset}, "
                "control = glm.control(epsilon = 1e-15, maxit = 100))",
                f'.num("{key}.null", g$null.deviance)',
            ])
            cases[key] = (f, family, where)
    batch.run()
    for key, (f, family, where) in cases.items():
        (t,) = internal.fit_glm_rs("y", ["one", "x"], "w", offset_name="lexp", where_col=where, family=family,
                                   link="log", data=f)
        _check(f"{family} {where}", t[7], batch.numbers(f"{key}.null")[0])


# ---- responses in other units; steps past the log link's clamp ---------------------------------

# (module family, link, R family, the response's typical size), the response of the stratified
# case rescaled: at that size each pair meets one of the fixed floors and cuts of the working
# values (Gamma V = mu^2 below 1e-12, inverse Gaussian V = mu^3 below 1e-12, |g'| = mu^2 below
# 1e-12, W = w mu^4 or w mu^2 below 1e-18, W = w / mu^2 or w / mu^3 below 1e-18) or of the means
# (the log link's eta clamped to [-30, 30], so means held at e^30 near 1e14 and at e^-30 near
# 1e-14; the floor 1e-10 of the Gamma and inverse Gaussian responses and means in the starting
# means and the deviances near 1e-14).
UNITS = [
    ("gamma", "log", 'Gamma("log")', 1e-7),
    ("gamma", "inverse", "Gamma()", 1e-7),
    ("gamma", "identity", 'Gamma("identity")', 1e10),
    ("inverse_gaussian", "log", 'inverse.gaussian("log")', 1e-5),
    ("inverse_gaussian", "identity", 'inverse.gaussian("identity")', 1e6),
    ("inverse_gaussian", "inverse_squared", "inverse.gaussian()", 1e-5),
    ("gaussian", "inverse", 'gaussian("inverse")', 1e-5),
    ("gaussian", "log", 'gaussian("log")', 1e-9),
    ("gamma", "log", 'Gamma("log")', 1e14),
    ("gamma", "log", 'Gamma("log")', 1e-14),
    ("inverse_gaussian", "log", 'inverse.gaussian("log")', 1e14),
    ("inverse_gaussian", "log", 'inverse.gaussian("log")', 1e-14),
    ("gaussian", "log", 'gaussian("log")', 1e14),
    ("gaussian", "log", 'gaussian("log")', 1e-14),
    ("gamma", "inverse", "Gamma()", 1e-14),
    ("inverse_gaussian", "inverse_squared", "inverse.gaussian()", 1e-14),
]


def heavy_tailed_frame(seed=85):
    """Log-normal costs of log-sd 3 about e^(2 + 0.3 x) on a stratified cluster sample: from the
    responses themselves the second step of a Gamma log-link fit passes eta = 30 on every row."""
    f = survey_frame(seed, rows_per_psu=(8, 14))
    rng = np.random.default_rng(seed)
    x = rng.normal(size=f.height)
    return f.with_columns(x=pl.Series(x), y=pl.Series(np.exp(rng.normal(2.0 + 0.3 * x, 3.0))))


@pytest.fixture(scope="module")
def r_units(tmp_path_factory):
    batch = RBatch(tmp_path_factory.mktemp("runits"))
    batch.add_block("helpers", [R_HELPERS])
    frame = r_frame(31)
    frame = frame.with_columns([(pl.col("y") * (size / 50.0)).alias(f"y{i}") for i, (*_, size) in enumerate(UNITS)])
    design = batch.add_design(frame, STRAT)
    keys = {}
    for i, (_, _, r_fam, _) in enumerate(UNITS):
        keys[i] = batch.key()
        batch.add_block(keys[i], [batch.options(design), f"g <- .glm_fixed(y{i} ~ x + x1, {design}, {r_fam})",
                                  f'.glm_out("{keys[i]}", g)'])
    heavy = heavy_tailed_frame()
    heavy_design = batch.add_design(heavy, STRAT)
    keys["heavy"] = batch.key()
    batch.add_block(keys["heavy"], [batch.options(heavy_design), f'g <- .glm_fixed(y ~ x, {heavy_design}, Gamma("log"))',
                                    f'.glm_out("{keys["heavy"]}", g)'])
    batch.run()
    return batch, frame, heavy, keys


@pytest.mark.parametrize("i", range(len(UNITS)), ids=[f"{f}-{l}-{s:g}" for f, l, _, s in UNITS])
def test_response_in_small_or_large_units_agrees_with_r(internal, r_units, i):
    batch, frame, _, keys = r_units
    fam, link, _, _ = UNITS[i]
    got = internal.fit_glm_rs(f"y{i}", X, "w", stratum_name="strata", psu_name="psu", fpc_name="fpc", family=fam,
                              link=link, tol=0.0, max_iter=MAX_ITER, data=frame)
    compare(batch, keys[i], got[0], float(frame.height))


def test_gamma_fit_whose_step_passes_the_clamp_agrees_with_r(internal, r_units):
    """svyglm takes the same first two steps; its means then come down from e^100 or so, and so
    do the module's (with the log link's eta clamped at 30 they came down from e^30, and a fit
    that formed z at eta itself stopped there, its deviance unchanged)."""
    batch, _, heavy, keys = r_units
    kw = dict(stratum_name="strata", psu_name="psu", fpc_name="fpc", family="gamma", link="log", data=heavy)
    fixed = internal.fit_glm_rs("y", ["one", "x"], "w", tol=0.0, max_iter=300, **kw)[0]
    compare(batch, keys["heavy"], fixed, float(heavy.height), max_iter=300)
    default = internal.fit_glm_rs("y", ["one", "x"], "w", **kw)[0]
    assert default[10] is True
    assert max(rel_diff(a, b) for a, b in zip(default[1], batch.numbers(f"{keys['heavy']}.coef"))) < 1e-2


# ---- design_vcov_rs ----------------------------------------------------------------------------

VCOV_CASES = [
    ("strat_psu_fpc", dict(seed=51), DesignSpec(weight="one", strata="strata", psu="psu", fpc="fpc")),
    ("singleton", dict(seed=52, singleton_strata=2), DesignSpec(weight="one", strata="strata", psu="psu")),
    ("string_psu", dict(seed=53, psu_ids="string"), DesignSpec(weight="one", strata="strata", psu="psu", fpc="fpc")),
    ("psu_only", dict(seed=54, n_strata=1, psu_per_stratum=(8, 10)), DesignSpec(weight="one", psu="psu", fpc="fpc")),
    ("strata_only", dict(seed=55), DesignSpec(weight="one", strata="strata", fpc="fpc")),
    ("rows_only", dict(seed=56), DesignSpec(weight="one")),
]


def test_design_vcov_agrees_with_r_svytotal(internal, tmp_path):
    batch = RBatch(tmp_path)
    keys = {}
    frames = {}
    for name, args, spec in VCOV_CASES:
        # already-weighted columns, one of them large against its spread
        f = r_frame(**args).with_columns(a=pl.col("w") * pl.col("y"), b=pl.col("w") * pl.col("x"),
                                         c=pl.col("w") * (1e6 + pl.col("x1")))
        frames[name] = f
        design = batch.add_design(f, spec)
        key = batch.key()
        batch.add_block(key, [batch.options(design), f'.num("{key}.v", as.vector(vcov(svytotal(~a + b + c, {design}))))'])
        keys[name] = (key, spec)
    batch.run()
    for name, (key, spec) in keys.items():
        got = internal.design_vcov_rs(frames[name], ["a", "b", "c"], spec.strata, spec.psu, spec.fpc)
        want = batch.numbers(f"{key}.v")
        _check_matrix(name, got, want)
