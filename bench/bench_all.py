"""Every function of the module at 1 million rows, against R or a NumPy/Polars baseline (a
benchmark, not a test).

One frame of 1,000,000 rows (50 strata x 20 PSUs with an FPC, 80 delete-a-group jackknife
replicate weight columns, String categories and by-columns of 10, 100 and 1,000 levels in random
order) and the arrays the weight adjustments, the replicate-weight builders and the selections
take, built from it. For each of the 43 functions:
1. our call, the median of --runs calls after one warm-up (a call whose warm-up takes over 5 s is
   timed by that one call);
2. R's nearest counterpart on the same data (survey, sampling), the design or replicate design
   built beforehand and only the call timed, inside R, one run (brr_hadamard_size: the mean of
   100), R on one thread; where the two compute the same estimator, whether the results agree
   to 1e-8 (a mismatch is reported in the table, nothing fails);
3. where there is one, a near-limit baseline doing the same passes in NumPy or Polars (or the
   module's own cheaper call), timed in turns with ours;
4. for every function that takes a by-column, the grouped call by 10 and by 100 levels (and by
   1,000 for fit_glm_rs, ttest_rs and ranktest_rs) against the whole-sample call, timed in turns.

Two tables are printed at the end, and everything is written as JSON (bench/out/all.json by
default). NumPy's BLAS threads spin while they wait: on a machine that other work keeps busy, the
BLAS baselines (X.T @ W, W.T @ y, the IRLS pass) can take a hundred times their time unless
OPENBLAS_NUM_THREADS=1 is set.

    .venv/bin/python bench/bench_all.py [--quick] [--no-r] [--only REGEX] [--runs 5] [--json PATH]
"""

from __future__ import annotations

import math
import os
import re
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np
import polars as pl

from _common import DESIGN, design_columns, max_diff_to_largest, max_rel_diff, options, run_r_cases, timed_in_turns, \
    write_report
from bench_weighting import rake_passes
from qel_rs import _internal as m

PROBS = [0.25, 0.5, 0.75]
N_REPS = 80
VALUES = [f"v{i}" for i in range(10)]
PREDICTORS = [f"x{i}" for i in range(1, 6)]
GLM = dict(family="poisson", link="log", stratum_name="strata", psu_name="psu", fpc_name="fpc")
N_AUX = 10
LEVELS = (5, 4, 10)  # raking margins
N_SELECT = 1000
BRR_STRATA = 79  # two PSUs each: a Hadamard order of 80, 80 replicates
TOL = 1e-8
LONG_S = 5.0  # a call slower than this is timed once (the grouped tests and fits by 1,000 levels)
R_PROBS = "c(" + ", ".join(map(repr, PROBS)) + ")"


def r_vec(values) -> str:
    return "c(" + ", ".join(repr(float(v)) for v in values) + ")"


def r_sum(names) -> str:
    return " + ".join(names)


def r_names(names) -> str:
    return "c(" + ", ".join(f'"{v}"' for v in names) + ")"


# ---- data ---------------------------------------------------------------------------------------


class Data:
    """The frame, the arrays the array functions take, and what R reads (`vectors`: one value
    per row; `levels`: the sorted levels of the String columns, whose codes are in `vectors`)."""

    def __init__(self, n: int, seed: int = 1):
        rng, cols, psu_effect = design_columns(n, seed)
        self.n = n
        w = rng.uniform(1.0, 100.0, n)
        y = 50.0 + psu_effect + rng.normal(0.0, 10.0, n)
        cols |= {"w": w, "y": y, "x": rng.uniform(1.0, 5.0, n) + y / 40.0, "one": np.ones(n)}
        for name in VALUES:
            cols[name] = 50.0 + psu_effect + rng.normal(0.0, 10.0, n)
        for name in PREDICTORS:
            cols[name] = rng.normal(size=n)
        lin = 0.2 * cols["x1"] - 0.1 * cols["x2"] + 0.05 * cols["x3"]
        cols["yp"] = rng.poisson(np.exp(1.0 + lin)).astype(float)
        self.vectors = dict(cols)
        self.levels: dict[str, list[str]] = {}
        r = rng.integers(0, 4, n)
        c = (r + rng.integers(0, 3, n)) % 3  # dependent on r
        strings = {  # the levels in sorted order, and the codes
            "cat": (["alpha", "beta", "delta", "eps", "gamma"], rng.integers(0, 5, n)),
            "r": (["r0", "r1", "r2", "r3"], r),
            "c": (["c0", "c1", "c2"], c),
            "cell": ([f"r{i}__by__c{j}" for i in range(4) for j in range(3)], 3 * r + c),
            "g2": (["a", "b"], rng.integers(0, 2, n)),
            "by10": ([f"group{i}" for i in range(10)], rng.integers(0, 10, n)),
            "by100": ([f"g{i:03d}" for i in range(100)], rng.integers(0, 100, n)),
            "by1000": ([f"g{i:04d}" for i in range(1000)], rng.integers(0, 1000, n)),
        }
        for name, (levels, codes) in strings.items():
            self.levels[name] = levels
            self.vectors[name] = codes.astype(np.int32)
            cols[name] = pl.Series(name, np.array(levels)[codes], dtype=pl.String)

        # delete-a-group jackknife: the 1,000 PSUs in 80 groups, one group left out per replicate
        self.grp = ((cols["strata"].astype(np.int64) * 20 + cols["psu"] - 1) % N_REPS).astype(np.int64)
        self.vectors["grp"] = self.grp
        self.W80, _, self.coefs = m.create_jk_wgts(w, self.grp)
        self.reps = [f"rep{i}" for i in range(N_REPS)]
        self.frame = pl.DataFrame(cols).with_columns(
            [pl.Series(name, self.W80[:, i]) for i, name in enumerate(self.reps)])
        self.w, self.y = w, y

        # the weight adjustments: 10 auxiliaries, the full-sample weights beside the replicates
        self.X = np.column_stack([np.ones(n)] + [rng.uniform(0.0, 10.0, n) for _ in range(N_AUX - 1)])
        self.totals = (self.X * w[:, None]).sum(0) * rng.uniform(0.97, 1.03, N_AUX)
        self.W1 = np.ascontiguousarray(w[:, None])
        self.W81 = np.empty((n, N_REPS + 1), order="F")
        self.W81[:, 0] = w
        self.W81[:, 1:] = self.W80
        n_pop = float(w.sum()) * 1.05
        self.margins = [rng.integers(0, k, n).astype(np.int64) for k in LEVELS]
        self.targets = [rng.dirichlet(np.full(k, 5.0)) * n_pop for k in LEVELS]
        self.st = rng.integers(0, 10, n).astype(np.int64)
        self.st_controls = rng.dirichlet(np.full(10, 5.0)) * n_pop
        self.strata = cols["strata"].astype(np.int64)
        self.strata_controls = np.bincount(self.strata, weights=w) * rng.uniform(0.9, 1.1, 50)
        self.dom = rng.integers(0, 5, n).astype(np.int64)
        self.X3 = np.ascontiguousarray(self.X[:, :3])
        self.dom_controls = {d: list((self.X3[self.dom == d] * w[self.dom == d, None]).sum(0) * (1.0 + 0.02 * (d - 2)))
                             for d in range(5)}
        self.nr_class = rng.integers(0, 20, n).astype(np.int64)
        self.nr_status = rng.choice(4, size=n, p=[0.6, 0.2, 0.1, 0.1]).astype(np.int64)
        self.cap = float(1.8 * w.mean())
        self.vectors |= {f"m{i + 1}": v for i, v in enumerate(self.margins)}
        self.vectors |= {"st": self.st, "dom": self.dom}

        # two PSUs in each of 79 strata for balanced repeated replication
        half = np.arange(n, dtype=np.int64) * (2 * BRR_STRATA) // n
        self.s79, self.p2 = half // 2, half % 2
        self.vectors |= {"s79": self.s79, "p2": self.p2}

        # the quantile rule on the sorted values and their normalised cumulative weights
        order = np.argsort(y, kind="stable")
        self.y_sorted = y[order]
        self.cdf = np.cumsum(w[order]) / w.sum()
        self.ids = np.arange(n, dtype=np.int64)

    def write(self, folder: Path, names: list[str], matrices: dict[str, np.ndarray]) -> None:
        """One binary file per vector (float64 or int32) and per matrix (column by column), and
        the levels of String columns one a line."""
        for name in names:
            v = self.vectors[name]
            (v.astype("<f8") if v.dtype.kind == "f" else v.astype("<i4")).tofile(folder / f"{name}.bin")
            if name in self.levels:
                (folder / f"{name}.lv").write_text("\n".join(self.levels[name]) + "\n")
        for name, mat in matrices.items():
            np.asfortranarray(mat).T.astype("<f8").tofile(folder / f"{name}.bin")


# ---- the cases ----------------------------------------------------------------------------------


@dataclass
class Case:
    name: str
    family: str  # the R script it belongs to
    ours: Callable[[], object]
    r_label: str = "-"
    r_call: str | None = None  # the R expression timed; its value is `v`
    r_values: str | None = None  # an R function of v giving the numbers to compare
    r_prep: str = ""  # R run before the timed call, untimed
    r_reps: int = 1  # R calls averaged (for calls far below R's timer resolution)
    values: Callable[[object], list[float]] | None = None  # our numbers, in the order R gives them
    norm_from: int | None = None  # from this index on, differences relative to the largest value
    note: str = ""  # why there is no agreement check
    base_label: str = "-"
    base: Callable[[], object] | None = None
    by: Callable[[str], object] | None = None
    levels: tuple[str, ...] = ("by10", "by100")


def frame_of(res):
    return res[0] if isinstance(res, tuple) else res


def columns(*names):
    """The listed columns of a result frame, one after the other."""
    return lambda res: [v for name in names for v in frame_of(res)[name].to_list()]


def difference(ours: list[float], r: list[float], norm_from: int | None) -> float:
    if len(ours) != len(r):
        return math.inf
    if norm_from is None:
        return max_rel_diff(ours, r)
    head = max_rel_diff(ours[:norm_from], r[:norm_from]) if norm_from else 0.0
    return max(head, max_diff_to_largest(ours[norm_from:], r[norm_from:]))


def weights_at(data: Data, cols=(0,)) -> Callable:
    """A weight matrix at the first, middle and last rows of some columns, then the sum of its
    first column."""
    idx = [0, data.n // 2 - 1, data.n - 1]
    return lambda res: [res[i, c] for c in cols for i in idx] + [float(res[:, 0].sum())]


R_WEIGHTS_AT = "function(v) { ww <- weights(v); c(ww[IDX], sum(ww)) }"


def replicate_variance(matrix, y, coefs) -> float:
    totals = y @ matrix
    return float(np.sum(np.asarray(coefs) * (totals - totals.mean()) ** 2))


def fill(n: int, reps: int, w: np.ndarray) -> Callable:
    """Writing an n x reps result: a fresh array filled column by column with the weights."""
    def run():
        out = np.empty((reps, n))
        out[:] = w
        return out
    return run


def irls_pass(X: np.ndarray, y: np.ndarray, w: np.ndarray) -> Callable:
    """One Poisson IRLS iteration: linear predictor, mean, working response and weights, X'WX,
    X'Wz and the solve."""
    b = np.zeros(X.shape[1])
    b[0] = math.log(float(np.average(y, weights=w)))

    def run():
        eta = X @ b
        mu = np.exp(eta)
        wz = w * mu
        z = eta + (y - mu) / mu
        return np.linalg.solve(X.T @ (wz[:, None] * X), X.T @ (wz * z))
    return run


def group_rescale(codes: np.ndarray, w: np.ndarray, control: np.ndarray) -> Callable:
    return lambda: w * (control / np.bincount(codes, weights=w))[codes]


def nonresponse_numpy(cls: np.ndarray, status: np.ndarray, w: np.ndarray) -> Callable:
    """The sums by class and status, the two factors of each class, and the new weights."""
    def run():
        s = np.bincount(cls * 4 + status, weights=w, minlength=80).reshape(20, 4)
        known = (s[:, 2] + s[:, 0]) + s[:, 1]
        u = np.where(known > 1e-10, (known + s[:, 3]) / known, 1.0)
        resp = np.where(s[:, 0] > 1e-10, (s[:, 0] + s[:, 1]) / s[:, 0] * u, u)
        factor = np.stack([resp, np.zeros(20), u, np.zeros(20)], axis=1)
        return w * factor[cls, status]
    return run


def design_cases(d: Data) -> list[Case]:
    f, D = d.frame, DESIGN
    y_np = d.y
    polars_psu = ("Polars PSU sums", lambda: f.group_by(["strata", "psu"]).agg(
        (pl.col("w") * pl.col("y")).sum().alias("wy"), pl.col("w").sum()))
    est_var = columns("est", "var")
    cases = [
        Case("taylor_mean", "design", lambda: m.taylor_mean(f, "y", "w", **D), "svymean", "svymean(~y, des)",
             "function(v) c(coef(v), vcov(v))", values=est_var, base_label=polars_psu[0], base=polars_psu[1],
             by=lambda b: m.taylor_mean(f, "y", "w", by_col=b, **D)),
        Case("taylor_mean_multi", "design", lambda: m.taylor_mean_multi(f, VALUES, "w", **D), "svymean 10 vars",
             f"svymean(~{r_sum(VALUES)}, des)", "function(v) c(coef(v), diag(vcov(v)))", values=est_var),
        Case("taylor_total", "design", lambda: m.taylor_total(f, "y", "w", **D), "svytotal", "svytotal(~y, des)",
             "function(v) c(coef(v), vcov(v))", values=est_var,
             by=lambda b: m.taylor_total(f, "y", "w", by_col=b, **D)),
        Case("taylor_total_multi", "design", lambda: m.taylor_total_multi(f, VALUES, "w", **D), "svytotal 10 vars",
             f"svytotal(~{r_sum(VALUES)}, des)", "function(v) c(coef(v), diag(vcov(v)))", values=est_var),
        Case("taylor_ratio", "design", lambda: m.taylor_ratio(f, "y", "x", "w", **D), "svyratio",
             "svyratio(~y, ~x, des)", "function(v) c(coef(v), v$var)", values=est_var,
             by=lambda b: m.taylor_ratio(f, "y", "x", "w", by_col=b, **D)),
        Case("taylor_ratio_multi", "design", lambda: m.taylor_ratio_multi(f, VALUES, ["x"] * 10, "w", **D),
             "svyratio 10 vars", f"svyratio(~{r_sum(VALUES)}, ~x, des)", "function(v) c(v$ratio, v$var)",
             values=est_var),
        Case("taylor_assoc", "design", lambda: m.taylor_assoc(f, ["y"], ["x"], "cov", "w", **D), "svyvar",
             "svyvar(~y + x, des)", 'function(v) c(as.matrix(v)[1, 2], attr(v, "var")[2, 2])', values=est_var,
             by=lambda b: m.taylor_assoc(f, ["y"], ["x"], "cov", "w", by_col=b, **D)),
        Case("taylor_prop", "design", lambda: m.taylor_prop(f, "cat", "w", **D), "svymean factor",
             "svymean(~cat, des)", "function(v) c(coef(v), diag(vcov(v)))", values=est_var,
             by=lambda b: m.taylor_prop(f, "cat", "w", by_col=b, **D)),
        Case("taylor_prop_multi", "design", lambda: m.taylor_prop_multi(f, ["cat", "r", "c"], "w", **D),
             "svymean 3 factors", "svymean(~cat + r + c, des)", "function(v) c(coef(v), diag(vcov(v)))",
             values=est_var),
        Case("taylor_median", "design", lambda: m.taylor_median(f, "y", "w", **D), "svyquantile",
             'svyquantile(~y, des, 0.5, qrule = "math")', "function(v) coef(v)", values=columns("est"),
             by=lambda b: m.taylor_median(f, "y", "w", by_col=b, **D)),
        Case("taylor_median_multi", "design", lambda: m.taylor_median_multi(f, VALUES, "w", **D),
             "svyquantile 10 vars", f'svyquantile(~{r_sum(VALUES)}, des, 0.5, qrule = "math")',
             "function(v) coef(v)", values=columns("est")),
        # the variance reported is that of the estimated distribution function at the quantile
        Case("taylor_quantile", "design", lambda: m.taylor_quantile(f, "y", "w", PROBS, **D), "svyquantile 3 p",
             f'svyquantile(~y, des, {R_PROBS}, qrule = "math")',
             "function(v) c(coef(v), sapply(coef(v), function(q) vcov(svymean(~I(as.numeric(y <= q)), des))))",
             values=columns("est", "var"), base_label="np.sort(y)", base=lambda: np.sort(y_np),
             by=lambda b: m.taylor_quantile(f, "y", "w", PROBS, by_col=b, **D)),
        Case("taylor_quantile_multi", "design", lambda: m.taylor_quantile_multi(f, VALUES, "w", PROBS, **D),
             "svyquantile 10 vars 3 p", f'svyquantile(~{r_sum(VALUES)}, des, {R_PROBS}, qrule = "math")',
             "function(v) coef(v)", values=columns("est")),
        Case("weighted_quantile_at", "design", lambda: m.weighted_quantile_at(d.y_sorted, d.cdf, PROBS),
             "qrule_math x3", f"sapply({R_PROBS}, function(p) survey:::qrule_math(ys, ws, p))", "function(v) v",
             r_prep="o <- order(d$y); ys <- d$y[o]; ws <- d$w[o]", values=list,
             base_label="np.searchsorted", base=lambda: d.y_sorted[np.searchsorted(d.cdf, PROBS)]),
        Case("design_vcov_rs", "design", lambda: m.design_vcov_rs(f, VALUES, "strata", "psu", "fpc"),
             "vcov(svytotal) 10 vars", f"vcov(svytotal(~{r_sum(VALUES)}, des1))", "function(v) as.vector(v)",
             r_prep="des1 <- svydesign(ids = ~psu, strata = ~strata, weights = ~one, nest = TRUE, fpc = ~f1, data = d)",
             values=list, norm_from=0, base_label="taylor_mean_multi 10",
             base=lambda: m.taylor_mean_multi(f, VALUES, "w", **D)),
        Case("fit_glm_rs", "design", lambda: m.fit_glm_rs("yp", ["one"] + PREDICTORS, "w", data=f, **GLM),
             "svyglm quasipoisson", f"svyglm(yp ~ {r_sum(PREDICTORS)}, des, family = quasipoisson())",
             "function(v) c(coef(v), as.vector(vcov(v)))",
             values=lambda res: res[0][1] + res[0][2], norm_from=6,
             base_label="NumPy one IRLS pass",
             base=irls_pass(f.select(["one"] + PREDICTORS).to_numpy(), f["yp"].to_numpy(), d.w),
             by=lambda b: m.fit_glm_rs("yp", ["one"] + PREDICTORS, "w", data=f, by_col=b, **GLM),
             levels=("by10", "by100", "by1000")),
        Case("tabulate_rs", "design", lambda: m.tabulate_rs(f, "r", "w", colvar_col="c", **D), "svychisq F",
             'svychisq(~r + c, des, statistic = "F")', "function(v) c(v$statistic, v$parameter)",
             values=lambda res: [res[1]["value"][1], res[1]["df"][1], res[1]["df2"][1]],
             base_label="taylor_prop 12 cells", base=lambda: m.taylor_prop(f, "cell", "w", **D)),
        Case("ttest_rs", "design", lambda: m.ttest_rs(f, "y", "w", group_col="g2", **D), "svyttest",
             "svyttest(y ~ g2, des)", "function(v) c(v$statistic, v$estimate)", values=columns("t", "diff"),
             base_label="taylor_mean by g2", base=lambda: m.taylor_mean(f, "y", "w", by_col="g2", **D),
             by=lambda b: m.ttest_rs(f, "y", "w", group_col="g2", by_col=b, **D), levels=("by10", "by100", "by1000")),
        Case("ranktest_rs", "design", lambda: m.ranktest_rs(f, "y", "g2", "w", score_method="wilcoxon", **D),
             "svyranktest wilcoxon", 'svyranktest(y ~ g2, des, test = "wilcoxon")',
             "function(v) c(v$statistic, v$estimate)", values=columns("t", "delta"),
             base_label="np.sort(y)", base=lambda: np.sort(y_np),
             by=lambda b: m.ranktest_rs(f, "y", "g2", "w", score_method="wilcoxon", by_col=b, **D),
             levels=("by10", "by100", "by1000")),
    ]
    return cases


def replicate_cases(d: Data) -> list[Case]:
    f, reps, coefs = d.frame, d.reps, d.coefs
    W_T = np.ascontiguousarray(d.W80.T)
    est_var = columns("est", "var")
    est_se = columns("est", "se")
    quantile = 'svyquantile(~y, rdes, {}, interval.type = "quantile", qrule = "math")'

    def rep(fn, *args, **kw):
        return lambda: getattr(m, fn)(f, *args, "w", reps, coefs, **kw)

    def rep_by(fn, *args, **kw):
        return lambda b: getattr(m, fn)(f, *args, "w", reps, coefs, by_col=b, **kw)

    return [
        Case("replicate_mean", "replicate", rep("replicate_mean", "y"), "svymean JK1", "svymean(~y, rdes)",
             "function(v) c(coef(v), vcov(v))", values=est_var, base_label="W.T @ y", base=lambda: W_T @ d.y,
             by=rep_by("replicate_mean", "y")),
        Case("replicate_total", "replicate", rep("replicate_total", "y"), "svytotal JK1", "svytotal(~y, rdes)",
             "function(v) c(coef(v), vcov(v))", values=est_var, by=rep_by("replicate_total", "y")),
        Case("replicate_ratio", "replicate", rep("replicate_ratio", "y", "x"), "svyratio JK1",
             "svyratio(~y, ~x, rdes)", "function(v) c(coef(v), vcov(v))", values=est_var,
             by=rep_by("replicate_ratio", "y", "x")),
        Case("replicate_assoc", "replicate", lambda: m.replicate_assoc(f, ["y"], ["x"], "cov", "w", reps, coefs),
             "svyvar JK1", "svyvar(~y + x, rdes)", 'function(v) c(as.matrix(v)[1, 2], attr(v, "var")[2, 2])',
             values=est_var, by=lambda b: m.replicate_assoc(f, ["y"], ["x"], "cov", "w", reps, coefs, by_col=b)),
        Case("replicate_prop", "replicate", rep("replicate_prop", "cat"), "svymean factor JK1", "svymean(~cat, rdes)",
             "function(v) c(coef(v), diag(vcov(v)))", values=est_var, by=rep_by("replicate_prop", "cat")),
        Case("replicate_median", "replicate", rep("replicate_median", "y"), "svyquantile JK1", quantile.format("0.5"),
             "function(v) c(coef(v), SE(v))", values=est_se, base_label="taylor_quantile p=0.5",
             base=lambda: m.taylor_quantile(f, "y", "w", [0.5], **DESIGN), by=rep_by("replicate_median", "y")),
        Case("replicate_quantile", "replicate", lambda: m.replicate_quantile(f, "y", "w", reps, coefs, PROBS),
             "svyquantile JK1 3 p", quantile.format(R_PROBS), "function(v) c(coef(v), SE(v))", values=est_se,
             base_label="taylor_quantile 3 p", base=lambda: m.taylor_quantile(f, "y", "w", PROBS, **DESIGN),
             by=lambda b: m.replicate_quantile(f, "y", "w", reps, coefs, PROBS, by_col=b)),
    ]


def weighting_cases(d: Data) -> list[Case]:
    passes = rake_passes(d.W1, d.margins, d.targets)
    margin_frames = ", ".join(f"data.frame(m{i + 1} = 0:{len(t) - 1}, Freq = {r_vec(t)})"
                              for i, t in enumerate(d.targets))
    # R calibrates on the auxiliaries times the indicator of each domain
    cells = [(k, j) for k in range(5) for j in range(3)]
    dom_names = [f"xd{k}_{j}" for k, j in cells]
    dom_prep = "; ".join(f"dd$xd{k}_{j} <- X[, {j + 1}] * (dd$dom == {k})" for k, j in cells)
    dom_prep += "; des1 <- svydesign(ids = ~1, weights = W[, 1], data = dd)"
    dom_pop = f"setNames({r_vec([d.dom_controls[k][j] for k, j in cells])}, {r_names(dom_names)})"
    aux = r_sum(f"x{j}" for j in range(N_AUX))
    XT = np.ascontiguousarray(d.X.T)
    return [
        Case("calibrate", "weighting", lambda: m.calibrate(d.W1, d.X, d.totals), "calibrate linear",
             f'calibrate(des1, ~0 + {aux}, population = pop, calfun = "linear")', R_WEIGHTS_AT,
             values=weights_at(d)),
        Case("calibrate_parallel", "weighting", lambda: m.calibrate_parallel(d.W81, d.X, d.totals),
             "calibrate rep design",
             f'calibrate(rdes, ~0 + {aux}, population = pop, calfun = "linear", compress = FALSE)',
             'function(v) c(weights(v, "sampling")[IDX], weights(v, "analysis")[IDX, c(1, 80)], '
             'sum(weights(v, "sampling")))', values=weights_at(d, (0, 1, 80)),
             base_label="X.T @ W", base=lambda: XT @ d.W81),
        Case("calibrate_by_domain", "weighting", lambda: m.calibrate_by_domain(d.W1, d.X3, d.dom, d.dom_controls),
             "calibrate x domain", f'calibrate(des1, ~0 + {r_sum(dom_names)}, population = {dom_pop}, '
             'calfun = "linear")', R_WEIGHTS_AT,
             r_prep=dom_prep, values=weights_at(d)),
        Case("rake", "weighting", lambda: m.rake(d.W1, d.margins, d.targets), f"rake {passes} passes",
             f"rake(des1, list(~m1, ~m2, ~m3), list({margin_frames}), control = list(maxit = {passes}, epsilon = 0))",
             R_WEIGHTS_AT, values=weights_at(d)),
        Case("poststratify", "weighting", lambda: m.poststratify(d.W1, d.st, d.st_controls), "postStratify",
             f"postStratify(des1, ~st, data.frame(st = 0:9, Freq = {r_vec(d.st_controls)}))", R_WEIGHTS_AT,
             values=weights_at(d), base_label="np.bincount + rescale",
             base=group_rescale(d.st, d.w, d.st_controls)),
        Case("normalize", "weighting", lambda: m.normalize(d.W1, d.strata, d.strata_controls), "postStratify 50",
             f"postStratify(des1, ~strata, data.frame(strata = 0:49, Freq = {r_vec(d.strata_controls)}))",
             R_WEIGHTS_AT, values=weights_at(d), base_label="np.bincount + rescale",
             base=group_rescale(d.strata, d.w, d.strata_controls)),
        Case("adjust_nr", "weighting", lambda: m.adjust_nr(d.W1, d.nr_class, d.nr_status),
             base_label="np.bincount + factors", base=nonresponse_numpy(d.nr_class, d.nr_status, d.w)),
        # R spreads the excess equally over the untrimmed weights, ours in proportion to them
        Case("trim_weights", "weighting", lambda: m.trim_weights(d.w, upper=d.cap), "trimWeights strict",
             "trimWeights(des1, upper = CAP, strict = TRUE)", note="other rule"),
        Case("trim_weights_matrix", "weighting", lambda: m.trim_weights_matrix(d.W81, upper=d.cap),
             "trimWeights rep design", "trimWeights(rdes, upper = CAP, strict = TRUE)", note="other rule",
             base_label="np.minimum + W.sum(0)", base=lambda: (np.minimum(d.W81, d.cap), d.W81.sum(axis=0))),
    ]


def builder_cases(d: Data) -> list[Case]:
    n, w = d.n, d.w
    psu, strata = d.vectors["psu"].astype(np.int64), d.strata
    return [
        Case("create_jk_wgts", "builders", lambda: m.create_jk_wgts(w, d.grp), "as.svrepdesign JK1",
             'as.svrepdesign(des_jk, type = "JK1", compress = FALSE)', "function(v) vcov(svytotal(~y, v))",
             values=lambda res: [replicate_variance(res[0], d.y, res[2])],
             base_label="np.empty + fill", base=fill(n, N_REPS, w)),
        Case("create_brr_wgts", "builders", lambda: m.create_brr_wgts(w, d.s79, d.p2), "as.svrepdesign BRR",
             'as.svrepdesign(des_brr, type = "BRR", compress = FALSE)', "function(v) vcov(svytotal(~y, v))",
             values=lambda res: [replicate_variance(res[0], d.y, [1.0 / N_REPS] * N_REPS)],
             base_label="np.empty + fill", base=fill(n, N_REPS, w)),
        Case("create_sdr_wgts", "builders", lambda: m.create_sdr_wgts(w, N_REPS),
             base_label="np.empty + fill", base=fill(n, N_REPS, w)),
        Case("create_bootstrap_wgts", "builders",
             lambda: m.create_bootstrap_wgts(w, psu, N_REPS, stratum=strata, seed=11),
             "as.svrepdesign bootstrap", f'as.svrepdesign(des_boot, type = "bootstrap", replicates = {N_REPS}, '
             'compress = FALSE)', note="random", base_label="np.empty + fill", base=fill(n, N_REPS, w)),
        Case("create_poisson_bootstrap_wgts", "builders", lambda: m.create_poisson_bootstrap_wgts(w, N_REPS, seed=11),
             base_label="np.empty + fill", base=fill(n, N_REPS, w)),
        Case("brr_hadamard_size", "builders", lambda: m.brr_hadamard_size(BRR_STRATA), "nrow(hadamard)",
             f"nrow(hadamard({BRR_STRATA}))", "function(v) v", r_reps=100, values=lambda res: [res]),
    ]


def selection_cases(d: Data) -> list[Case]:
    rng = np.random.default_rng(5)
    ours_pps = lambda: m.select_pps_rs(d.ids, d.w, n_scalar=N_SELECT, method="sys", seed=7)  # noqa: E731
    ids = ours_pps()[0]
    return [
        Case("select_srs_rs", "selection", lambda: m.select_srs_rs(d.ids, n_scalar=N_SELECT, seed=7), "srswor",
             f"srswor({N_SELECT}, N)", note="random", base_label="rng.choice",
             base=lambda: rng.choice(d.n, N_SELECT, replace=False)),
        Case("select_pps_rs", "selection", ours_pps, "UPsystematic",
             f"UPsystematic(inclusionprobabilities(mos, {N_SELECT}))",
             # the inclusion probabilities of the units we drew
             f"function(v) inclusionprobabilities(mos, {N_SELECT})[c({', '.join(str(i + 1) for i in ids)})]",
             values=lambda res: res[2], base_label="np.cumsum", base=lambda: np.cumsum(d.w)),
    ]


# ---- R ------------------------------------------------------------------------------------------

R_PRELUDE = r"""
suppressPackageStartupMessages(library(survey))
N <- NROWS; IDX <- c(1, N %/% 2, N)
rd <- function(nm, k = 1) {
  v <- readBin(paste0(nm, ".bin"), "double", n = N * k)
  if (k > 1) matrix(v, nrow = N) else v
}
ri <- function(nm) readBin(paste0(nm, ".bin"), "integer", n = N)
rs <- function(nm) { lv <- readLines(paste0(nm, ".lv")); factor(lv[ri(nm) + 1L], levels = lv) }
"""

FAMILIES = {
    # (the vectors in the data frame d, the matrices read, the R that builds the designs)
    "design": (["strata", "psu", "fpc", "w", "y", "x", "one", *VALUES, *PREDICTORS, "yp", "cat", "r", "c", "g2"], (),
               "d$f1 <- 1 - d$fpc\n"
               "des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, fpc = ~f1, data = d)"),
    "replicate": (["w", "y", "x", "cat"], ("rep",),
                  "rdes <- svrepdesign(data = d, weights = ~w, repweights = rd(\"rep\", NREPS), type = \"JK1\", "
                  "combined.weights = TRUE, mse = FALSE)"),
    "weighting": (["m1", "m2", "m3", "st", "strata", "dom"], ("X", "W"),
                  "X <- rd(\"X\", NAUX); W <- rd(\"W\", NREPS + 1)\n"
                  "dd <- data.frame(X, d); colnames(dd)[1:NAUX] <- paste0(\"x\", 0:(NAUX - 1))\n"
                  "pop <- setNames(TOTALS, paste0(\"x\", 0:(NAUX - 1)))\n"
                  "des1 <- svydesign(ids = ~1, weights = W[, 1], data = dd)\n"
                  "rdes <- svrepdesign(data = dd, weights = W[, 1], repweights = W[, -1], type = \"other\", scale = 1, "
                  "rscales = rep(1, NREPS), combined.weights = TRUE)"),
    "builders": (["w", "y", "grp", "s79", "p2", "strata", "psu"], (),
                 "des_jk <- svydesign(ids = ~grp, weights = ~w, data = d)\n"
                 "des_brr <- svydesign(ids = ~p2, strata = ~s79, weights = ~w, nest = TRUE, data = d)\n"
                 "des_boot <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, data = d)"),
    "selection": (["w"], (), "suppressPackageStartupMessages(library(sampling)); mos <- d$w"),
}


def r_family(family: str, cases: list[Case], d: Data) -> dict:
    """Run the R cases of one family in one Rscript: {name: {"time": s, "values": [...]} or
    {"error": text}}, empty without Rscript."""
    names, matrices, setup = FAMILIES[family]
    mats = {"rep": d.W80, "X": d.X, "W": d.W81}
    reader = ", ".join(f"{v} = {'rs' if v in d.levels else 'rd' if d.vectors[v].dtype.kind == 'f' else 'ri'}(\"{v}\")"
                       for v in names)
    lines = [R_PRELUDE, f"d <- data.frame({reader})", setup]
    for c in cases:
        if c.r_prep:
            lines.append(c.r_prep)
        values = f", values = {c.r_values}" if c.r_values else ""
        lines.append(f'.case("{c.name}", {c.r_call}{values}, reps = {c.r_reps}L)')
    script = "\n".join(lines)
    for key, value in dict(NROWS=d.n, NREPS=N_REPS, NAUX=N_AUX, TOTALS=r_vec(d.totals), CAP=repr(d.cap)).items():
        script = script.replace(key, str(value))
    try:
        got = run_r_cases(script, lambda folder: d.write(folder, names, {k: mats[k] for k in matrices}))
    except RuntimeError as e:
        return {c.name: {"error": str(e)[-300:]} for c in cases}
    return got or {}


# ---- report -------------------------------------------------------------------------------------


def ms(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    return f"{seconds * 1e3:.3f}" if seconds < 0.01 else f"{seconds * 1e3:.1f}"


def ratio(x: float | None) -> str:
    if x is None:
        return "-"
    if math.isinf(x):
        return "inf"
    return f"{x:.0f}x" if x >= 100 else f"{x:.1f}x" if x >= 1 else f"{x:.2f}x"


def print_tables(rows: dict, by_rows: dict, n: int) -> None:
    print(f"\n{n:,} rows; ours and baselines: medians in turns; R: one call, timed inside R, one thread")
    head = (f"{'function':<30}{'ours ms':>10}  {'R counterpart':<24}{'R ms':>10}{'R/ours':>8}  "
            f"{'baseline':<22}{'base ms':>9}{'ours/base':>10}  agrees with R (1e-8)")
    print(head + "\n" + "-" * len(head))
    for name, r in rows.items():
        print(f"{name:<30}{ms(r['ours_s']):>10}  {r['r_label']:<24}{ms(r.get('r_s')):>10}"
              f"{ratio(r.get('r_over_ours')):>8}  "
              f"{r['base_label']:<22}{ms(r.get('base_s')):>9}{ratio(r.get('ours_over_base')):>10}  {r['agrees']}")
    if not by_rows:
        return
    print(f"\ngrouped call against the whole-sample call, {n:,} rows (String by-column, random order)")
    head = f"{'function':<24}{'whole ms':>10}" + "".join(f"{f'by {k:,} ms':>14}{'ratio':>8}" for k in (10, 100, 1000))
    print(head + "\n" + "-" * len(head))
    for name, r in by_rows.items():
        cells = "".join(f"{ms(r.get(f'by{k}_s')):>14}{ratio(r.get(f'by{k}_over_whole')):>8}" for k in (10, 100, 1000))
        print(f"{name:<24}{ms(r['whole_s']):>10}{cells}")


def agreement(case: Case, ours: list[float] | None, r: dict | None) -> tuple[str, float | None]:
    if r is None:
        return "- (no R result)", None
    if "error" in r:
        return f"R error: {r['error'][:60]}", None
    if ours is None or "values" not in r:
        return f"- ({case.note})" if case.note else "-", None
    diff = difference(ours, r["values"], case.norm_from)
    return (f"yes ({diff:.0e})" if diff <= TOL else f"MISMATCH ({diff:.1e})"), diff


def main() -> None:
    ap = options(__doc__, runs=5, json_name="all.json")
    ap.add_argument("--only", default="", help="run the functions whose name matches this regular expression")
    opts = ap.parse_args()
    started = time.perf_counter()
    n = 1_000_000 // (10 if opts.quick else 1)
    pattern = re.compile(opts.only)

    d = Data(n)
    print(f"data built: {n:,} rows, {d.frame.width} columns ({time.perf_counter() - started:.0f} s)")
    cases = [c for build in (design_cases, replicate_cases, weighting_cases, builder_cases, selection_cases)
             for c in build(d) if pattern.search(c.name)]

    rows: dict = {}
    values: dict = {}
    for c in cases:
        if c.values is not None:  # only the numbers compared are kept, not the results
            values[c.name] = [float(v) for v in c.values(c.ours())]
        calls = {"ours": c.ours} | ({"base": c.base} if c.base else {})
        t = timed_in_turns(calls, opts.runs, once_over=LONG_S)
        rows[c.name] = {"ours_s": t["ours"], "r_label": c.r_label, "base_label": c.base_label}
        if c.base:
            rows[c.name] |= {"base_s": t["base"], "ours_over_base": t["ours"] / t["base"]}
        print(f"{c.name:<30} {ms(t['ours']):>9} ms" + (f"   {c.base_label} {ms(t['base'])} ms" if c.base else ""))

    by_rows: dict = {}
    for c in cases:
        if c.by is None:
            continue
        calls = {"whole": c.ours} | {lv: (lambda lv=lv: c.by(lv)) for lv in c.levels}
        t = timed_in_turns(calls, opts.runs, once_over=LONG_S)
        by_rows[c.name] = {"whole_s": t["whole"]}
        for lv in c.levels:
            by_rows[c.name] |= {f"{lv}_s": t[lv], f"{lv}_over_whole": t[lv] / t["whole"]}
        print(f"{c.name:<30} whole {ms(t['whole'])} ms   " +
              "   ".join(f"{lv} {t[lv] / t['whole']:.2f}x" for lv in c.levels))

    for c in cases:
        rows[c.name]["agrees"] = "-" if c.r_call is None else "- (no R run)"
    if not opts.no_r:
        for family in FAMILIES:
            fam = [c for c in cases if c.family == family and c.r_call]
            if not fam:
                continue
            t0 = time.perf_counter()
            got = r_family(family, fam, d)
            print(f"R {family}: {len(fam)} calls, {time.perf_counter() - t0:.0f} s")
            for c in fam:
                r = got.get(c.name)
                row = rows[c.name]
                row["agrees"], row["max_rel_diff"] = agreement(c, values.get(c.name), r)
                if r and "time" in r:
                    row["r_s"] = r["time"]
                    row["r_over_ours"] = r["time"] / row["ours_s"] if row["ours_s"] > 0 else math.inf

    elapsed = time.perf_counter() - started
    print_tables(rows, by_rows, n)
    print(f"\nthe whole run took {elapsed / 60:.1f} minutes")
    write_report({"rows": n, "runs": opts.runs, "cores": os.cpu_count(), "replicates": N_REPS,
                  "elapsed_s": elapsed, "functions": rows, "by_group": by_rows}, opts.json)


if __name__ == "__main__":
    main()
