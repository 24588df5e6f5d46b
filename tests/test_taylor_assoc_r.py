"""taylor_assoc against R's survey package.

The covariance of a pair is the off-diagonal element of `svyvar(~y + x, des)`, and its
variance the element of `attr(v, "var")` that belongs to it: that matrix is the covariance of
the vectorised 2 x 2 result (v11, v21, v12, v22), so the covariance v21 sits at [2, 2]. Groups
are compared with `svyvar` on `subset(des, g == label)`, which keeps the whole design (domain
estimation). The correlation's estimate is v12 / sqrt(v11 v22); R reports no variance for it.
"""

from __future__ import annotations

import polars as pl
import pytest

from conftest import survey_frame
from rcheck import DesignSpec, RBatch, rel_close, rel_diff

pytestmark = pytest.mark.r

RTOL = 1e-10


class AssocBatch(RBatch):
    def svyvar(self, design: str, y: str, x: str, by: str | None = None, label: str | None = None) -> str:
        key = self.key()
        des = design if by is None else f'subset({design}, {by} == "{label}")'
        body = [
            self.options(design),
            f"v <- svyvar(~{y} + {x}, {des})",
            "m <- as.matrix(v)",
            f'.num("{key}.est", m[1, 2]); .num("{key}.var", attr(v, "var")[2, 2])',
            f'.num("{key}.corr", m[1, 2] / sqrt(m[1, 1] * m[2, 2]))',
            f'.num("{key}.df", degf({des}))',
        ]
        self.add_block(key, body)
        return key


STRAT = DesignSpec(strata="strata", psu="psu", fpc="fpc")
CASES = [
    ("strat_psu_fpc", {}, STRAT),
    ("strat_psu_string", dict(psu_ids="string", seed=8), STRAT),
    ("unstratified_psu", dict(n_strata=1, psu_per_stratum=(8, 12), seed=10), DesignSpec(psu="psu")),
    ("rows_only", dict(seed=12), DesignSpec()),
    ("two_stage", dict(ssu_per_psu=(1, 3), rows_per_psu=(3, 8), seed=14),
     DesignSpec(strata="strata", psu="psu", ssu="ssu", fpc="fpc", fpc_ssu="fpc_ssu")),
    ("singleton_adjust", dict(singleton_strata=2, seed=17), DesignSpec(strata="strata", psu="psu", lonely="adjust")),
]
PAIRS = [("y", "x"), ("x1", "x2"), ("x", "y")]


@pytest.fixture(scope="module")
def r_results(tmp_path_factory):
    batch = AssocBatch(tmp_path_factory.mktemp("assoc_r"))
    keys = {}
    frames = {}
    for name, frame_args, spec in CASES:
        frame = survey_frame(**frame_args)
        frames[name] = frame
        d = batch.add_design(frame, spec)
        for y, x in PAIRS:
            keys[(name, y, x, None)] = batch.svyvar(d, y, x)
            for label in ("a", "b", "c"):
                keys[(name, y, x, label)] = batch.svyvar(d, y, x, "g", label)
    batch.run()
    return batch, keys, frames


def _ours(internal, frame, spec, kind, by=None):
    out = internal.taylor_assoc(frame, [p[0] for p in PAIRS], [p[1] for p in PAIRS], kind, by_col=by,
                                **spec.module_kwargs())
    rows = {}
    for r in out.iter_rows(named=True):
        rows[(r["y"], r["x"], r.get("g"))] = r
    return rows


@pytest.mark.parametrize("name,frame_args,spec", CASES, ids=[c[0] for c in CASES])
def test_against_svyvar(internal, r_results, name, frame_args, spec):
    batch, keys, frames = r_results
    frame = frames[name]
    failures = []
    for by in (None, "g"):
        cov = _ours(internal, frame, spec, "cov", by)
        corr = _ours(internal, frame, spec, "corr", by)
        for (y, x, label), row in cov.items():
            key = keys[(name, y, x, label)]
            want = dict(est=batch.numbers(f"{key}.est")[0], var=batch.numbers(f"{key}.var")[0],
                        df=batch.numbers(f"{key}.df")[0])
            got = dict(est=row["est"], var=row["var"], df=float(row["df"]))
            want["corr"] = batch.numbers(f"{key}.corr")[0]
            got["corr"] = corr[(y, x, label)]["est"]
            for k in want:
                if not rel_close(got[k], want[k], RTOL):
                    failures.append(f"{y},{x},{label} {k}: ours {got[k]!r} R {want[k]!r} "
                                    f"(rel {rel_diff(got[k], want[k]):.2e})")
    assert not failures, "\n".join(failures)
