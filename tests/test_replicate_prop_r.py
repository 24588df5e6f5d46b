"""replicate_prop against R's survey package.

R's reference: svymean of the category as a factor on a replicate-weight design (svrepdesign,
type "other", scale 1, rscales = our coefficients, mse for the full-sample centre) and its
vcov; by group through svyby with covmat = TRUE. Rows are matched by their labels. A masked
domain is given to R as the same design with its full-sample and replicate weights zero outside
the domain. Four kinds of replicate weights: jackknife, BRR, Fay and bootstrap.
"""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from rcheck import RBatch, rel_close, rel_diff

pytestmark = pytest.mark.r

RTOL = 1e-10
KINDS = ["jackknife", "brr", "fay", "bootstrap"]
CENTERS = ["rep_mean", "full_sample"]
SCOPES = ["whole", "domain", "by", "by_domain"]
# String categories for some kinds, Int64 for the others
CATEGORY = {"jackknife": "c", "brr": "k", "fay": "c", "bootstrap": "k"}
N_STRATA = 8
FAY_RHO = 0.5


def base_frame(seed: int) -> pl.DataFrame:
    """Eight strata of two PSUs; weights w, categories c (String) and k (Int64), group g, 0/1 mask mk."""
    rng = np.random.default_rng(seed)
    strata, psu = [], []
    for h in range(N_STRATA):
        for j in range(2):
            m = int(rng.integers(6, 11))
            strata += [h] * m
            psu += [2 * h + j] * m
    n = len(strata)
    g = rng.choice(np.array(["a", "b", "c"]), size=n).tolist()
    return pl.DataFrame({
        "strata": pl.Series(strata, dtype=pl.Int64), "psu": pl.Series(psu, dtype=pl.Int64),
        "w": rng.uniform(1.0, 5.0, size=n),
        "c": rng.choice(np.array(["lo", "mid", "hi", "10", "2"]), size=n).tolist(),
        "k": pl.Series(rng.choice(np.array([10, 2, -3, 0]), size=n), dtype=pl.Int64),
        "g": g, "mk": (rng.random(n) < 0.7).astype(float),
    })


def sylvester(order: int) -> np.ndarray:
    h = np.array([[1]])
    while h.shape[0] < order:
        h = np.block([[h, h], [h, -h]])
    return h


def with_replicates(frame: pl.DataFrame, kind: str, rng) -> tuple[pl.DataFrame, list[str], list[float]]:
    """Replicate weight columns r0.. of the kind, and their coefficients."""
    w = frame["w"].to_numpy()
    psu = frame["psu"].to_numpy()
    stratum = frame["strata"].to_numpy()
    reps = []
    if kind == "jackknife":
        n_psu = 2 * N_STRATA
        reps = [np.where(psu == r, 0.0, w * n_psu / (n_psu - 1)) for r in range(n_psu)]
        coefs = [(n_psu - 1) / n_psu] * n_psu
    elif kind in ("brr", "fay"):
        lo, hi = (0.0, 2.0) if kind == "brr" else (FAY_RHO, 2.0 - FAY_RHO)
        had = sylvester(N_STRATA)
        for r in range(N_STRATA):
            first = (psu % 2 == 0) == (had[r, stratum] > 0)
            reps.append(w * np.where(first, hi, lo))
        coefs = [1.0 / N_STRATA] * N_STRATA if kind == "brr" else \
            [1.0 / (N_STRATA * (1.0 - FAY_RHO) ** 2)] * N_STRATA
    else:
        n_reps = 12
        for _ in range(n_reps):
            # two draws with replacement among the two PSUs of every stratum
            counts = np.zeros(2 * N_STRATA)
            for h in range(N_STRATA):
                for d in rng.integers(0, 2, size=2):
                    counts[2 * h + d] += 1
            reps.append(w * counts[psu])
        coefs = [1.0 / (n_reps - 1)] * n_reps
    names = [f"r{i}" for i in range(len(reps))]
    return frame.with_columns([pl.Series(nm, v) for nm, v in zip(names, reps)]), names, coefs


def zeroed_outside(frame: pl.DataFrame, names: list[str]) -> pl.DataFrame:
    return frame.with_columns([(pl.col(c) * pl.col("mk")).alias(c) for c in ["w", *names]])


CASES = [(k, c, s) for k in KINDS for c in CENTERS for s in SCOPES]


@pytest.fixture(scope="module")
def r_side(tmp_path_factory):
    batch = RBatch(tmp_path_factory.mktemp("rcheck_replicate_prop"))
    rng = np.random.default_rng(71)
    frames, keys, designs = {}, {}, {}
    for i, kind in enumerate(KINDS):
        frame, names, coefs = with_replicates(base_frame(72 + i), kind, rng)
        frames[kind] = (frame, names, coefs)
        for center in CENTERS:
            for masked in (False, True):
                r_frame = zeroed_outside(frame, names) if masked else frame
                designs[(kind, center, masked)] = batch.add_rep_design(
                    r_frame.drop("mk"), "w", names, coefs, full_sample_center=center == "full_sample")
    for kind, center, scope in CASES:
        des = designs[(kind, center, scope in ("domain", "by_domain"))]
        y = CATEGORY[kind]
        key = batch.key()
        if scope in ("whole", "domain"):
            lines = [f"r <- svymean(~factor({y}), {des})",
                     f'.str("{key}.labels", names(coef(r)))']
        else:
            lines = [f"r <- svyby(~factor({y}), ~g, {des}, svymean, covmat = TRUE)",
                     f'.str("{key}.labels", names(coef(r)))']
        lines.append(f'.num("{key}.est", coef(r)); .num("{key}.cov", as.vector(vcov(r)))')
        batch.add_block(key, lines)
        keys[(kind, center, scope)] = key
    batch.run()
    return batch, frames, keys


def _check(label, got, want, scale=0.0):
    assert rel_close(got, want, RTOL, RTOL * scale), \
        f"{label}: module {got!r}, R {want!r}, rel diff {rel_diff(got, want):.3g}"


@pytest.mark.parametrize("kind,center,scope", CASES, ids=[f"{k}-{c}-{s}" for k, c, s in CASES])
def test_agrees_with_r(internal, r_side, kind, center, scope):
    batch, frames, keys = r_side
    frame, names, coefs = frames[kind]
    y = CATEGORY[kind]
    key = keys[(kind, center, scope)]
    kw = {}
    if scope in ("domain", "by_domain"):
        kw["domain_mask_col"] = "mk"
    if scope in ("by", "by_domain"):
        kw["by_col"] = "g"
    got, cov = internal.replicate_prop(frame, y, "w", names, coefs, center=center, **kw)
    r_labels = batch._values(f"{key}.labels")
    r_est = batch.numbers(f"{key}.est")
    r_cov = batch.numbers(f"{key}.cov")
    k = len(r_labels)
    if "by_col" in kw:
        labels = [f"{g}:factor({y}){lvl}" for g, lvl in zip(got["g"], got["level"])]
    else:
        labels = [f"factor({y}){lvl}" for lvl in got["level"]]
    assert sorted(labels) == sorted(r_labels)
    at = [r_labels.index(lab) for lab in labels]
    scale = max(abs(v) for v in r_cov)
    assert scale > 0
    for i, row in enumerate(got.iter_rows(named=True)):
        _check(f"{labels[i]} est", row["est"], r_est[at[i]])
        _check(f"{labels[i]} var", row["var"], r_cov[at[i] * k + at[i]], scale)
        for j in range(len(labels)):
            _check(f"cov {labels[i]}, {labels[j]}", cov[i * len(labels) + j], r_cov[at[i] * k + at[j]], scale)
