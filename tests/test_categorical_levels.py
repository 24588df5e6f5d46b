"""ttest_rs and ranktest_rs by level: each level's row is the test with the level as a domain of
the whole frame, the first failing level in level order ends the call with its error, and the
k-sample rank test with many groups against its formula."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from conftest import survey_frame
from helpers import DESIGN, TWO_STAGE, bits


@pytest.fixture(scope="module")
def frame():
    # Levels that interleave across strata and PSUs (negative numbers among them, some rows
    # without a level), a caller's domain, the rows shuffled and the columns in three chunks.
    f = survey_frame(seed=31, n_strata=8, psu_per_stratum=(3, 5), rows_per_psu=(6, 10), ssu_per_psu=(1, 3),
                     singleton_strata=1, groups=("a", "b", "c", "d"))
    rng = np.random.default_rng(5)
    n = f.height
    lv = [None if rng.random() < 0.05 else int(v) for v in rng.integers(-2, 4, n)]
    dom = np.where(rng.random(n) < 0.7, "in", "out")
    f = f.with_columns(pl.Series("lv", lv, dtype=pl.Int64), pl.Series("dom", dom))
    f = f.sample(fraction=1.0, shuffle=True, seed=2)
    cut = [0, n // 3, 2 * n // 3, n]
    return pl.concat([f.slice(a, b - a) for a, b in zip(cut, cut[1:])], rechunk=False)


CALLS = [
    ("ttest_rs", ("y", "w"), {}),
    ("ttest_rs", ("y", "w"), dict(group_col="r1")),
    ("ranktest_rs", ("y", "r1", "w"), {}),
    ("ranktest_rs", ("y", "g", "w"), dict(score_method="vanderwaerden")),
]


@pytest.mark.parametrize("fn, args, kw", CALLS)
@pytest.mark.parametrize("design", [DESIGN, TWO_STAGE, dict(DESIGN, singleton_method="adjust")])
@pytest.mark.parametrize("domain", [None, "in"])
def test_a_level_is_a_domain_of_the_whole_frame(internal, frame, fn, args, kw, design, domain):
    def call(f, **extra):
        return getattr(internal, fn)(f, *args, **design, **kw, **extra)

    caller = dict(domain_col="dom", domain_val=domain) if domain else {}
    got = call(frame, by_col="lv", **caller)
    levels = sorted({str(v) for v in frame["lv"].drop_nulls()})
    assert got["lv"].to_list() == levels
    for i, level in enumerate(levels):
        inside = (frame["lv"].cast(pl.String) == level).fill_null(False)
        if domain:
            inside &= (frame["dom"] == domain).fill_null(False)
        marked = frame.with_columns(pl.Series("level", np.where(inside.to_numpy(), "yes", "no")))
        one = call(marked, domain_col="level", domain_val="yes")
        assert bits(got.slice(i, 1).drop("lv")) == bits(one), level


def _levels_frame(groups: dict[int, list[str]], weights: dict[int, float]) -> pl.DataFrame:
    rows = [(b, g, weights.get(b, 1.0)) for b, gs in groups.items() for g in gs]
    rng = np.random.default_rng(1)
    return pl.DataFrame({"b": [r[0] for r in rows], "g": [r[1] for r in rows], "w": [r[2] for r in rows],
                         "y": rng.normal(size=len(rows))})


TWO = ["a", "b"] * 3


@pytest.mark.parametrize("fn, args, groups, weights, message", [
    # levels in byte order: "10", "2", "3"
    ("ttest_rs", ("y", "w"), {10: TWO, 2: ["a"] * 4, 3: ["a", "b", "c"] * 2}, {},
     "Two-sample t-test requires exactly 2 groups, found 1"),
    ("ttest_rs", ("y", "w"), {10: ["a", "b", "c"] * 2, 2: ["a"] * 4, 3: TWO}, {},
     "Two-sample t-test requires exactly 2 groups, found 3"),
    ("ttest_rs", ("y", "w"), {10: TWO, 2: TWO, 3: TWO}, {2: 0.0},
     "Two-sample t-test requires exactly 2 groups, found 0"),
    ("ranktest_rs", ("y", "g", "w"), {10: TWO, 2: ["a"] * 4, 3: TWO}, {3: 0.0},
     "Rank test requires at least 2 groups with positive weight, found 1"),
    ("ranktest_rs", ("y", "g", "w"), {10: TWO, 2: TWO, 3: ["b"] * 3}, {2: 0.0},
     "Rank test requires at least 2 groups with positive weight, found 0"),
])
def test_the_first_failing_level_ends_the_call(internal, fn, args, groups, weights, message):
    f = _levels_frame(groups, weights)
    kw = dict(group_col="g") if fn == "ttest_rs" else {}
    with pytest.raises(RuntimeError) as info:
        getattr(internal, fn)(f, *args, by_col="b", **kw)
    assert str(info.value) == message


def test_one_sample_level_without_weight(internal):
    f = _levels_frame({10: TWO, 2: TWO, 3: TWO}, {2: 0.0, 3: 0.0})
    with pytest.raises(RuntimeError, match="^Sum of weights is zero in domain$"):
        internal.ttest_rs(f, "y", "w", by_col="b")


def test_k_sample_with_many_groups_by_its_formula(internal):
    # 40 groups on 10 strata x 10 PSUs with an FPC: Wilcoxon scores r / N of the weighted mid-ranks
    # (distinct values), their weighted least squares fit on the group indicators, the design
    # covariance of the coefficients' influence totals and the Wald test of the 39 group effects.
    rng = np.random.default_rng(8)
    k, n_h, n_p, per = 40, 10, 10, 10
    n = n_h * n_p * per
    h = np.repeat(np.arange(n_h), n_p * per)
    p = np.tile(np.repeat(np.arange(n_p), per), n_h)
    fpc = (0.5 + 0.04 * np.arange(n_h))[h]
    g = np.concatenate([np.arange(k), rng.integers(0, k, n - k)])
    y = rng.normal(size=n) + 0.02 * g
    w = rng.uniform(0.5, 3.0, n)
    f = pl.DataFrame({"y": y, "w": w, "g": [f"g{v:02d}" for v in g], "h": h, "p": p, "fpc": fpc})
    got = internal.ranktest_rs(f, "y", "g", "w", strata_col="h", psu_col="p", fpc_col="fpc").row(0, named=True)

    order = np.argsort(y)
    rank = np.empty(n)
    rank[order] = np.cumsum(w[order]) - w[order] / 2
    score = rank / w.sum()
    x = np.zeros((n, k))
    x[:, 0] = 1.0
    x[np.arange(n), g] = 1.0
    inv = np.linalg.inv(x.T @ (x * w[:, None]))
    beta = inv @ (x.T @ (w * score))
    infl = (x @ inv) * ((score - x @ beta) * w)[:, None]
    v = np.zeros((k, k))
    for s in range(n_h):
        totals = np.array([infl[(h == s) & (p == q)].sum(axis=0) for q in range(n_p)])
        dev = totals - totals.mean(axis=0)
        v += fpc[h == s][0] * n_p / (n_p - 1) * dev.T @ dev
    b = beta[1:]
    chisq = b @ np.linalg.solve(v[1:, 1:], b)
    assert (got["ndf"], got["ddf"]) == (k - 1, float(n_h * (n_p - 1) - (k - 1)))
    assert got["chisq"] == pytest.approx(chisq, rel=1e-8)
    assert got["f_stat"] == pytest.approx(chisq / (k - 1), rel=1e-8)
