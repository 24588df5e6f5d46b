"""replicate_mean, replicate_total and replicate_ratio against R's survey package.

R's reference: svrepdesign with the replicate columns as final weights (type "other",
scale 1, rscales = our coefficients, mse = TRUE for the full-sample centre), then svymean,
svytotal and svyratio, and svyby(..., covmat = TRUE) by group, rows matched by label. A masked
domain is given to R as the same frame with its full-sample and replicate weights zeroed
outside the domain. Complete data on both sides.
"""

from __future__ import annotations

import itertools
import math

import numpy as np
import polars as pl
import pytest

from rcheck import RBatch, r_str, rel_close

pytestmark = pytest.mark.r

RTOL = 1e-10
N_STRATA = 8  # two PSUs in each
FAY_RHO = 0.3


def _frame() -> pl.DataFrame:
    rng = np.random.default_rng(77)
    psu = np.repeat(np.arange(2 * N_STRATA), rng.integers(4, 9, size=2 * N_STRATA))
    n = psu.size
    effect = rng.normal(0.0, 3.0, size=2 * N_STRATA)
    y = 20.0 + effect[psu] + rng.normal(0.0, 4.0, size=n)
    groups = rng.choice(np.array(["b", "a", "c"]), size=n)
    groups[:3] = ["b", "a", "c"]
    return pl.DataFrame({
        "psu": pl.Series(psu, dtype=pl.Int64),
        "w": rng.uniform(5.0, 30.0, size=n),
        "y": y,
        "x": rng.uniform(1.0, 4.0, size=n) + y / 20.0,
        "g": pl.Series(groups.tolist(), dtype=pl.String),
        "m": np.where(rng.random(size=n) < 0.65, 1.0, 0.0),
    })


def _hadamard(k: int) -> np.ndarray:
    h = np.ones((1, 1))
    while h.shape[0] < k:
        h = np.block([[h, h], [h, -h]])
    return h


def _replicates(frame: pl.DataFrame, kind: str) -> tuple[dict[str, np.ndarray], list[float]]:
    """Replicate weight columns and coefficients of one replicate method."""
    w = frame["w"].to_numpy()
    psu = frame["psu"].to_numpy()
    n_psu = 2 * N_STRATA
    if kind == "jackknife":  # delete one PSU at a time
        R = n_psu
        cols = {f"r{r}": np.where(psu == r, 0.0, w * n_psu / (n_psu - 1)) for r in range(R)}
        return cols, [(R - 1) / R] * R
    if kind in ("brr", "fay"):  # half samples from the columns of a Hadamard matrix
        h = _hadamard(N_STRATA)
        R = h.shape[0]
        first = psu % 2 == 0
        cols = {}
        for r in range(R):
            chosen = np.where(h[psu // 2, r] > 0, first, ~first)
            if kind == "brr":
                cols[f"r{r}"] = np.where(chosen, 2.0 * w, 0.0)
            else:
                cols[f"r{r}"] = np.where(chosen, (2.0 - FAY_RHO) * w, FAY_RHO * w)
        coef = 1.0 / R if kind == "brr" else 1.0 / (R * (1.0 - FAY_RHO) ** 2)
        return cols, [coef] * R
    if kind == "bootstrap":  # PSUs drawn with replacement
        rng = np.random.default_rng(5)
        R = 12
        cols = {}
        for r in range(R):
            counts = np.bincount(rng.integers(0, n_psu, size=n_psu), minlength=n_psu)
            cols[f"r{r}"] = w * counts[psu]
        return cols, [1.0 / (R - 1)] * R
    raise ValueError(kind)


KINDS = ("jackknife", "brr", "fay", "bootstrap")
CENTRES = ("rep_mean", "full_sample")
SCOPES = ("whole", "domain", "groups", "domain_groups")
ESTIMATORS = ("mean", "total", "ratio")
CASES = list(itertools.product(KINDS, CENTRES, SCOPES, ESTIMATORS))


def _r_call(est: str, design: str, by: str | None) -> str:
    if by is None:
        return {"mean": f"svymean(~y, {design})", "total": f"svytotal(~y, {design})",
                "ratio": f"svyratio(~y, ~x, {design})"}[est]
    fun = {"mean": "svymean", "total": "svytotal", "ratio": "svyratio"}[est]
    extra = ", denominator = ~x" if est == "ratio" else ""
    return f"svyby(~y, ~{by}, {design}, {fun}{extra}, covmat = TRUE)"


@pytest.fixture(scope="module")
def r_results(tmp_path_factory):
    base = _frame()
    batch = RBatch(tmp_path_factory.mktemp("rep_linear_r"))
    keys, inputs = {}, {}
    for kind in KINDS:
        reps, coefs = _replicates(base, kind)
        frame = base.with_columns([pl.Series(k, v) for k, v in reps.items()])
        inputs[kind] = (frame, list(reps), coefs)
        masked = frame.with_columns([pl.col(c) * pl.col("m") for c in ["w", *reps]])
        for centre in CENTRES:
            full = centre == "full_sample"
            designs = {"whole": batch.add_rep_design(frame, "w", list(reps), coefs, full),
                       "domain": batch.add_rep_design(masked, "w", list(reps), coefs, full)}
            for scope, est in itertools.product(SCOPES, ESTIMATORS):
                design = designs["domain" if scope.startswith("domain") else "whole"]
                by = "g" if scope.endswith("groups") else None
                key = batch.key()
                lines = [f"r <- {_r_call(est, design, by)}",
                         f'.num("{key}.est", coef(r)); .num("{key}.cov", as.vector(as.matrix(vcov(r))))']
                if by:
                    lines.append(f'.str("{key}.labels", as.character(r[[{r_str(by)}]]))')
                batch.add_block(key, lines)
                keys[kind, centre, scope, est] = key
    batch.run()
    return batch, keys, inputs


def _ours(internal, est, frame, reps, coefs, centre, scope):
    kw = dict(center=centre, by_col="g" if scope.endswith("groups") else None,
              domain_mask_col="m" if scope.startswith("domain") else None)
    if est == "ratio":
        return internal.replicate_ratio(frame, "y", "x", "w", reps, coefs, **kw)
    fn = internal.replicate_mean if est == "mean" else internal.replicate_total
    return fn(frame, "y", "w", reps, coefs, **kw)


@pytest.mark.parametrize("kind, centre, scope, est", CASES, ids=["-".join(c) for c in CASES])
def test_agrees_with_r(internal, r_results, kind, centre, scope, est):
    batch, keys, inputs = r_results
    key = keys[kind, centre, scope, est]
    frame, reps, coefs = inputs[kind]
    df, cov = _ours(internal, est, frame, reps, coefs, centre, scope)
    r_est, r_cov = batch.numbers(f"{key}.est"), batch.numbers(f"{key}.cov")
    if not scope.endswith("groups"):
        assert cov is None
        assert rel_close(df["est"][0], r_est[0], RTOL), (df["est"][0], r_est[0])
        assert rel_close(df["var"][0], r_cov[0], RTOL), (df["var"][0], r_cov[0])
        assert df["se"][0] == math.sqrt(df["var"][0])
        want_n = int(frame["m"].sum()) if scope == "domain" else frame.height
        assert df["n"][0] == want_n and df["df"][0] == len(reps) - 1
        return
    labels = batch._values(f"{key}.labels")
    ours = df["g"].to_list()
    assert sorted(ours) == sorted(labels)
    k = len(labels)
    at = {lab: i for i, lab in enumerate(labels)}
    scale = max(abs(v) for v in r_cov)
    for i, lab in enumerate(ours):
        j = at[lab]
        assert rel_close(df["est"][i], r_est[j], RTOL), (lab, df["est"][i], r_est[j])
        assert rel_close(df["var"][i], r_cov[j * k + j], RTOL), (lab, df["var"][i], r_cov[j * k + j])
        for i2, lab2 in enumerate(ours):
            mine, theirs = cov[i * k + i2], r_cov[j * k + at[lab2]]
            assert rel_close(mine, theirs, RTOL, atol=1e-13 * scale), (lab, lab2, mine, theirs)
    rows = frame.filter(pl.col("m") != 0.0) if scope.startswith("domain") else frame
    counts = dict(rows.group_by("g").len().iter_rows())
    assert df["n"].to_list() == [counts[lab] for lab in ours]
