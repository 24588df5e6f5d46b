"""Shared fixtures: seeded survey-design frames, chunking helpers, R availability, markers."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np
import polars as pl
import pytest

sys.path.insert(0, str(Path(__file__).parent))

from rcheck import r_survey_available  # noqa: E402

SEED = 20240611


def pytest_configure(config):
    config.addinivalue_line("markers", "r: cross-check against R's survey package (needs Rscript)")
    config.addinivalue_line("markers", "slow: large inputs; skipped when QEL_SKIP_SLOW=1 (sanitizer runs)")
    config.addinivalue_line("markers", "alone: times threads against each other; scripts/test.sh runs these with no "
                                       "other test process beside them")


def pytest_collection_modifyitems(config, items):
    skip_slow = os.environ.get("QEL_SKIP_SLOW") == "1"
    skip_r = os.environ.get("QEL_SKIP_R") == "1"
    for item in items:
        if skip_slow and "slow" in item.keywords:
            item.add_marker(pytest.mark.skip(reason="QEL_SKIP_SLOW=1"))
        if "r" in item.keywords:
            if skip_r:
                item.add_marker(pytest.mark.skip(reason="QEL_SKIP_R=1"))
            elif not os.environ.get("CI") and not r_survey_available():
                item.add_marker(pytest.mark.skip(reason="Rscript with the survey package not found"))


@pytest.fixture(autouse=True)
def _r_present_in_ci(request):
    # CI installs R (scripts/setup.sh): there a missing R is a broken setup, not a reason to skip.
    if request.node.get_closest_marker("r") and not r_survey_available():
        pytest.fail("Rscript with the survey package is missing (scripts/setup.sh installs it)")


# ---- design data ------------------------------------------------------------------------------


def survey_frame(
    seed: int = SEED,
    *,
    n_strata: int = 6,
    psu_per_stratum: tuple[int, int] = (2, 5),
    rows_per_psu: tuple[int, int] = (3, 7),
    psu_ids: str = "nested",
    strata_dtype: pl.DataType = pl.String,
    ssu_per_psu: tuple[int, int] | None = None,
    singleton_strata: int = 0,
    singleton_rows: int | None = None,
    groups: tuple[str, ...] = ("a", "b", "c"),
) -> pl.DataFrame:
    """A stratified cluster sample with every column the estimators can take.

    Columns: strata, psu (Int64; numbered 1..n_h inside each stratum when psu_ids is "nested",
    unique over the sample when "unique"; String names "p1".. repeated across strata when
    "string"), ssu (when ssu_per_psu), w (positive weights), fpc (factor 1 - f, constant in a
    stratum), fpc_ssu (factor 1 - f2, constant in a PSU), y, x (positive), g (String group),
    ps (Int32 post-stratum 0..2), r1 (Int32 0..1), r2 (Int32 0..2), x1, x2 (auxiliaries),
    one (1.0). `singleton_strata` adds strata holding one PSU of `singleton_rows` rows.
    """
    rng = np.random.default_rng(seed)
    rec: dict[str, list] = {k: [] for k in ("strata", "psu", "ssu", "w", "fpc", "fpc_ssu")}
    sizes = [int(rng.integers(psu_per_stratum[0], psu_per_stratum[1] + 1)) for _ in range(n_strata)]
    sizes += [1] * singleton_strata
    psu_serial = 0
    for h, n_h in enumerate(sizes):
        f1 = float(rng.uniform(0.02, 0.4))
        singleton = h >= n_strata
        for j in range(1, n_h + 1):
            psu_serial += 1
            base_w = float(rng.uniform(5.0, 40.0))
            f2 = float(rng.uniform(0.05, 0.5))
            if singleton and singleton_rows is not None:
                n_rows = singleton_rows
            else:
                n_rows = int(rng.integers(rows_per_psu[0], rows_per_psu[1] + 1))
            n_ssu = int(rng.integers(ssu_per_psu[0], ssu_per_psu[1] + 1)) if ssu_per_psu else 1
            for r in range(n_rows):
                rec["strata"].append(h)
                rec["psu"].append(j if psu_ids in ("nested", "string") else psu_serial)
                rec["ssu"].append(1 + r % n_ssu)
                rec["w"].append(base_w * float(rng.uniform(0.8, 1.25)))
                rec["fpc"].append(1.0 - f1)
                rec["fpc_ssu"].append(1.0 - f2)
    n = len(rec["w"])
    psu_effect = rng.normal(0.0, 4.0, size=psu_serial + 1)
    # a shared effect per PSU, so that the design matters
    first: dict = {}
    psu_global = np.array([first.setdefault(k, len(first)) for k in zip(rec["strata"], rec["psu"])])
    y = 50.0 + psu_effect[psu_global] + rng.normal(0.0, 10.0, size=n)
    x = rng.uniform(1.0, 5.0, size=n) + y / 50.0
    g = rng.choice(np.array(groups), size=n)
    g[: len(groups)] = groups  # every group present
    if strata_dtype == pl.String:
        strata = pl.Series("strata", [f"h{h}" for h in rec["strata"]], dtype=pl.String)
    else:
        strata = pl.Series("strata", rec["strata"], dtype=strata_dtype)
    if psu_ids == "string":
        psu = pl.Series("psu", [f"p{j}" for j in rec["psu"]], dtype=pl.String)
    else:
        psu = pl.Series("psu", rec["psu"], dtype=pl.Int64)
    cols = [
        strata,
        psu,
        pl.Series("ssu", rec["ssu"], dtype=pl.Int64),
        pl.Series("w", rec["w"], dtype=pl.Float64),
        pl.Series("fpc", rec["fpc"], dtype=pl.Float64),
        pl.Series("fpc_ssu", rec["fpc_ssu"], dtype=pl.Float64),
        pl.Series("y", y, dtype=pl.Float64),
        pl.Series("x", x, dtype=pl.Float64),
        pl.Series("g", g.tolist(), dtype=pl.String),
        pl.Series("ps", rng.integers(0, 3, size=n), dtype=pl.Int32),
        pl.Series("r1", rng.integers(0, 2, size=n), dtype=pl.Int32),
        pl.Series("r2", rng.integers(0, 3, size=n), dtype=pl.Int32),
        pl.Series("x1", rng.uniform(0.0, 10.0, size=n), dtype=pl.Float64),
        pl.Series("x2", rng.normal(3.0, 1.0, size=n), dtype=pl.Float64),
        pl.Series("one", np.ones(n), dtype=pl.Float64),
    ]
    if not ssu_per_psu:
        cols = [c for c in cols if c.name != "ssu"]
    return pl.DataFrame(cols)


def chunked(frame: pl.DataFrame, pieces: int = 3) -> pl.DataFrame:
    """The same frame stored in `pieces` chunks per column (uneven cut points)."""
    n = frame.height
    cuts = sorted({0, n, *(max(0, min(n, (n * k) // pieces + k)) for k in range(1, pieces))})
    parts = [frame.slice(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a] or [frame]
    out = pl.concat(parts, rechunk=False)
    return out


def chunked_except_first(frame: pl.DataFrame, pieces: int = 3) -> pl.DataFrame:
    """First column in one chunk, every other column in several."""
    multi = chunked(frame, pieces)
    return pl.DataFrame([frame.get_column(frame.columns[0])] +
                        [multi.get_column(c) for c in frame.columns[1:]])


@pytest.fixture
def design_frame() -> pl.DataFrame:
    return survey_frame()


@pytest.fixture(scope="session")
def internal():
    from qel_rs import _internal

    return _internal
