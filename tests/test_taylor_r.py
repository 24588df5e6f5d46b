"""taylor_mean / taylor_total / taylor_ratio against R's survey package.

Every case below is one design; for each it compares the whole-sample and the by-group
estimate of the mean, the total and the ratio (est, var, design effects "wor" and "wr", df,
and for groups the covariance of the group estimates). All R work runs in one Rscript call.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import polars as pl
import pytest

from conftest import survey_frame
from rcheck import (DesignSpec, LinearCalibration, PostStratify, Rake, RBatch, calib_kwargs, cell_population, rel_close,
                    rel_diff)

pytestmark = pytest.mark.r

RTOL = 1e-10


@dataclass(frozen=True)
class Case:
    name: str
    frame_args: dict
    spec: DesignSpec
    calibration: object = None
    kinds: tuple[str, ...] = ("mean", "total", "ratio")
    var_rtol: float = RTOL  # for var, deff and cov; est is always held to RTOL


def _margin(frame: pl.DataFrame, cell: str, tilt: float, n_pop: float) -> dict[int, float]:
    """Population counts of a raking margin: the sample's weighted shares tilted, summing to n_pop."""
    shares = cell_population(frame, cell, 1.0)
    tilted = {c: s * (1.0 + tilt * (c - 1)) for c, s in shares.items()}
    total = sum(tilted.values())
    return {c: n_pop * v / total for c, v in tilted.items()}


def _calibrations(frame: pl.DataFrame):
    """Population figures near the sample's own weighted figures, so the weights move a little."""
    w = frame["w"]
    n_pop = float(w.sum()) * 1.07
    totals = {a: float((w * frame[a]).sum()) * s for a, s in (("x1", 1.04), ("x2", 0.97))}
    margins = (_margin(frame, "r1", 0.3, n_pop), _margin(frame, "r2", -0.2, n_pop))
    return {
        "post": PostStratify("ps", cell_population(frame, "ps", 1.1)),
        "linear": LinearCalibration(("x1", "x2"), totals, intercept_total=n_pop),
        "linear_noint": LinearCalibration(("x1", "x2"), totals),
        "rake": Rake(("r1", "r2"), margins),
        "rake_one_pass": Rake(("r1", "r2"), margins, maxit=1, epsilon=1.0),
    }


STRAT = DesignSpec(strata="strata", psu="psu", fpc="fpc")

CASES = [
    # the default frame: String strata, integer PSUs numbered 1..n_h inside every stratum
    Case("strat_psu_fpc", {}, STRAT),
    Case("strat_psu_nofpc_int_strata_unique_psu", dict(strata_dtype=pl.Int32, psu_ids="unique", seed=7),
         DesignSpec(strata="strata", psu="psu")),
    Case("strat_psu_string_repeated", dict(psu_ids="string", seed=8), STRAT),
    Case("strat_psu_int_strata_repeated", dict(strata_dtype=pl.Int16, seed=9), STRAT),
    # one stratum in the data, so the FPC is constant as R requires
    Case("unstratified_psu_fpc", dict(n_strata=1, psu_per_stratum=(8, 12), seed=10), DesignSpec(psu="psu", fpc="fpc")),
    Case("unstratified_rows_fpc", dict(n_strata=1, seed=11), DesignSpec(fpc="fpc")),
    Case("unstratified_rows", dict(seed=12), DesignSpec()),
    Case("strata_only_fpc", dict(seed=13), DesignSpec(strata="strata", fpc="fpc")),
    Case("two_stage", dict(ssu_per_psu=(1, 3), rows_per_psu=(3, 8), seed=14),
         DesignSpec(strata="strata", psu="psu", ssu="ssu", fpc="fpc", fpc_ssu="fpc_ssu")),
    Case("two_stage_unstratified", dict(ssu_per_psu=(2, 3), psu_ids="unique", n_strata=1, seed=15),
         DesignSpec(psu="psu", ssu="ssu", fpc="fpc", fpc_ssu="fpc_ssu")),
    Case("singleton_remove", dict(singleton_strata=2, seed=16), STRAT),
    # R centres a single-PSU stratum at 0, the module at the mean PSU total: totals differ by
    # design; means and ratios agree because their scores sum to 0.
    Case("singleton_adjust", dict(singleton_strata=2, seed=16),
         DesignSpec(strata="strata", psu="psu", fpc="fpc", lonely="adjust"), kinds=("mean", "ratio")),
    Case("strata_only_singleton_remove", dict(singleton_strata=2, singleton_rows=1, seed=17),
         DesignSpec(strata="strata", fpc="fpc")),
    Case("strata_only_singleton_adjust", dict(singleton_strata=2, singleton_rows=1, seed=17),
         DesignSpec(strata="strata", fpc="fpc", lonely="adjust"), kinds=("mean", "ratio")),
    Case("poststratified", dict(seed=18), STRAT, calibration="post"),
    Case("calibrated_linear", dict(seed=19), STRAT, calibration="linear"),
    Case("calibrated_linear_no_intercept", dict(seed=20), STRAT, calibration="linear_noint"),
    # Raking agrees only as closely as rake() has converged. Both sides rake the scores 10
    # times over the margins, but R's design keeps, for each margin, the weights as they stood
    # right after that margin was post-stratified in rake()'s last iteration, while the
    # module's sweep divides by the final calibrated weights on every margin. Run to
    # convergence (epsilon 1e-14) the margins' weights coincide and so do the variances (to
    # about 1e-14); stopped after a single iteration they differ by 1% to 3% here.
    Case("raked", dict(seed=21), STRAT, calibration="rake"),
    Case("raked_one_pass", dict(seed=22), STRAT, calibration="rake_one_pass", var_rtol=0.05),
]


def _frame(case: Case) -> pl.DataFrame:
    return survey_frame(**case.frame_args)


@pytest.fixture(scope="module")
def r_side(tmp_path_factory):
    batch = RBatch(tmp_path_factory.mktemp("rcheck"))
    frames, designs, keys = {}, {}, {}
    for case in CASES:
        frame = _frame(case)
        cal = _calibrations(frame)[case.calibration] if case.calibration else None
        frames[case.name] = frame
        designs[case.name] = (batch.add_design(frame, case.spec, cal), cal)
        for kind in case.kinds:
            for by in (None, "g"):
                keys[(case.name, kind, by)] = batch.estimate(
                    kind, designs[case.name][0], "y", "x" if kind == "ratio" else None, by)
    keys["singleton_adjust_total"] = batch.estimate("total", designs["singleton_adjust"][0], "y")
    batch.run()
    return batch, frames, designs, keys


def _module_call(internal, kind, frame, kwargs, by, deff_ref):
    fn = {"mean": internal.taylor_mean, "total": internal.taylor_total, "ratio": internal.taylor_ratio}[kind]
    cols = ("y", "x") if kind == "ratio" else ("y",)
    return fn(frame, *cols, by_col=by, deff_ref=deff_ref, **kwargs)


def _check(label: str, got: float, want: float, rtol: float, scale: float = 0.0, worst=None):
    """|got - want| <= rtol * max(|got|, |want|, scale), the reached ratio kept in `worst`."""
    size = max(abs(got), abs(want), scale)
    if worst is not None:
        worst.append(rel_diff(got, want) if size == 0 or math.isnan(size) else abs(got - want) / size)
    assert rel_close(got, want, rtol, rtol * scale), \
        f"{label}: module {got!r}, R {want!r}, rel diff {rel_diff(got, want):.3g}"


PARAMS = [pytest.param(c, k, by, id=f"{c.name}-{k}-{'by' if by else 'all'}")
          for c in CASES for k in c.kinds for by in (None, "g")]


@pytest.mark.parametrize("case,kind,by", PARAMS)
def test_agrees_with_r(internal, r_side, record_property, case, kind, by):
    batch, frames, designs, keys = r_side
    frame = frames[case.name]
    design, cal = designs[case.name]
    if cal is not None:
        frame = batch.with_weights(frame, design)
    kwargs = case.spec.module_kwargs() | calib_kwargs(cal)
    want = batch.result(keys[(case.name, kind, by)])
    got, cov = _module_call(internal, kind, frame, kwargs, by, None)
    got_wr, cov_wr = _module_call(internal, kind, frame, kwargs, by, "wr")
    worst: list[float] = []
    rtol = case.var_rtol

    if by is None:
        assert cov is None and got.height == 1
        row, row_wr = got.row(0, named=True), got_wr.row(0, named=True)
        _check("est", row["est"], want.est[0], RTOL)
        _check("var", row["var"], want.var[0], rtol, worst=worst)
        _check("deff wor", row["deff"], want.deff_wor[0], rtol, worst=worst)
        _check("deff wr", row_wr["deff"], want.deff_wr[0], rtol, worst=worst)
        assert row["df"] == want.df[0]
        assert row["se"] == math.sqrt(max(row["var"], 0.0))
        assert row_wr["var"] == row["var"] and row_wr["est"] == row["est"]
    else:
        labels = got[by].to_list()
        assert sorted(labels) == sorted(want.labels)
        assert got_wr[by].to_list() == labels
        ref = want.by_label()
        k = len(labels)
        assert len(cov) == k * k and cov_wr == cov
        for i, lab in enumerate(labels):
            row, row_wr = got.row(i, named=True), got_wr.row(i, named=True)
            r = ref[lab]
            _check(f"{lab} est", row["est"], r["est"], RTOL)
            _check(f"{lab} var", row["var"], r["var"], rtol, worst=worst)
            _check(f"{lab} deff wor", row["deff"], r["deff_wor"], rtol, worst=worst)
            _check(f"{lab} deff wr", row_wr["deff"], r["deff_wr"], rtol, worst=worst)
            assert row["df"] == r["df"], f"{lab} df"
        for i, a in enumerate(labels):
            for j, b in enumerate(labels):
                # an off-diagonal covariance may be small against the variances it sits between
                scale = math.sqrt(abs(want.cov_between(a, a) * want.cov_between(b, b)))
                _check(f"cov[{a},{b}]", cov[i * k + j], want.cov_between(a, b), rtol, scale, worst=worst)
    record_property("max_rel_diff_to_r", max(worst))
    if case.var_rtol != RTOL:
        print(f"{case.name} {kind} {'by' if by else 'all'}: variances within {max(worst):.3g} of R's")


def test_singleton_adjusted_total_differs_from_r_by_the_centre(internal, r_side):
    """R centres a single-PSU stratum's total at 0, the module at the mean of all PSU totals T:
    the variances differ by exactly sum over single-PSU strata of F_h ((t_h - T)^2 - t_h^2)."""
    batch, frames, designs, keys = r_side
    frame = frames["singleton_adjust"]
    got, _ = internal.taylor_total(frame, "y", **DesignSpec(strata="strata", psu="psu", fpc="fpc",
                                                            lonely="adjust").module_kwargs())
    want = batch.result(keys["singleton_adjust_total"])
    psu = frame.group_by("strata", "psu").agg((pl.col("w") * pl.col("y")).sum().alias("t"), pl.col("fpc").first())
    centre = psu["t"].sum() / psu.height
    single = psu.filter(pl.col("strata").is_in(
        psu.group_by("strata").len().filter(pl.col("len") == 1)["strata"].implode()))
    assert single.height == 2
    shift = sum(f * ((t - centre) ** 2 - t ** 2) for t, f in zip(single["t"], single["fpc"]))
    assert rel_close(got["est"][0], want.est[0], RTOL)
    assert rel_close(got["var"][0] - want.var[0], shift, 1e-8)
