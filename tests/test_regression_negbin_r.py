"""The negative binomial of fit_glm_rs against R's MASS and survey packages.

- At a given theta the fit is svyglm(family = MASS::negative.binomial(theta)), compared at the
  fixed point as in test_regression_glm_r.py.
- With theta estimated, the coefficients and theta maximise the weighted likelihood
  sum_i w_i l_i(beta, theta), which MASS::glm.nb(weights = w) maximises too. glm.nb stops its
  Newton search for theta at a step of 1.2e-4 (eps = .Machine$double.eps^0.25), so it is polished
  here to the joint fixed point: theta.ml with eps 1e-14 at the fitted means, then the glm at
  that theta, until nothing moves.
- The joint sandwich is derived in R from the per-row log-likelihood
      l_i = lgamma(theta + y) - lgamma(theta) - lgamma(y + 1) + theta log theta + y log mu
            - (theta + y) log(theta + mu),   mu = g^-1(x_i' beta):
  scores  dl/dbeta = l_mu mu' x,  dl/dtheta = psi(theta + y) - psi(theta) + log theta + 1
          - log(theta + mu) - (theta + y)/(theta + mu),  l_mu = y/mu - (theta + y)/(theta + mu);
  Hessian d2l/dbeta dbeta' = (l_mumu mu'^2 + l_mu mu'') x x',  l_mumu = (theta + y)/(theta + mu)^2 - y/mu^2,
          d2l/dbeta dtheta = l_mutheta mu' x,  l_mutheta = (y - mu)/(theta + mu)^2,
          d2l/dtheta2 = psi'(theta + y) - psi'(theta) + 1/theta - 2/(theta + mu) + (theta + y)/(theta + mu)^2.
  With A = -sum_i w_i Hessian_i (checked against central differences of the total score) and
  the influence values z_i = A^-1 w_i scores_i, the covariance of (beta, theta) is the design
  covariance of the totals of z (survey's svyrecvar, which also applies a calibration's
  residualisation). Its beta block is the module's vcov, the root of its theta entry theta_se.
"""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from rcheck import DesignSpec, PostStratify, RBatch, calib_kwargs, cell_population, rel_diff
from test_regression_glm import glm_frame
from test_regression_glm_r import R_HELPERS, _check, _check_matrix

pytestmark = pytest.mark.r

X = ["one", "x", "x1"]
STRAT = DesignSpec(strata="strata", psu="psu", fpc="fpc")
DESIGN_KW = dict(stratum_name="strata", psu_name="psu", fpc_name="fpc")
NB = dict(family="negative_binomial", link="log")

R_NB = r"""
suppressPackageStartupMessages(library(MASS))
.nb_fixed <- function(key, formula, data, w) {
  data$.w <- w
  fit <- glm.nb(formula, data = data, weights = .w, control = glm.control(epsilon = 1e-14, maxit = 100))
  .num(paste0(key, ".plain"), c(coef(fit), fit$theta))
  th <- fit$theta
  for (r in 1:50) {
    b <- coef(fit)
    th_next <- theta.ml(fit$y, fitted(fit), sum(data$.w), data$.w, limit = 100, eps = 1e-14)
    fit <- do.call(glm, list(formula = formula, data = data, weights = data$.w, family = negative.binomial(th_next),
                             start = b, control = glm.control(epsilon = 1e-300, maxit = 200)))
    moved <- max(abs(c(coef(fit) - b, th_next - th)) / abs(c(b, th)))
    th <- th_next
    if (moved < 1e-15) break
  }
  .num(paste0(key, ".fixed"), c(coef(fit), th))
}
.nb_joint <- function(key, des, y, X, w, beta, theta) {
  eta <- drop(X %*% beta); mu <- exp(eta)
  d1 <- mu; d2 <- mu  # dmu/deta and d2mu/deta2 of the log link
  l_mu <- y / mu - (theta + y) / (theta + mu)
  l_mumu <- (theta + y) / (theta + mu)^2 - y / mu^2
  l_mut <- (y - mu) / (theta + mu)^2
  l_t <- digamma(theta + y) - digamma(theta) + log(theta) + 1 - log(theta + mu) - (theta + y) / (theta + mu)
  l_tt <- trigamma(theta + y) - trigamma(theta) + 1 / theta - 2 / (theta + mu) + (theta + y) / (theta + mu)^2
  S <- cbind(w * l_mu * d1 * X, w * l_t)
  hbt <- crossprod(X, w * l_mut * d1)
  H <- rbind(cbind(crossprod(X, w * (l_mumu * d1^2 + l_mu * d2) * X), hbt), cbind(t(hbt), sum(w * l_tt)))
  # the analytic Hessian against central differences of the total score
  score <- function(p) {
    b <- p[-length(p)]; t <- p[length(p)]; m <- exp(drop(X %*% b))
    c(colSums(w * (y / m - (t + y) / (t + m)) * m * X),
      sum(w * (digamma(t + y) - digamma(t) + log(t) + 1 - log(t + m) - (t + y) / (t + m))))
  }
  p0 <- c(beta, theta); num <- H
  for (j in seq_along(p0)) {
    h <- 1e-5 * max(1, abs(p0[j])); e <- replace(0 * p0, j, h)
    num[, j] <- (score(p0 + e) - score(p0 - e)) / (2 * h)
  }
  .num(paste0(key, ".hessian_check"), max(abs(num - H)) / max(abs(H)))
  Z <- S %*% solve(-H)
  V <- svyrecvar(Z, des$cluster, des$strata, des$fpc, postStrata = des$postStrata)
  .num(paste0(key, ".V"), as.vector(V))
}
"""


def frame_of(seed):
    return glm_frame(seed, n_strata=8, psu_per_stratum=(3, 6), rows_per_psu=(6, 10))


CASES = {
    "strat_psu_fpc": dict(seed=61, domain=False, post=False),
    "where_domain": dict(seed=62, domain=True, post=False),
    "poststratified": dict(seed=63, domain=False, post=True),
    # counts with a mean of about 60,000, many of them beyond 65535
    "large_counts": dict(seed=64, domain=False, post=False, log_mean=11.0),
    # counts about 100 at theta 0.05, two thirds of them 0: from the starting means the second
    # step overshoots far past the log link's clamp of eta at 30
    "small_theta": dict(seed=65, domain=False, post=False, log_mean=4.6, theta=0.05, given=0.05),
}


def with_counts(frame, seed, log_mean, theta=1.5):
    """ynb drawn again, negative binomial with `theta` about exp(log_mean + lin)."""
    rng = np.random.default_rng(seed)
    mu = np.exp(log_mean + 0.3 * (frame["x"].to_numpy() - 3.0) + 0.05 * frame["x1"].to_numpy())
    return frame.with_columns(ynb=pl.Series(rng.negative_binomial(theta, theta / (theta + mu)).astype(float)))


def module_fit(internal, frame, name, cal, **kw):
    case = CASES[name]
    cal_kw = calib_kwargs(cal)
    weight = cal_kw.pop("weight_col", "w")
    extra = dict(where_col="d") if case["domain"] else {}
    return internal.fit_glm_rs("ynb", X, weight, data=frame, **DESIGN_KW, **NB, **cal_kw, **extra, **kw)[0]


@pytest.fixture(scope="module")
def r_side(internal, tmp_path_factory):
    batch = RBatch(tmp_path_factory.mktemp("rnb"))
    batch.add_block("helpers", [R_HELPERS, R_NB])
    out = {}
    for name, case in CASES.items():
        frame = frame_of(case["seed"]).with_columns(d=(pl.col("g") == "a").cast(pl.Int32))
        if "log_mean" in case:
            frame = with_counts(frame, case["seed"], case["log_mean"], case.get("theta", 1.5))
        cal = PostStratify("ps", cell_population(frame, "ps", 1.1)) if case["post"] else None
        design = batch.add_design(frame, STRAT, cal)
        out[name] = dict(frame=frame, design=design, cal=cal, keys={})
    # R's calibrated weights are needed by the module's calls, which set the points R evaluates at
    batch.run()
    final = RBatch(batch.workdir / "second")
    final.add_block("helpers", [R_HELPERS, R_NB])
    for name, case in CASES.items():
        o = out[name]
        frame = o["frame"] if o["cal"] is None else batch.with_weights(o["frame"], o["design"])
        o["frame"] = frame
        design = final.add_design(frame, STRAT, o["cal"])
        o["design"] = design
        weight = "w" if o["cal"] is None else "w_cal"
        est = module_fit(internal, frame, name, o["cal"], tol=0.0, max_iter=60)
        o["est"] = est
        theta = est[11][0]
        des = f'subset({design}, d == 1)' if case["domain"] else design
        opts = final.options(design)
        for label, th in (("given", case.get("given", 2.0)), ("at_estimate", theta)):
            key = final.key()
            final.add_block(key, [opts, f"g <- .glm_fixed(ynb ~ x + x1, {des}, negative.binomial({th!r}))",
                                  f'.glm_out("{key}", g)'])
            o["keys"][label] = (key, th)
        # the joint sandwich at the module's estimate, on the whole design (domain weights 0 outside)
        key = final.key()
        w_expr = f"d_{design}${weight} * d_{design}$d" if case["domain"] else f"weights({design})"
        final.add_block(key, [opts, f"Xm <- cbind(1, d_{design}$x, d_{design}$x1)",
                              f".nb_joint('{key}', {design}, d_{design}$ynb, Xm, {w_expr}, "
                              f"c({', '.join(repr(b) for b in est[1])}), {theta!r})"])
        o["keys"]["joint"] = key
        # glm.nb with the same weighted likelihood (the domain as weights 0 outside it)
        key = final.key()
        final.add_block(key, [f".nb_fixed('{key}', ynb ~ x + x1, d_{design}, {w_expr})"])
        o["keys"]["glm.nb"] = key
    final.run()
    return final, out


@pytest.mark.parametrize("name", list(CASES))
def test_given_theta_is_svyglm_with_that_family(internal, r_side, name):
    from test_regression_glm_r import compare
    batch, out = r_side
    o = out[name]
    frame = o["frame"]
    weight = "w" if o["cal"] is None else "w_cal"
    inside = frame[weight] if not CASES[name]["domain"] else frame[weight].filter(frame["d"] == 1)
    for label in ("given", "at_estimate"):
        key, theta = o["keys"][label]
        got = module_fit(internal, frame, name, o["cal"], theta=theta, tol=0.0, max_iter=100)
        assert got[11] == (theta, None)
        compare(batch, key, got, float(inside.sum()) * frame.height / float(frame[weight].sum()))
        # with the default tolerance: converged, near the fixed point
        default = module_fit(internal, frame, name, o["cal"], theta=theta)
        assert default[10] is True
        assert max(rel_diff(a, b) for a, b in zip(default[1], batch.numbers(f"{key}.coef"))) < 1e-3


@pytest.mark.parametrize("name", list(CASES))
def test_estimated_theta_maximises_the_weighted_likelihood(r_side, name, record_property):
    batch, out = r_side
    o = out[name]
    est = o["est"]
    got = est[1] + [est[11][0]]
    fixed = batch.numbers(f"{o['keys']['glm.nb']}.fixed")
    for j, (a, b) in enumerate(zip(got, fixed)):
        _check(f"param {j}", a, b)
    plain = batch.numbers(f"{o['keys']['glm.nb']}.plain")
    distance = max(rel_diff(a, b) for a, b in zip(got, plain))
    record_property("glm_nb_plain_rel_distance", distance)
    print(f"{name}: MASS::glm.nb as it stops is within {distance:.2g} of the fixed point")
    assert distance < 1e-5


@pytest.mark.parametrize("name", list(CASES))
def test_joint_sandwich_is_the_derived_one(r_side, name):
    batch, out = r_side
    o = out[name]
    est = o["est"]
    key = o["keys"]["joint"]
    assert batch.numbers(f"{key}.hessian_check")[0] < 1e-6
    v = batch.numbers(f"{key}.V")
    p = len(est[1]) + 1
    beta_block = [v[r * p + c] for r in range(p - 1) for c in range(p - 1)]
    _check_matrix("vcov", est[2], beta_block)
    _check("theta_se", est[11][1], math.sqrt(v[p * p - 1]))


def test_calibration_changes_the_joint_sandwich(internal, r_side):
    """The calibration request enters the joint sandwich: without it the same fit at the same
    weights has the uncalibrated covariance."""
    _, out = r_side
    o = out["poststratified"]
    plain = internal.fit_glm_rs("ynb", X, "w_cal", data=o["frame"], tol=0.0, max_iter=60, **DESIGN_KW, **NB)[0]
    assert plain[1] == o["est"][1] and plain[11][0] == o["est"][11][0]
    assert plain[2] != o["est"][2] and plain[11][1] != o["est"][11][1]
