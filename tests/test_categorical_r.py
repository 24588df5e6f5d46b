"""tabulate_rs, ttest_rs and ranktest_rs against R's survey package.

R's references: svymean / svytotal of the cell factor and svychisq for tables; svymean and
svyttest for the t-tests (svyby for the group means); svyranktest for the rank tests. Domains are
R's subset(); a by-level is the subset of that level. Complete data only (R keeps empty levels).
"""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from conftest import survey_frame
from rcheck import DesignSpec, RBatch, r_str, rel_diff

pytestmark = pytest.mark.r

RTOL = 1e-10
RTOL_P = 1e-10  # p-values agree to about 1e-11 here; the six-term log-gamma allows about 2e-10
RTOL_VDW = 1e-8  # van der Waerden: Acklam's normal quantile (relative error up to 1.2e-9 per score)


def _frame(**kw):
    f = survey_frame(**kw)
    rng = np.random.default_rng(7)
    return f.with_columns(pl.Series("dom", rng.random(f.height) < 0.7))


STRAT = DesignSpec(strata="strata", psu="psu", fpc="fpc")
DESIGNS = {
    "strat_fpc": (dict(), STRAT),
    "strat_nofpc": (dict(seed=11), DesignSpec(strata="strata", psu="psu")),
    "singleton": (dict(seed=5, singleton_strata=1),
                  DesignSpec(strata="strata", psu="psu", fpc="fpc", lonely="adjust")),
    "two_stage": (dict(seed=9, ssu_per_psu=(2, 3)),
                  DesignSpec(strata="strata", psu="psu", ssu="ssu", fpc="fpc", fpc_ssu="fpc_ssu")),
    "srs": (dict(seed=3), DesignSpec()),
}
# Per design: the subset R takes ("" = the whole sample) and our matching domain arguments.
DOMAINS = {"all": ("", {}), "dom": ("dom", {"domain_col": "dom"})}
RANK_TESTS = [("wilcoxon", "wilcoxon"), ("vanderWaerden", "vanderwaerden"), ("median", "Median"),
              ("KruskalWallis", "kruskal_wallis")]
BY_LEVELS = ["a", "b", "c"]


class CatBatch(RBatch):
    def block(self, design: str, subset: str, lines: list[str]) -> str:
        key = self.key()
        des = f"subset({design}, {subset})" if subset else design
        self.add_block(key, [self.options(design), f"des <- {des}"] + [l.replace("KEY", key) for l in lines])
        return key


@pytest.fixture(scope="module")
def r(tmp_path_factory):
    b = CatBatch(tmp_path_factory.mktemp("categorical_r"))
    out = {"frames": {}, "keys": {}}
    for name, (kw, spec) in DESIGNS.items():
        f = _frame(**kw)
        out["frames"][name] = (f, spec)
        d = b.add_design(f, spec)
        keys = out["keys"].setdefault(name, {})
        for dom, (subset, _) in DOMAINS.items():
            keys[("tab", dom)] = b.block(d, subset, [
                "des <- update(des, cell = factor(paste0(g, '__by__', r2)), rr = factor(g), cc = factor(r2))",
                "m <- svymean(~cell, des, deff = TRUE)",
                '.str("KEY.labels", sub("^cell", "", names(coef(m))))',
                '.num("KEY.est", coef(m)); .num("KEY.se", SE(m)); .num("KEY.deff", deff(m))',
                "t <- svytotal(~cell, des)",
                '.num("KEY.tot", coef(t)); .num("KEY.tse", SE(t)); .num("KEY.df", degf(des))',
                'x <- svychisq(~rr + cc, des, statistic = "Chisq")',
                '.num("KEY.chisq", c(x$statistic, x$parameter, x$p.value))',
                'x <- svychisq(~rr + cc, des, statistic = "F")',
                '.num("KEY.f", c(x$statistic, x$parameter, x$p.value))',
            ])
            # the one-sample domain test refers t to the whole sample's degrees of freedom
            keys[("one", dom)] = b.block(d, subset, [
                f"m <- svymean(~y, des); x <- svyttest(I(y - 49) ~ 0, des); df <- max(degf({d}) - 1, 1)",
                '.num("KEY.v", c(coef(m), SE(m), x$statistic, df, 2 * pt(-abs(x$statistic), df)))',
            ])
            keys[("two", dom)] = b.block(d, subset, [
                "x <- svyttest(y ~ factor(r1), des); bm <- svyby(~y, ~r1, des, svymean)",
                '.num("KEY.v", c(x$estimate, x$estimate / x$statistic, x$statistic, x$parameter, x$p.value))',
                '.num("KEY.g", c(coef(bm), SE(bm)))',
            ])
            for test, _ in RANK_TESTS:
                keys[("rank2", dom, test)] = b.block(d, subset, [
                    f'x <- svyranktest(y ~ factor(r1), des, test = "{test}")',
                    '.num("KEY.v", c(x$estimate, x$statistic, x$parameter, x$p.value))',
                ])
                keys[("rankk", dom, test)] = b.block(d, subset, [
                    f'x <- svyranktest(y ~ g, des, test = "{test}")',
                    '.num("KEY.v", c(x$parameter, x$statistic, x$ddf, x$p.value))',
                ])
        for level in BY_LEVELS:
            keys[("by_one", level)] = b.block(d, f"g == {r_str(level)}", [
                "m <- svymean(~y, des); x <- svyttest(I(y - 49) ~ 0, des)",
                f'.num("KEY.v", c(coef(m), SE(m), x$statistic, 2 * pt(-abs(x$statistic), max(degf({d}) - 1, 1))))',
            ])
            keys[("by_rank", level)] = b.block(d, f"g == {r_str(level)}", [
                "x <- svyranktest(y ~ factor(r1), des)",
                '.num("KEY.v", c(x$estimate, x$statistic, x$parameter, x$p.value))',
            ])
    b.run()
    out["batch"] = b
    return out


def _check(ours, theirs, rtol, what):
    assert len(ours) == len(theirs), what
    worst = max((rel_diff(a, b) for a, b in zip(ours, theirs)), default=0.0)
    assert worst <= rtol, f"{what}: ours {ours} R {theirs} (relative {worst:.2e})"


def _design(r, name, dom):
    f, spec = r["frames"][name]
    kw = spec.module_kwargs() | DOMAINS[dom][1]
    return f, kw, r["keys"][name], r["batch"]


@pytest.mark.parametrize("dom", list(DOMAINS))
@pytest.mark.parametrize("name", list(DESIGNS))
def test_table_and_rao_scott_tests(internal, r, name, dom):
    f, kw, keys, b = _design(r, name, dom)
    key = keys[("tab", dom)]
    table, tests = internal.tabulate_rs(f, "g", colvar_col="r2", **kw)
    labels = b._values(f"{key}.labels")
    want = {lab: i for i, lab in enumerate(labels)}
    idx = [want[f"{a}__by__{c}"] for a, c in zip(table["rowvar"], table["colvar"])]
    for col, rkey in (("est", "est"), ("se", "se"), ("deff", "deff")):
        _check(table[col].to_list(), [b.numbers(f"{key}.{rkey}")[i] for i in idx], RTOL, col)
    assert set(table["df"].to_list()) == {int(b.numbers(f"{key}.df")[0])}
    chisq, f_row = tests.row(0, named=True), tests.row(1, named=True)
    x2, df, p = b.numbers(f"{key}.chisq")
    _check([chisq["value"], chisq["df"]], [x2, df], RTOL, "chisq")
    _check([chisq["p_value"]], [p], RTOL_P, "chisq p")
    fs, ndf, ddf, pf = b.numbers(f"{key}.f")
    _check([f_row["value"], f_row["df"], f_row["df2"]], [fs, ndf, ddf], RTOL, "F")
    _check([f_row["p_value"]], [pf], RTOL_P, "F p")
    if name != "singleton":  # R centres a singleton stratum's totals at 0, the module at their mean
        totals, _ = internal.tabulate_rs(f, "g", colvar_col="r2", compute_totals=True, **kw)
        _check(totals["est"].to_list(), [b.numbers(f"{key}.tot")[i] for i in idx], RTOL, "total")
        _check(totals["se"].to_list(), [b.numbers(f"{key}.tse")[i] for i in idx], RTOL, "total se")
        assert totals["deff"].to_list() == table["deff"].to_list()


@pytest.mark.parametrize("strength", [0.6, 0.8])
def test_strong_association_keeps_the_digits_of_small_p_values(internal, tmp_path, strength):
    """Tails far below 1e-16 (R: about 1e-118 and 1e-252 for the chi-square, 1e-38 and 1e-56 for F)."""
    f = survey_frame(seed=21, n_strata=8, psu_per_stratum=(4, 6), rows_per_psu=(20, 30))
    rng = np.random.default_rng(3)
    g = f["g"].to_numpy()
    base = np.select([g == "a", g == "b"], [0, 1], 2)
    cc = np.where(rng.random(f.height) < strength, base, rng.integers(0, 3, f.height))
    f = f.with_columns(pl.Series("cc", cc.astype(np.int32)))
    b = CatBatch(tmp_path)
    key = b.block(b.add_design(f, STRAT), "", [
        'a <- svychisq(~g + cc, des, statistic = "Chisq"); x <- svychisq(~g + cc, des, statistic = "F")',
        '.num("KEY.p", c(a$p.value, x$p.value))',
    ])
    b.run()
    _, tests = internal.tabulate_rs(f, "g", colvar_col="cc", **STRAT.module_kwargs())
    p_chisq, p_f = b.numbers(f"{key}.p")
    assert 0 < p_chisq < 1e-100 and 0 < p_f < 1e-30
    _check(tests["p_value"].to_list(), [p_chisq, p_f], RTOL_P, "p-values of a strong association")


def _test_domain(kw, dom):
    """The tests take a domain as a column and a value, compared in String form."""
    kw = {k: v for k, v in kw.items() if k != "domain_col"}
    return kw | ({"domain_col": "dom", "domain_val": "true"} if dom == "dom" else {})


@pytest.mark.parametrize("dom", list(DOMAINS))
@pytest.mark.parametrize("name", list(DESIGNS))
def test_t_tests(internal, r, name, dom):
    f, kw, keys, b = _design(r, name, dom)
    kw = _test_domain(kw, dom)
    one = internal.ttest_rs(f, "y", null_value=49.0, **kw).row(0, named=True)
    est, se, t, df, p = b.numbers(f"{keys[('one', dom)]}.v")
    _check([one["estimate"], one["se"], one["t"], one["df"]], [est, se, t, df], RTOL, "one-sample")
    _check([one["p_value"]], [p], RTOL_P, "one-sample p")
    two = internal.ttest_rs(f, "y", group_col="r1", **kw).row(0, named=True)
    diff, dse, t, df, p = b.numbers(f"{keys[('two', dom)]}.v")
    _check([two["diff"], two["se"], two["t"], two["df"]], [diff, dse, t, df], RTOL, "two-sample")
    _check([two["p_value"]], [p], RTOL_P, "two-sample p")
    m0, m1, s0, s1 = b.numbers(f"{keys[('two', dom)]}.g")
    _check([two["mean_0"], two["mean_1"], two["se_0"], two["se_1"]], [m0, m1, s0, s1], RTOL, "group means")


@pytest.mark.parametrize("dom", list(DOMAINS))
@pytest.mark.parametrize("name", list(DESIGNS))
def test_rank_tests(internal, r, name, dom):
    f, kw, keys, b = _design(r, name, dom)
    kw = _test_domain(kw, dom)
    for test, word in RANK_TESTS:
        tol = RTOL_VDW if test == "vanderWaerden" else RTOL
        two = internal.ranktest_rs(f, "y", "r1", score_method=word, **kw).row(0, named=True)
        delta, t, df, p = b.numbers(f"{keys[('rank2', dom, test)]}.v")
        _check([two["delta"], two["t"], two["df"]], [delta, t, df], tol, f"{test} two-sample")
        _check([two["p_value"]], [p], max(tol, RTOL_P), f"{test} two-sample p")
        k = internal.ranktest_rs(f, "y", "g", score_method=word, **kw).row(0, named=True)
        chisq, ndf, ddf, p = b.numbers(f"{keys[('rankk', dom, test)]}.v")
        assert k["ndf"] == ndf
        _check([k["chisq"], k["ddf"]], [chisq, ddf], tol, f"{test} k-sample")
        _check([k["p_value"]], [p], max(tol, RTOL_P), f"{test} k-sample p")


@pytest.mark.parametrize("name", list(DESIGNS))
def test_domain_and_by_level_tests_match_r_subsets(internal, r, name):
    f, kw, keys, b = _design(r, name, "all")
    one = internal.ttest_rs(f, "y", null_value=49.0, by_col="g", **kw)
    ranks = internal.ranktest_rs(f, "y", "r1", by_col="g", **kw)
    assert one["g"].to_list() == BY_LEVELS == ranks["g"].to_list()
    for i, level in enumerate(BY_LEVELS):
        est, se, t, p = b.numbers(f"{keys[('by_one', level)]}.v")
        row = one.row(i, named=True)
        _check([row["estimate"], row["se"], row["t"]], [est, se, t], RTOL, f"by {level}")
        _check([row["p_value"]], [p], RTOL_P, f"by {level} p")
        delta, t, df, p = b.numbers(f"{keys[('by_rank', level)]}.v")
        row = ranks.row(i, named=True)
        _check([row["delta"], row["t"], row["df"]], [delta, t, df], RTOL, f"rank by {level}")
        _check([row["p_value"]], [p], RTOL_P, f"rank by {level} p")
