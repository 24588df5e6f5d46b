"""PPS selection against R's `sampling` package: the same inclusion probabilities as
`inclusionprobabilities`, and R's `UPsystematic`, `UPbrewer` and `UPsampford` draw them on the
same sizes."""

from __future__ import annotations

import functools
import os
import subprocess

import numpy as np
import pytest

from rcheck import RSCRIPT
from qel_rs import _internal

pytestmark = pytest.mark.r

SIZE_SETS = [
    (1, 2, 3, 4, 5, 6),
    (1, 1, 2, 3, 5, 8, 13),
    (1, 2, 3, 4, 5, 40, 45),
    (0.5, 1, 1.5, 2, 3, 4, 5, 6, 8, 9, 11, 14),
    (0, 2, 3, 5, 1, 7),
]
N_SAMPLE = {0: 3, 1: 3, 2: 4, 3: 4, 4: 2}
REPS = 20000


@functools.cache
def r_results() -> dict[str, list[float]]:
    """inclusionprobabilities and the inclusion frequencies of REPS samples of each UP method."""
    lines = ["suppressPackageStartupMessages(library(sampling))", "set.seed(20240611)"]
    for i, sizes in enumerate(SIZE_SETS):
        lines.append(f"pik <- inclusionprobabilities(c({', '.join(map(repr, map(float, sizes)))}), {N_SAMPLE[i]})")
        lines.append(f'cat("pik{i}", sprintf("%.17g", pik), "\\n")')
        for fn in ("UPsystematic", "UPbrewer", "UPsampford"):
            lines.append(f'cat("{fn}{i}", sprintf("%.17g", rowMeans(replicate({REPS}, {fn}(pik)))), "\\n")')
    proc = subprocess.run([RSCRIPT, "--vanilla", "-e", "\n".join(lines)], capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        # CI installs it (scripts/setup.sh): there a missing package is a broken setup
        if "there is no package called" in proc.stderr and not os.environ.get("CI"):
            pytest.skip("R's sampling package is not installed (scripts/setup.sh installs it)")
        raise RuntimeError(proc.stderr[-3000:])
    out = {}
    for line in proc.stdout.splitlines():
        key, *values = line.split()
        out[key] = [float(v) for v in values]
    return out


def reported(sizes, n, method):
    """Our reported inclusion probability per unit (0 for units never selected)."""
    pi = [0.0] * len(sizes)
    for seed in range(300):
        sel, hits, probs, cert = _internal.select_pps_rs(list(range(len(sizes))), [float(x) for x in sizes],
                                                         n_scalar=n, method=method, seed=seed)
        for k, p in zip(sel, probs):
            pi[k] = p
    return np.array(pi)


@pytest.mark.parametrize("i", range(len(SIZE_SETS)))
@pytest.mark.parametrize("method", ["sys", "brewer", "rs"])
def test_reported_probabilities_are_inclusionprobabilities(i, method):
    pik = np.array(r_results()[f"pik{i}"])
    assert reported(SIZE_SETS[i], N_SAMPLE[i], method) == pytest.approx(pik, abs=1e-12)


@pytest.mark.parametrize("i", range(len(SIZE_SETS)))
@pytest.mark.parametrize("fn", ["UPsystematic", "UPbrewer", "UPsampford"])
def test_r_draws_our_probabilities(i, fn):
    freq = np.array(r_results()[f"{fn}{i}"])
    target = reported(SIZE_SETS[i], N_SAMPLE[i], {"UPsystematic": "sys", "UPbrewer": "brewer", "UPsampford": "rs"}[fn])
    sigma = np.sqrt(target * (1 - target) / REPS)
    assert np.all(np.abs(freq - target) <= 5 * sigma + 1e-12), (freq, target)
