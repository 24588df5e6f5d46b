"""Replicate weights against R's `survey`: jackknife weights and coefficients equal
`as.svrepdesign(type = "JK1" | "JKn")`; the BRR and Fay variances of a total equal R's on a
two-PSU-per-stratum design, and the paired jackknife's equals R's design variance there."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from rcheck import DesignSpec, RBatch
from test_replication_weights import design, design_variance
from qel_rs import _internal

pytestmark = pytest.mark.r


def frame_of(w, s, p, y):
    return pl.DataFrame({"w": w, "strata": s, "psu": p, "y": y})


def deleted_psu(column, s, p):
    """The (stratum, PSU) whose rows a jackknife column sets to 0."""
    zero = np.flatnonzero(column == 0.0)
    pairs = {(int(s[i]), int(p[i])) for i in zero}
    assert len(pairs) == 1
    return pairs.pop()


@pytest.fixture(scope="module")
def r_run(tmp_path_factory):
    batch = RBatch(tmp_path_factory.mktemp("rep_r"))
    cases = {}
    # stratified, 2 to 5 PSUs per stratum; one stratum of a single PSU is left out, as R requires
    jk = design(n_strata=6, psus=(2, 5), seed=21)
    cases["jkn"] = (jk, batch.add_design(frame_of(*jk), DesignSpec(strata="strata", psu="psu")))
    one = design(n_strata=1, psus=(7, 7), seed=22)
    cases["jk1"] = (one, batch.add_design(frame_of(*one), DesignSpec(psu="psu")))
    for n_strata in (8, 20, 34, 37):
        d = design(n_strata=n_strata, psus=(2, 2), seed=n_strata)
        cases[f"pairs{n_strata}"] = (d, batch.add_design(frame_of(*d), DesignSpec(strata="strata", psu="psu")))
    for key, (_, name) in cases.items():
        body = [batch.options(name)]
        if key in ("jkn", "jk1"):
            r_type = {"jkn": "JKn", "jk1": "JK1"}[key]
            body += [f'rep <- as.svrepdesign({name}, type = "{r_type}")',
                     f'.num("{key}.w", as.vector(weights(rep, "analysis")))',
                     f'.num("{key}.scale", rep$scale); .num("{key}.rscales", rep$rscales)']
        else:
            body += [f'.num("{key}.design", vcov(svytotal(~y, {name})))',
                     f'.num("{key}.brr", vcov(svytotal(~y, as.svrepdesign({name}, type = "BRR"))))',
                     f'.num("{key}.fay", vcov(svytotal(~y, as.svrepdesign({name}, type = "Fay", fay.rho = 0.3))))']
        batch.add_block(key, body)
    batch.run()
    return batch, cases


@pytest.mark.parametrize("key", ["jkn", "jk1"])
def test_jackknife_equals_as_svrepdesign(r_run, key):
    batch, cases = r_run
    (w, s, p, y), _ = cases[key]
    matrix, df, coefs = _internal.create_jk_wgts(w, p, stratum=s if key == "jkn" else None)
    r_weights = np.array(batch.numbers(f"{key}.w")).reshape(matrix.shape, order="F")
    r_coefs = batch.numbers(f"{key}.scale")[0] * np.array(batch.numbers(f"{key}.rscales"))
    if key == "jk1":
        s = np.ones_like(s)
    ours = {deleted_psu(matrix[:, r], s, p): r for r in range(matrix.shape[1])}
    theirs = {deleted_psu(r_weights[:, r], s, p): r for r in range(r_weights.shape[1])}
    assert ours.keys() == theirs.keys()
    for pair, r in ours.items():
        j = theirs[pair]
        np.testing.assert_allclose(matrix[:, r], r_weights[:, j], rtol=1e-15, atol=0)
        assert coefs[r] == pytest.approx(r_coefs[j], rel=1e-15)


@pytest.mark.parametrize("n_strata", [8, 20, 34, 37])
def test_brr_fay_and_paired_jackknife_variances_equal_r(r_run, n_strata):
    batch, cases = r_run
    key = f"pairs{n_strata}"
    (w, s, p, y), _ = cases[key]
    t = w @ y
    assert batch.numbers(f"{key}.design")[0] == pytest.approx(design_variance(w, s, p, y), rel=1e-10)
    for fay, r_key in ((0.0, "brr"), (0.3, "fay")):
        matrix, _ = _internal.create_brr_wgts(w, s, p, fay_coef=fay, seed=9)
        totals = matrix.T @ y
        v = ((totals - totals.mean()) ** 2).sum() / (matrix.shape[1] * (1 - fay) ** 2)
        assert v == pytest.approx(batch.numbers(f"{key}.{r_key}")[0], rel=1e-10)
    # the paired jackknife, whichever PSU each stratum drops, gives R's design variance
    matrix, _, coefs = _internal.create_jk_wgts(w, p, stratum=s, paired=True, seed=4)
    v = np.sum(np.array(coefs) * (matrix.T @ y - t) ** 2)
    assert v == pytest.approx(batch.numbers(f"{key}.design")[0], rel=1e-10)
