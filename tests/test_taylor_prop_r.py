"""taylor_prop against R's survey package.

R's reference: svymean of the category as a factor whose levels are its distinct texts in
byte order (`sort(..., method = "radix")`), and its vcov; by group through svyby with
covmat = TRUE. Rows are matched by their labels. Missing categories: R's na.rm = TRUE, which
leaves the rows out of the estimate (of the group's estimate too) and keeps them in the design.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import polars as pl
import pytest

from conftest import survey_frame
from rcheck import DesignSpec, PostStratify, RBatch, calib_kwargs, cell_population, r_str, rel_close, rel_diff

pytestmark = pytest.mark.r

RTOL = 1e-10


class PropBatch(RBatch):
    def prop(self, design: str, y: str, by: str | None, missing: bool) -> str:
        key = self.key()
        na = ", na.rm = TRUE" if missing else ""
        lines = [
            self.options(design),
            f"des <- update({design}, qf = factor(as.character({y}), levels = "
            f"sort(unique(as.character({y})[!is.na({y})]), method = \"radix\")))",
        ]
        if by is None:
            lines += [
                f"r <- svymean(~qf, des, deff = TRUE{na})",
                f'.str("{key}.labels", sub("^qf", "", names(coef(r))))',
                f'.num("{key}.est", coef(r)); .num("{key}.var", diag(vcov(r)))',
                f'.num("{key}.cov", as.vector(vcov(r))); .num("{key}.deff_wor", deff(r))',
                f'.num("{key}.deff_wr", deff(svymean(~qf, des, deff = "replace"{na})))',
                f'.num("{key}.df", rep(degf(des), length(coef(r))))',
            ]
        else:
            lines += [
                f"b <- svyby(~qf, ~{by}, des, svymean, deff = TRUE{na})",
                f'.str("{key}.labels", names(coef(b)))',
                f'.num("{key}.est", coef(b)); .num("{key}.var", as.vector(as.matrix(SE(b)))^2)',
                f'.num("{key}.deff_wor", as.vector(as.matrix(b[, grep("^DEff", names(b))])))',
                f'bw <- svyby(~qf, ~{by}, des, svymean, deff = "replace"{na})',
                f'.num("{key}.deff_wr", as.vector(as.matrix(bw[, grep("^DEff", names(bw))])))',
                f"groups <- as.character(b[[{r_str(by)}]])",
                f'.num("{key}.df", rep(.domain_df(des, {r_str(by)}, groups), times = nlevels(des$variables$qf)))',
            ]
            if not missing:
                # svyby refuses covmat = TRUE with na.rm = TRUE, and R 4.1-1's fails on
                # calibrated designs: no covariance is compared then
                lines.append(f'tryCatch(.num("{key}.cov", as.vector(vcov(svyby(~qf, ~{by}, des, svymean, '
                             f'covmat = TRUE)))), error = function(e) NULL)')
        self.add_block(key, lines)
        return key


@dataclass(frozen=True)
class Case:
    name: str
    frame_args: dict
    spec: DesignSpec
    category: str = "c"
    missing: bool = False
    calibration: bool = False


def _frame(case: Case) -> pl.DataFrame:
    frame = survey_frame(**case.frame_args)
    rng = np.random.default_rng(case.frame_args["seed"] + 1000)
    n = frame.height
    texts = rng.choice(np.array(["b", "B", "a", "Ab", "ab"]), size=n).tolist()
    ints = rng.choice(np.array([10, 2, 9, 100, -3]), size=n)
    if case.missing:
        for i in range(1, n, 7):
            texts[i] = None
    frame = frame.with_columns(pl.Series("c", texts, dtype=pl.String), pl.Series("ci", ints, dtype=pl.Int64))
    # a level absent from group "a"
    return frame.with_columns(pl.when(pl.col("g") == "a").then(pl.lit("b")).otherwise(pl.col("c")).alias("c")
                              if case.name == "absent_level" else pl.col("c"))


STRAT = DesignSpec(strata="strata", psu="psu", fpc="fpc")
CASES = [
    Case("strat_psu_fpc", dict(seed=51), STRAT),
    Case("integer_category_two_stage", dict(seed=52, ssu_per_psu=(1, 3), rows_per_psu=(3, 8)),
         DesignSpec(strata="strata", psu="psu", ssu="ssu", fpc="fpc", fpc_ssu="fpc_ssu"), category="ci"),
    Case("rows_as_units", dict(seed=53), DesignSpec()),
    Case("string_psu_no_fpc", dict(seed=54, psu_ids="string"), DesignSpec(strata="strata", psu="psu")),
    Case("singleton_adjust", dict(seed=55, singleton_strata=2),
         DesignSpec(strata="strata", psu="psu", fpc="fpc", lonely="adjust")),
    Case("absent_level", dict(seed=56), STRAT),
    Case("poststratified", dict(seed=57), STRAT, calibration=True),
    Case("missing_categories", dict(seed=58), STRAT, missing=True),
]


@pytest.fixture(scope="module")
def r_side(tmp_path_factory):
    batch = PropBatch(tmp_path_factory.mktemp("rcheck_prop"))
    frames, designs, keys = {}, {}, {}
    for case in CASES:
        frame = _frame(case)
        cal = PostStratify("ps", cell_population(frame, "ps", 1.1)) if case.calibration else None
        frames[case.name] = frame
        designs[case.name] = (batch.add_design(frame, case.spec, cal), cal)
        for by in (None, "g"):
            keys[(case.name, by)] = batch.prop(designs[case.name][0], case.category, by, case.missing)
    batch.run()
    return batch, frames, designs, keys


def _check(label, got, want, scale=0.0):
    assert rel_close(got, want, RTOL, RTOL * scale), \
        f"{label}: module {got!r}, R {want!r}, rel diff {rel_diff(got, want):.3g}"


@pytest.mark.parametrize("case,by", [pytest.param(c, by, id=f"{c.name}-{'by' if by else 'all'}")
                                     for c in CASES for by in (None, "g")])
def test_agrees_with_r(internal, r_side, case, by):
    batch, frames, designs, keys = r_side
    frame = frames[case.name]
    design, cal = designs[case.name]
    if cal is not None:
        frame = batch.with_weights(frame, design)
    kwargs = case.spec.module_kwargs() | calib_kwargs(cal)
    want = batch.result(keys[(case.name, by)])
    got, cov = internal.taylor_prop(frame, case.category, by_col=by, **kwargs)
    got_wr, cov_wr = internal.taylor_prop(frame, case.category, by_col=by, deff_ref="wr", **kwargs)
    assert cov_wr == cov
    if by is None:
        labels = got["level"].to_list()
    else:
        labels = [f"{g}:qf{lvl}" for g, lvl in zip(got[by], got["level"])]
    assert sorted(labels) == sorted(want.labels)
    at = [want.labels.index(lab) for lab in labels]
    r = len(labels)
    assert len(cov) == r * r
    for i, lab in enumerate(labels):
        row, row_wr, j = got.row(i, named=True), got_wr.row(i, named=True), at[i]
        _check(f"{lab} est", row["est"], want.est[j])
        _check(f"{lab} var", row["var"], want.var[j])
        # A level that is the whole group: R's deff is 0/0; the module's SRS variance of the
        # constant indicator may come out as a rounding-sized positive number, giving deff 0.
        constant = row["var"] == 0.0 and math.isnan(want.deff_wor[j])
        if not (case.missing and by is not None) and not constant:
            # R's svyby with na.rm = TRUE takes the SRS reference over the whole group
            _check(f"{lab} deff wor", row["deff"], want.deff_wor[j])
            _check(f"{lab} deff wr", row_wr["deff"], want.deff_wr[j])
        if not case.missing:
            assert row["df"] == want.df[j], f"{lab} df"
    assert (want.cov is not None) == (by is None or not (case.missing or case.calibration))
    if want.cov is not None:
        for i in range(r):
            for k in range(r):
                scale = math.sqrt(abs(want.cov[at[i] * r + at[i]] * want.cov[at[k] * r + at[k]]))
                _check(f"cov[{labels[i]},{labels[k]}]", cov[i * r + k], want.cov[at[i] * r + at[k]], scale)
    if by is not None:
        shares = got.group_by(by).agg(pl.col("est").sum())["est"].to_list()
        assert shares == pytest.approx([1.0] * len(shares), rel=1e-13)
