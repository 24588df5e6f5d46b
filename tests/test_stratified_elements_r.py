"""Stratified element samples (strata, no PSU column): the stratum terms come from centred sums,
so values far from zero against their spread keep their digits.

The one-pass form Q_h - S_h^2 / m_h loses every digit there: 8 rows of 1e9 plus small
deviations, weight 10, gave a total's variance of 0 (exact: 1556.25); near 1e8 it came out
negative.
"""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from rcheck import DesignSpec, RBatch, rel_close, rel_diff

# Two strata of four rows, 1e9 + d, weight 10: the total's variance is
# 4/3 * 100 * (5.796875 + 5.875) = 1556.25, each deviation and square exact in doubles.
DEVIATIONS = [0.0, 0.25, 0.5, 3.0, 0.0, 0.25, 1.75, 3.0]


def _eight_rows() -> pl.DataFrame:
    return pl.DataFrame({
        "y": [1e9 + d for d in DEVIATIONS],
        "w": [10.0] * 8,
        "s": ["a"] * 4 + ["b"] * 4,
        "row": list(range(8)),
    })


@pytest.mark.parametrize("design", [dict(strata_col="s"), dict(strata_col="s", psu_col="row")],
                         ids=["rows_in_strata", "one_psu_per_row"])
def test_eight_rows_near_1e9(internal, design):
    frame = _eight_rows()
    got, _ = internal.taylor_total(frame, "y", "w", **design)
    assert abs(got["var"][0] - 1556.25) <= 1e-12


def _frame(base: float, seed: int) -> pl.DataFrame:
    """Five strata of 3 to 9 rows (one stratum of a single row), values base + N(0, 2), and the
    weight N_h / n_h of each stratum's rows: the scores are large against their spread. The
    sampling fractions are powers of 2, so that R's scores y / (1 / w) are the module's y w to
    the bit: the comparison then sees the variance formula alone."""
    rng = np.random.default_rng(seed)
    sizes = [3, 9, 1, 6, 5]
    names = [f"h{h}" for h in range(len(sizes))]
    strata = np.repeat(names, sizes)
    n = len(strata)
    fraction = dict(zip(names, rng.permutation([2.0 ** -e for e in range(2, 7)])))
    return pl.DataFrame({
        "strata": strata,
        "y": base + rng.normal(0.0, 2.0, n),
        "w": [1.0 / fraction[s] for s in strata],
        "fpc": [1.0 - fraction[s] for s in strata],
        "g": rng.choice(["a", "b", "c"], n),
    })


CASES = [(base, fpc) for base in (1e6, 1e8, 1e9) for fpc in (None, "fpc")]


@pytest.fixture(scope="module")
def r_side(tmp_path_factory):
    batch = RBatch(tmp_path_factory.mktemp("rcheck_elements"))
    frames, keys = {}, {}
    for i, (base, fpc) in enumerate(CASES):
        frame = _frame(base, 100 + i)
        frames[(base, fpc)] = frame
        design = batch.add_design(frame, DesignSpec(strata="strata", fpc=fpc))
        keys[(base, fpc)] = (batch.estimate("total", design, "y"), batch.estimate("total", design, "y", by="g"))
    batch.run()
    return batch, frames, keys


@pytest.mark.r
@pytest.mark.parametrize("base,fpc", CASES, ids=[f"{b:g}-{f or 'nofpc'}" for b, f in CASES])
def test_total_agrees_with_r(internal, r_side, base, fpc):
    batch, frames, keys = r_side
    frame = frames[(base, fpc)]
    whole, grouped = (batch.result(k) for k in keys[(base, fpc)])
    got, _ = internal.taylor_total(frame, "y", "w", strata_col="strata", fpc_col=fpc)
    assert rel_close(got["est"][0], whole.est[0], 1e-12)
    assert got["var"][0] > 0
    assert rel_close(got["var"][0], whole.var[0], 1e-9), rel_diff(got["var"][0], whole.var[0])

    by, cov = internal.taylor_total(frame, "y", "w", strata_col="strata", fpc_col=fpc, by_col="g")
    labels = by["g"].to_list()
    ref = grouped.by_label()
    k = len(labels)
    for i, a in enumerate(labels):
        assert rel_close(by["var"][i], ref[a]["var"], 1e-9), (a, rel_diff(by["var"][i], ref[a]["var"]))
        for j, b in enumerate(labels):
            scale = math.sqrt(grouped.cov_between(a, a) * grouped.cov_between(b, b))
            assert abs(cov[i * k + j] - grouped.cov_between(a, b)) <= 1e-9 * scale, (a, b)
