"""replicate_quantile and replicate_assoc against R's survey package on replicate-weight designs.

Designs: `svrepdesign(type = "other", scale = 1, rscales = rep_coefs, combined.weights = TRUE,
mse = <centre is the full sample>)` over replicate weights of four kinds (jackknife, balanced
repeated replication, Fay's variant, bootstrap), each with its coefficients, under both centres.

Quantiles: `svyquantile(~y, des, p, interval.type = "quantile", qrule = "math")` (our "higher"
rule), whole sample and `svyby(~y, ~g, des, svyquantile, ...)` by group. The values are
continuous and the weights random, so no probability falls on a step of a distribution function,
and every probability lies above the first step of every replicate's distribution function in
every group (below it R's rule has no lower bracket). R's replicate quantiles drop zero weights
as ours drop weights that are not positive (the replicate weights here are never negative). R reports the standard error as half the width of its interval
divided by the critical value, so its SE carries a rounding error of about one unit in the last
place of the quantile: standard errors are compared to 1e-10 relative plus 1e-13 times |q|.

Covariances: `svyvar(~y + x, des)`; its estimate is `as.matrix(v)[1, 2]` and the replicate
variance of that entry `attr(v, "var")[2, 2]`. R re-centres every replicate on its own weighted
means and multiplies by n / (n - 1) with n = NROW of the design's data in the full sample and in
every replicate: the convention "the count of the full sample stays in the factor". It agrees
with ours (n = the rows of the domain with a non-zero full-sample weight) to 1e-10 when every
full-sample weight is positive and the design holds exactly the domain's rows, so domains and
groups are compared on `subset(des, ...)`, which drops the other rows of a replicate design.
(Zeroing the weights outside a domain instead would leave every row in R's n.)

Correlations: R has no replicate-weight correlation of its own; `withReplicates` evaluates
`cov.wt(cbind(y, x), wt = w / sum(w), cor = TRUE)` under the full-sample and every replicate
weight vector and forms the variance with the design's coefficients and centre, which checks our
estimate and variance to 1e-10 as well.
"""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from rcheck import RBatch, rel_close, rel_diff

pytestmark = pytest.mark.r

RTOL = 1e-10
PROBS = [0.25, 0.37, 0.5, 0.77]
GROUPS = ("a", "b", "c")
KINDS = ("jackknife", "brr", "fay", "bootstrap")
CENTERS = ("rep_mean", "full_sample")
FAY_RHO = 0.5


def hadamard(k: int) -> np.ndarray:
    h = np.ones((1, 1))
    while h.shape[0] < k:
        h = np.block([[h, h], [h, -h]])
    return h


def replicate_frame(kind: str, seed: int) -> tuple[pl.DataFrame, list[str], list[float]]:
    """A stratified sample with PSUs and its replicate weight columns r0.. of the given kind,
    with their coefficients. Columns: strata, psu, w, y, x, g (String), dom (Float64 0/1)."""
    rng = np.random.default_rng(seed)
    n_strata = 6
    psu_per = 2 if kind in ("brr", "fay") else 4
    strata, psu, w = [], [], []
    for h in range(n_strata):
        for j in range(psu_per):
            for _ in range(int(rng.integers(10, 17))):
                strata.append(h)
                psu.append(h * psu_per + j)
                w.append(float(rng.uniform(5.0, 40.0)))
    strata, psu, w = np.array(strata), np.array(psu), np.array(w)
    n = len(w)
    y = 50.0 + rng.normal(0.0, 4.0, size=n_strata * psu_per)[psu] + rng.normal(0.0, 10.0, size=n)
    x = rng.uniform(1.0, 5.0, size=n) + y / 40.0
    g = rng.choice(np.array(GROUPS), size=n)
    g[: len(GROUPS)] = GROUPS
    reps = []
    if kind == "jackknife":  # delete one PSU: R = number of PSUs, coefficient (R - 1) / R
        n_psu = n_strata * psu_per
        for r in range(n_psu):
            reps.append(np.where(psu == r, 0.0, w * n_psu / (n_psu - 1)))
        coefs = [(n_psu - 1) / n_psu] * n_psu
    elif kind in ("brr", "fay"):  # half samples from a Hadamard matrix: coefficient 1/R, Fay 1/(R(1-rho)^2)
        had = hadamard(n_strata + 1)
        R = had.shape[0]
        up, down = (2.0, 0.0) if kind == "brr" else (2.0 - FAY_RHO, FAY_RHO)
        first = psu % 2 == 0
        for r in range(R):
            pick = had[r, strata + 1] > 0
            reps.append(w * np.where(pick == first, up, down))
        coefs = [1.0 / R] * R if kind == "brr" else [1.0 / (R * (1.0 - FAY_RHO) ** 2)] * R
    else:  # bootstrap: n_h - 1 PSUs drawn with replacement per stratum, coefficient 1 / (R - 1)
        R = 30
        for _ in range(R):
            mult = np.zeros(n_strata * psu_per)
            for h in range(n_strata):
                drawn = rng.integers(0, psu_per, size=psu_per - 1)
                np.add.at(mult, h * psu_per + drawn, 1.0)
            reps.append(w * psu_per / (psu_per - 1) * mult[psu])
        coefs = [1.0 / (R - 1)] * R
    names = [f"r{k}" for k in range(len(reps))]
    frame = pl.DataFrame(
        [pl.Series("strata", strata, dtype=pl.Int64), pl.Series("psu", psu, dtype=pl.Int64),
         pl.Series("w", w), pl.Series("y", y), pl.Series("x", x), pl.Series("g", g.tolist(), dtype=pl.String),
         pl.Series("dom", (rng.random(n) < 0.6).astype(float))]
        + [pl.Series(nm, col) for nm, col in zip(names, reps)]
    )
    return frame, names, coefs


class ReplicateBatch(RBatch):
    def quantiles(self, design: str, by: str | None) -> str:
        key = self.key()
        p = "c(" + ", ".join(repr(v) for v in PROBS) + ")"
        if by is None:
            body = [f'q <- svyquantile(~y, {design}, {p}, interval.type = "quantile", qrule = "math")',
                    f'.num("{key}.est", coef(q)); .num("{key}.se", SE(q))']
        else:
            body = [f'b <- svyby(~y, ~{by}, {design}, svyquantile, quantiles = {p}, interval.type = "quantile", '
                    f'qrule = "math")',
                    f'.str("{key}.labels", as.character(b[[{by!r}]]))'.replace("'", '"'),
                    "E <- matrix(coef(b), nrow = nrow(b)); S <- as.matrix(SE(b))",
                    f'.num("{key}.est", as.vector(t(E))); .num("{key}.se", as.vector(t(S)))']
        self.add_block(key, body)
        return key

    def assoc(self, design: str, subset: str | None) -> str:
        key = self.key()
        des = design if subset is None else f"subset({design}, {subset})"
        body = [f"des <- {des}",
                "v <- svyvar(~y + x, des)",
                f'.num("{key}.cov", as.matrix(v)[1, 2]); .num("{key}.cov_var", attr(v, "var")[2, 2])',
                "r <- withReplicates(des, function(w, d) cov.wt(cbind(d$y, d$x), wt = as.vector(w) / sum(w), "
                "cor = TRUE)$cor[1, 2])",
                f'.num("{key}.corr", coef(r)); .num("{key}.corr_var", vcov(r))']
        self.add_block(key, body)
        return key


SEEDS = {kind: 100 + i for i, kind in enumerate(KINDS)}


@pytest.fixture(scope="module")
def r_side(tmp_path_factory):
    batch = ReplicateBatch(tmp_path_factory.mktemp("replicate_r"))
    plan = {}
    for kind in KINDS:
        frame, names, coefs = replicate_frame(kind, SEEDS[kind])
        for center in CENTERS:
            d = batch.add_rep_design(frame, "w", names, coefs, full_sample_center=center == "full_sample")
            keys = {"q": batch.quantiles(d, None), "q_by": batch.quantiles(d, "g"),
                    "a": batch.assoc(d, None), "a_dom": batch.assoc(d, "dom == 1")}
            for g in GROUPS:
                keys[("a", g)] = batch.assoc(d, f'g == "{g}"')
                keys[("a_dom", g)] = batch.assoc(d, f'g == "{g}" & dom == 1')
            plan[(kind, center)] = (frame, names, coefs, keys)
    batch.run()
    return batch, plan


def _first_steps(frame: pl.DataFrame, names: list[str]) -> list[float]:
    """The first cumulative share of every weight vector in the whole sample and in every group."""
    out = []
    for part in [frame] + [frame.filter(pl.col("g") == g) for g in GROUPS]:
        y = part["y"].to_numpy()
        for name in ["w", *names]:
            w = part[name].to_numpy()
            keep = w > 0
            order = np.argsort(y[keep], kind="stable")
            out.append(w[keep][order][0] / w[keep].sum())
    return out


def _close_se(ours: float, theirs: float, q: float) -> bool:
    return abs(ours - theirs) <= RTOL * max(abs(ours), abs(theirs)) + 1e-13 * abs(q)


@pytest.mark.parametrize("center", CENTERS)
@pytest.mark.parametrize("kind", KINDS)
def test_quantiles_agree_with_r(internal, r_side, kind, center):
    batch, plan = r_side
    frame, names, coefs, keys = plan[(kind, center)]
    assert max(_first_steps(frame, names)) < min(PROBS)
    whole = internal.replicate_quantile(frame, "y", "w", names, coefs, PROBS, center=center)
    est, se = batch.numbers(f"{keys['q']}.est"), batch.numbers(f"{keys['q']}.se")
    assert whole["prob"].to_list() == PROBS
    for i, row in enumerate(whole.iter_rows(named=True)):
        assert rel_close(row["est"], est[i], RTOL), (i, row["est"], est[i])
        assert _close_se(row["se"], se[i], row["est"]), (i, row["se"], se[i], rel_diff(row["se"], se[i]))
        assert row["var"] > 0

    grouped = internal.replicate_quantile(frame, "y", "w", names, coefs, PROBS, center=center, by_col="g")
    labels = batch._values(f"{keys['q_by']}.labels")
    est, se = batch.numbers(f"{keys['q_by']}.est"), batch.numbers(f"{keys['q_by']}.se")
    assert sorted(labels) == sorted(GROUPS)
    for k, label in enumerate(labels):
        rows = grouped.filter(pl.col("g") == label)
        assert rows["prob"].to_list() == PROBS
        for j, row in enumerate(rows.iter_rows(named=True)):
            i = k * len(PROBS) + j
            assert rel_close(row["est"], est[i], RTOL), (label, j, row["est"], est[i])
            assert _close_se(row["se"], se[i], row["est"]), (label, j, row["se"], se[i])


@pytest.mark.parametrize("center", CENTERS)
@pytest.mark.parametrize("kind", KINDS)
def test_covariance_and_correlation_agree_with_r(internal, r_side, kind, center):
    batch, plan = r_side
    frame, names, coefs, keys = plan[(kind, center)]
    calls = [("a", {}), ("a_dom", dict(domain_mask_col="dom"))]
    for stem, extra in calls:
        for assoc_kind in ("cov", "corr"):
            whole = internal.replicate_assoc(frame, ["y"], ["x"], assoc_kind, "w", names, coefs, center=center,
                                             **extra)
            grouped = internal.replicate_assoc(frame, ["y"], ["x"], assoc_kind, "w", names, coefs, center=center,
                                               by_col="g", **extra)
            targets = [(whole.row(0, named=True), keys[stem])]
            targets += [(grouped.filter(pl.col("g") == g).row(0, named=True), keys[(stem, g)]) for g in GROUPS]
            for row, key in targets:
                (want,) = batch.numbers(f"{key}.{assoc_kind}")
                (want_var,) = batch.numbers(f"{key}.{assoc_kind}_var")
                assert rel_close(row["est"], want, RTOL), (stem, assoc_kind, row, want)
                assert rel_close(row["var"], want_var, RTOL), (stem, assoc_kind, row["var"], want_var,
                                                               rel_diff(row["var"], want_var))
                assert row["se"] == math.sqrt(row["var"])
