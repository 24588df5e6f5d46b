"""taylor_quantile and weighted_quantile_at against R's survey package.

- taylor_quantile with the "higher" rule against svyquantile(qrule = "math"), whole sample and
  by group; its variance against the variance of the estimated distribution function at our
  quantile, vcov(svymean(~I(y <= q), des)) (on the domain's subset for a group);
- weighted_quantile_at against survey:::qrule_math ("higher") and survey:::qrule_hf4
  ("linear", interior probabilities).

Values are continuous and weights random, so no probability falls on a step of the CDF.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import polars as pl
import pytest

from conftest import survey_frame
from rcheck import DesignSpec, PostStratify, RBatch, cell_population, rel_close, rel_diff

pytestmark = pytest.mark.r

RTOL = 1e-10
PROBS = [0.1, 0.37, 0.5, 0.83, 0.95]


class QuantileBatch(RBatch):
    def quantiles(self, design: str, y: str, probs, ours: list[float], by: str | None = None,
                  label: str | None = None) -> str:
        """svyquantile at `probs` and the variance of F at each of our quantiles `ours`."""
        key = self.key()
        des = design if by is None else f"subset({design}, {by} == {label!r})".replace("'", '"')
        p = "c(" + ", ".join(repr(float(x)) for x in probs) + ")"
        body = [self.options(design), f"des <- {des}",
                f'.num("{key}.est", coef(svyquantile(~{y}, des, {p}, qrule = "math", ci = FALSE)))']
        for i, q in enumerate(ours):
            body.append(f'.num("{key}.v{i}", vcov(svymean(~I(as.numeric({y} <= {float(q)!r})), des)))')
        self.add_block(key, body)
        return key

    def rules(self, x, w, probs) -> str:
        key = self.key()
        vx = "c(" + ", ".join(repr(float(v)) for v in x) + ")"
        vw = "c(" + ", ".join(repr(float(v)) for v in w) + ")"
        body = [f"x <- {vx}; w <- {vw}"]
        for i, p in enumerate(probs):
            body.append(f'.num("{key}.math{i}", survey:::qrule_math(x, w, {float(p)!r}))')
            body.append(f'.num("{key}.hf4{i}", survey:::qrule_hf4(x, w, {float(p)!r}))')
        self.add_block(key, body)
        return key


@dataclass(frozen=True)
class Case:
    name: str
    frame_args: dict
    spec: DesignSpec
    calibration: object = None


STRAT = DesignSpec(strata="strata", psu="psu", fpc="fpc")
CASES = [
    Case("strat_psu_fpc", dict(rows_per_psu=(8, 15)), STRAT),
    Case("strat_psu_int_strata", dict(strata_dtype=pl.Int32, seed=9, rows_per_psu=(8, 15)),
         DesignSpec(strata="strata", psu="psu")),
    Case("unstratified_rows", dict(seed=12), DesignSpec()),
    Case("two_stage", dict(ssu_per_psu=(1, 3), rows_per_psu=(6, 12), seed=14),
         DesignSpec(strata="strata", psu="psu", ssu="ssu", fpc="fpc", fpc_ssu="fpc_ssu")),
    Case("singleton_adjust", dict(singleton_strata=2, singleton_rows=5, seed=17),
         DesignSpec(strata="strata", psu="psu", fpc="fpc", lonely="adjust")),
    Case("poststratified", dict(seed=21, rows_per_psu=(8, 15)), STRAT, "post"),
]
GROUPS = ("a", "b", "c")


def _frame(case: Case) -> pl.DataFrame:
    return survey_frame(**case.frame_args)


def _post(frame):
    return PostStratify("ps", cell_population(frame, "ps", 1.1))


def _calib_kwargs(case, frame):
    if case.calibration != "post":
        return {}
    return dict(calib_kind="poststratification", calib_cells=["ps"], calib_prev_wgt="w", calib_new_wgt="w_cal")


@pytest.fixture(scope="module")
def r_side(tmp_path_factory, internal):
    batch = QuantileBatch(tmp_path_factory.mktemp("rquantile"))
    plan = {}
    for case in CASES:
        frame = _frame(case)
        cal = _post(frame) if case.calibration == "post" else None
        design = batch.add_design(frame, case.spec, cal)
        plan[case.name] = (design, frame)
    # our quantiles are needed to ask R for the variance at them; calibrated weights come from R
    # in a first run
    if any(c.calibration for c in CASES):
        batch_w = RBatch(tmp_path_factory.mktemp("rweights"))
        names = {c.name: batch_w.add_design(_frame(c), c.spec, _post(_frame(c))) for c in CASES if c.calibration}
        batch_w.run()
        for c in CASES:
            if c.calibration:
                design, frame = plan[c.name]
                frame = batch_w.with_weights(frame, names[c.name])
                plan[c.name] = (design, frame)
    ours, keys = {}, {}
    for case in CASES:
        design, frame = plan[case.name]
        kw = case.spec.module_kwargs() | _calib_kwargs(case, frame)
        if case.calibration:
            kw["weight_col"] = "w_cal"
        whole = internal.taylor_quantile(frame, "y", probs=PROBS, **kw)
        grouped = internal.taylor_quantile(frame, "y", probs=PROBS, by_col="g", **kw)
        ours[case.name] = (whole, grouped)
        keys[(case.name, None)] = batch.quantiles(design, "y", PROBS, whole["est"].to_list())
        for g in GROUPS:
            rows = grouped.filter(pl.col("g") == g)
            keys[(case.name, g)] = batch.quantiles(design, "y", PROBS, rows["est"].to_list(), by="g", label=g)
    rng = np.random.default_rng(3)
    rule_cases = []
    for n in (2, 7, 40):
        x = rng.normal(size=n)
        w = rng.uniform(0.2, 3.0, size=n)
        # interior: above the first step of the CDF (R's rules have no lower bracket below it)
        first = w[np.argsort(x, kind="stable")][0] / w.sum()
        probs = rng.uniform(first + 1e-3, 0.98, size=6).tolist()
        rule_cases.append((x, w, probs, batch.rules(x, w, probs)))
    batch.run()
    return batch, ours, keys, rule_cases


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
@pytest.mark.parametrize("by", [None, *GROUPS])
def test_quantiles_and_variances_agree_with_r(r_side, case, by):
    batch, ours, keys, _ = r_side
    whole, grouped = ours[case.name]
    rows = whole if by is None else grouped.filter(pl.col("g") == by)
    key = keys[(case.name, by)]
    want_est = batch.numbers(f"{key}.est")
    assert rows["prob"].to_list() == PROBS
    for i, (est, var, se) in enumerate(zip(rows["est"], rows["var"], rows["se"])):
        assert rel_close(est, want_est[i], RTOL), (i, est, want_est[i])
        (want_var,) = batch.numbers(f"{key}.v{i}")
        assert rel_close(var, want_var, RTOL), (i, var, want_var, rel_diff(var, want_var))
        assert se == math.sqrt(max(var, 0.0))


def test_rule_agrees_with_r_qrules(internal, r_side):
    batch, _, _, rule_cases = r_side
    for x, w, probs, key in rule_cases:
        order = np.argsort(x, kind="stable")
        xs = x[order]
        cdf = np.cumsum(w[order]) / w.sum()
        higher = internal.weighted_quantile_at(xs, cdf, probs, "higher")
        linear = internal.weighted_quantile_at(xs, cdf, probs, "linear")
        for i in range(len(probs)):
            (math_q,) = batch.numbers(f"{key}.math{i}")
            (hf4_q,) = batch.numbers(f"{key}.hf4{i}")
            assert higher[i] == math_q, (len(x), probs[i])
            assert rel_close(linear[i], hf4_q, RTOL), (len(x), probs[i], linear[i], hf4_q)
