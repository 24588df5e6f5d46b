"""Snapshot calls of the weight adjustments, the replicate-weight builders and sample selection.

Every entry is (key, function name, positional arguments, keyword arguments). The arrays are made
from fixed seeds; the weight matrices come in several shapes and memory orders (n x 1, n x 5 in C
and Fortran order, a strided view). Keys carry a tag segment where a call meets a behaviour that
is about to be mended (see snapshot.py).
"""

from __future__ import annotations

import math

import numpy as np

F, I = np.float64, np.int64


def layouts(a: np.ndarray) -> dict[str, np.ndarray]:
    """The same n x R values as a C-ordered array, a Fortran-ordered one and a strided view."""
    wide = np.zeros((a.shape[0] * 2, a.shape[1]), order="F")
    wide[::2, ::-1] = a
    return {"C": np.ascontiguousarray(a), "F": np.asfortranarray(a), "view": wide[::2, ::-1]}


def shapes(rng, n: int, low: float = 1.0, high: float = 50.0) -> dict[str, np.ndarray]:
    """Weight matrices n x 1 and n x 5 (the latter in three layouts)."""
    one = rng.uniform(low, high, (n, 1))
    five = rng.uniform(low, high, (n, 5))
    out = {"n1": one}
    out.update({f"n5{k}": v for k, v in layouts(five).items()})
    return out


def weighted_totals(w, x):
    return np.array([[float(np.sum(w[:, r] * x[:, j])) for r in range(w.shape[1])] for j in range(x.shape[1])])


def calibration_calls():
    out = []
    rng = np.random.default_rng(101)
    n = 120
    ws = shapes(rng, n)
    a = rng.uniform(0, 10, n)
    ind = (rng.random(n) < 0.4).astype(float)
    lvl = rng.integers(0, 3, n)
    ind3 = (lvl[:, None] == np.arange(3)).astype(float)
    xs = {
        "one_a_ind": np.column_stack([np.ones(n), a, ind]),
        "one_a_ind_F": np.asfortranarray(np.column_stack([np.ones(n), a, ind])),
        "a": a[:, None].copy(),
        "collinear": np.column_stack([np.ones(n), ind3, 2 * ind3[:, 0]]),
        "zero_col": np.column_stack([np.ones(n), a, np.zeros(n)]),
        "empty": np.zeros((n, 0)),
        "small": np.full((n, 1), 1e-6),
        "scale1e7": np.column_stack([np.ones(n), ind, a * 1e7]),
    }
    base_w = ws["n1"]
    scale = rng.uniform(0.5, 2.0, n)
    scale_bad = scale.copy()
    scale_bad[[3, 10]] = [0.0, -2.0]
    scale_nan = scale.copy()
    scale_nan[5] = math.nan
    scales = {"none": None, "s": scale, "s_le0": scale_bad, "s_nan": scale_nan}
    for xname, x in xs.items():
        k = x.shape[1]
        tot = weighted_totals(base_w, x)[:, 0] * np.linspace(1.02, 1.12, k) if k else np.zeros(0)
        if xname == "zero_col":
            tot[2] = 5.0
        for wname, w in ws.items():
            for sname, s in scales.items():
                if sname != "none" and (wname not in ("n1", "n5C") or xname not in ("one_a_ind", "empty", "a")):
                    continue
                for add in (False, True):
                    out.append((f"wt|calibrate|{xname}/{wname}/{sname}/add{add}", "calibrate", (w, x, tot, s, add), {}))
                out.append((f"wt|calibrate_parallel|{xname}/{wname}/{sname}", "calibrate_parallel", (w, x, tot, s), {}))
    # Auxiliaries of large values beside an intercept and an indicator, and a near-collinear pair.
    for scale_big in (1e8, 1e9, 1e10):
        x = np.column_stack([np.ones(n), ind, a * scale_big])
        tot = weighted_totals(base_w, x)[:, 0] * np.array([1.05, 0.95, 1.08])
        for wname in ("n1", "n5C", "n5F"):
            w = ws[wname]
            out.append((f"wt|calibrate|calib_scale|big{scale_big:g}/{wname}", "calibrate", (w, x, tot, None, False), {}))
            out.append((f"wt|calibrate|calib_scale|big{scale_big:g}/{wname}/add", "calibrate", (w, x, tot, scale, True), {}))
            out.append((f"wt|calibrate_parallel|calib_scale|big{scale_big:g}/{wname}", "calibrate_parallel",
                        (w, x, tot, None), {}))
    z = rng.normal(0, 1, n)
    xpair = np.column_stack([np.ones(n), a, a + 5e-4 * z])
    tot = weighted_totals(base_w, xpair)[:, 0] * np.array([1.04, 1.1, 1.1002])
    for wname in ("n1", "n5C"):
        out.append((f"wt|calibrate|calib_scale|near_pair/{wname}", "calibrate", (ws[wname], xpair, tot), {}))
        out.append((f"wt|calibrate_parallel|calib_scale|near_pair/{wname}", "calibrate_parallel", (ws[wname], xpair, tot), {}))
    # Shapes without rows or columns.
    x2 = np.ones((0, 2))
    out.append(("wt|calibrate|rows0", "calibrate", (np.ones((0, 3)), x2, np.ones(2)), {}))
    out.append(("wt|calibrate|cols0", "calibrate", (np.ones((4, 0)), np.ones((4, 2)), np.ones(2)), {}))
    # Errors, in the order of the checks, then conversion errors.
    w5, x3 = ws["n5C"], xs["one_a_ind"]
    errs = [
        ("rows", (w5[:5], x3[:4], np.ones(2), np.ones(3))),
        ("totals", (w5, x3, np.ones(2), np.ones(3))),
        ("scale", (w5, x3, np.ones(3), np.ones(n - 1))),
        ("w_1d", (w5[:, 0].copy(), x3, np.ones(3))),
        ("w_f32", (w5.astype(np.float32), x3, np.ones(3))),
        ("x_list", (w5, x3.tolist(), np.ones(3))),
        ("tot_int", (w5, x3, np.ones(3, dtype=I))),
    ]
    for name, args in errs:
        out.append((f"wt|calibrate|err/{name}", "calibrate", args, {}))
        out.append((f"wt|calibrate_parallel|err/{name}", "calibrate_parallel", args, {}))
    out.append(("wt|calibrate|err/additive_none", "calibrate", (w5, x3, np.ones(3), None, None), {}))
    out += by_domain_calls(rng, ws, a, ind, scale)
    return out


def by_domain_calls(rng, ws, a, ind, scale):
    out = []
    n = len(a)
    dom = rng.choice(np.array([-1, 2, 5, 9], dtype=I), n)
    x = np.column_stack([np.ones(n), a, ind])
    base_w = ws["n1"]

    def controls(codes, xm, factor=1.07):
        return {int(c): list(weighted_totals(base_w[dom == c], xm[dom == c])[:, 0] * factor) for c in codes}

    ctl_all = controls([-1, 2, 5, 9], x)
    ctl_some = controls([2, 9], x)
    ctl_extra = {**ctl_some, 77: [1.0]}  # a code that occurs nowhere, with a wrong length
    for wname, w in ws.items():
        for cname, ctl in (("all", ctl_all), ("some", ctl_some), ("extra", ctl_extra), ("empty", {})):
            for add in (False, True):
                out.append((f"wt|calibrate_by_domain|{wname}/{cname}/add{add}", "calibrate_by_domain",
                            (w, x, dom, ctl, None, add), {}))
        out.append((f"wt|calibrate_by_domain|{wname}/all/scale", "calibrate_by_domain", (w, x, dom, ctl_all, scale), {}))
    xz = np.column_stack([np.ones(n), a, np.where(dom == 5, 0.0, ind)])  # singular inside domain 5
    out.append(("wt|calibrate_by_domain|singular_dom", "calibrate_by_domain", (ws["n5C"], xz, dom, controls([2, 5], xz)), {}))
    for big in (1e8, 1e10):
        xb = np.column_stack([np.ones(n), ind, a * big])
        out.append((f"wt|calibrate_by_domain|calib_scale|big{big:g}", "calibrate_by_domain",
                    (ws["n5C"], xb, dom, controls([-1, 2, 5, 9], xb)), {}))
    z = rng.normal(0, 1, n)
    xp = np.column_stack([np.ones(n), a, a + 5e-4 * z])
    out.append(("wt|calibrate_by_domain|calib_scale|near_pair", "calibrate_by_domain",
                (ws["n1"], xp, dom, controls([2, 5], xp)), {}))
    w5 = ws["n5C"]
    errs = [
        ("domain_len", (w5, x, dom[:-1], ctl_all)),
        ("x_rows", (w5, x[:-1], dom, ctl_all)),
        ("scale_len", (w5, x, dom, ctl_all, scale[:-1])),
        ("ctl_len_one_domain", (w5, x, dom, {**ctl_some, 2: [1.0, 2.0]})),
        ("ctl_str", (w5, x, dom, {2: "abc"})),
        ("ctl_not_dict", (w5, x, dom, [1, 2])),
        ("dom_f64", (w5, x, dom.astype(F), ctl_all)),
    ]
    for name, args in errs:
        out.append((f"wt|calibrate_by_domain|err/{name}", "calibrate_by_domain", args, {}))
    return out


def rake_norm_calls():
    out = []
    rng = np.random.default_rng(202)
    n = 150
    ws = shapes(rng, n)
    m1 = rng.integers(0, 3, n).astype(I)
    m2 = rng.integers(0, 4, n).astype(I)
    t1 = np.array([900.0, 1200.0, 1000.0])
    t2 = np.array([800.0, 700.0, 900.0, 700.0])
    m_skip = np.where(m2 == 2, 3, m2).astype(I)  # level 2 has no rows
    for wname, w in ws.items():
        for opts in ("plain", "bounds_ok", "bounds_bad", "up_only", "iter0", "iter1", "tol0", "tol_nan", "long_targets"):
            kw = {}
            mi, mt = [m1, m2], [t1, t2]
            if opts == "bounds_ok":
                kw = dict(ll_bound=0.05, up_bound=20.0)
            elif opts == "bounds_bad":
                kw = dict(ll_bound=0.99, up_bound=1.01)
            elif opts == "up_only":
                kw = dict(up_bound=1.2)
            elif opts == "iter0":
                kw = dict(max_iter=0)
            elif opts == "iter1":
                kw = dict(max_iter=1, ll_bound=0.5)
            elif opts == "tol0":
                kw = dict(tol=0.0, max_iter=7)
            elif opts == "tol_nan":
                kw = dict(tol=math.nan, max_iter=3)
            elif opts == "long_targets":
                mt = [np.append(t1, 5.0), t2]
            out.append((f"wt|rake|{wname}/{opts}", "rake", (w, mi, mt), kw))
    w1 = ws["n1"]
    out.append(("wt|rake|one_margin", "rake", (w1, [m1], [t1]), {}))
    out.append(("wt|rake|nan_target", "rake", (w1, [m1], [np.array([900.0, math.nan, 1000.0])]), {}))
    out.append(("wt|rake|skip_level_zero_target", "rake", (w1, [m_skip], [np.array([800.0, 700.0, 0.0, 1600.0])]), {}))
    out.append(("wt|rake|met_targets", "rake", (w1, [m1], [np.array([float(np.sum(w1[m1 == j, 0])) for j in range(3)])]), {}))
    errs = [
        ("none", (w1, [], [t1])),
        ("count", (w1, [m1, m2], [t1, t2, t2])),
        ("idx_len", (w1, [m1[:-1], m2], [t1, t2])),
        ("idx_neg", (w1, [m1, np.where(m2 == 1, -1, m2).astype(I)], [t1, t2])),
        ("short_targets", (w1, [m1, m2], [t1, t2[:3]])),
        ("zero_group", (w1, [m_skip], [np.array([800.0, 700.0, 50.0, 1600.0])])),
        ("zero_rows", (np.ones((0, 1)), [np.zeros(0, dtype=I)], [np.array([5.0])])),
        ("neg_target", (w1, [m1], [np.array([900.0, -5.0, 1000.0])])),
        ("idx_i32", (w1, [m1.astype(np.int32)], [t1])),
        ("bare_array", (w1, m1, [t1])),
    ]
    for name, args in errs:
        out.append((f"wt|rake|err/{name}", "rake", args, {}))
    out.append(("wt|rake|err/max_iter_neg", "rake", (w1, [m1], [t1]), dict(max_iter=-1)))
    out.append(("wt|rake|err/tol_none", "rake", (w1, [m1], [t1]), dict(tol=None)))

    by = rng.choice(np.array([-3, 2, 7], dtype=I), n)
    ctl = np.array([400.0, 900.0, 1300.0])
    for wname, w in ws.items():
        out.append((f"wt|poststratify|{wname}", "poststratify", (w, by, ctl), {}))
        out.append((f"wt|normalize|{wname}/plain", "normalize", (w,), {}))
        out.append((f"wt|normalize|{wname}/by", "normalize", (w, by), {}))
        out.append((f"wt|normalize|{wname}/by_ctl", "normalize", (w, by, ctl), {}))
        out.append((f"wt|normalize|{wname}/ctl1", "normalize", (w, None, np.array([1000.0])), {}))
        out.append((f"wt|normalize|{wname}/ctlR", "normalize", (w, None, np.arange(1.0, w.shape[1] + 1) * 100), {}))
    w5 = ws["n5C"].copy()
    w5[by == 2, 1] = 0.0
    out.append(("wt|poststratify|zero_sum_col", "poststratify", (w5, by, ctl), {}))
    out.append(("wt|poststratify|zero_target", "poststratify", (w5, by, np.array([400.0, 0.0, 1300.0])), {}))
    out.append(("wt|poststratify|nan_ctl", "poststratify", (w5, by, np.array([400.0, math.nan, 1300.0])), {}))
    out.append(("wt|normalize|neg_ctl", "normalize", (ws["n1"], by, np.array([400.0, -9.0, 1300.0])), {}))
    out.append(("wt|normalize|rows0", "normalize", (np.ones((0, 2)),), {}))
    errs = [
        ("poststratify", "len", (ws["n1"], by[:-1], ctl)),
        ("poststratify", "count", (ws["n1"], by, ctl[:2])),
        ("poststratify", "neg", (ws["n1"], by, np.array([400.0, -1.0, 1300.0]))),
        ("poststratify", "zero_group_target", (w5, by, np.array([4.0, 5.0, 6.0]))),
        ("poststratify", "rows0", (np.ones((0, 1)), np.zeros(0, dtype=I), np.array([1.0]))),
        ("normalize", "len", (ws["n1"], by[:-1])),
        ("normalize", "ctl_count", (ws["n1"], by, ctl[:2])),
        ("normalize", "ctl_R", (ws["n5C"], None, np.ones(2))),
        ("normalize", "zero_sum", (np.zeros((4, 1)), None, np.array([5.0]))),
        ("normalize", "zero_group", (w5, by, ctl)),
        ("normalize", "by_i32", (ws["n1"], by.astype(np.int32))),
        ("normalize", "w_1d", (ws["n1"][:, 0].copy(),)),
    ]
    for fn, name, args in errs:
        out.append((f"wt|{fn}|err/{name}", fn, args, {}))
    return out


def adjust_nr_calls():
    out = []
    rng = np.random.default_rng(303)
    n = 160
    ws = shapes(rng, n)
    cls = rng.choice(np.array([4, -2, 11], dtype=I), n)
    status = rng.choice(np.array([0, 0, 0, 1, 2, 3], dtype=I), n)
    status[:3] = [4, -1, 0]  # codes outside 0..3 weigh 0
    for cl in (4, -2, 11):  # every class has a respondent
        status[np.flatnonzero(cls == cl)[0]] = 0
    for wname, w in ws.items():
        for flag in (True, False):
            out.append((f"wt|adjust_nr|{wname}/flag{flag}", "adjust_nr", (w, cls, status, flag), {}))
    small = np.array([[1.0, 2.0], [1.0, 0.0], [1.0, 5.0], [1.0, 1.0]])
    out.append(("wt|adjust_nr|part_case", "adjust_nr", (small[:, :1].copy(), np.zeros(4, dtype=I), np.arange(4, dtype=I)), {}))
    out.append(("wt|adjust_nr|two_columns", "adjust_nr", (small, np.zeros(4, dtype=I), np.array([0, 1, 2, 3], dtype=I)), {}))
    # Classes that hold only units of unknown eligibility, or nobody to take their weight.
    w4 = np.array([[1.0], [2.0], [3.0], [4.0]])
    c4 = np.array([1, 1, 2, 2], dtype=I)
    for flag in (True, False):
        out.append((f"wt|adjust_nr|nr_unknown_class|only_unknown/flag{flag}", "adjust_nr",
                    (w4, c4, np.array([0, 0, 3, 3], dtype=I), flag), {}))
        out.append((f"wt|adjust_nr|nr_unknown_class|unknown_inelig/flag{flag}", "adjust_nr",
                    (w4, c4, np.array([0, 2, 2, 3], dtype=I), flag), {}))
        out.append((f"wt|adjust_nr|nr_unknown_class|wide/flag{flag}", "adjust_nr",
                    (ws["n5C"], cls, np.where(cls == 11, 3, status).astype(I), flag), {}))
        out.append((f"wt|adjust_nr|zero_weight_respondent/flag{flag}", "adjust_nr",
                    (np.array([[0.0], [2.0], [3.0], [4.0]]), np.zeros(4, dtype=I), np.array([0, 2, 3, 3], dtype=I), flag), {}))
        out.append((f"wt|adjust_nr|inelig_only/flag{flag}", "adjust_nr", (w4, c4, np.array([0, 1, 2, 2], dtype=I), flag), {}))
    errs = [
        ("class_len", (ws["n1"], cls[:-1], status)),
        ("status_len", (ws["n1"], cls, status[:-1])),
        ("no_respondent", (w4, c4, np.array([0, 0, 1, 1], dtype=I))),
        ("nan_weight", (np.array([[1.0], [math.nan], [3.0], [4.0]]), c4, np.array([0, 1, 0, 1], dtype=I))),
        ("inf_weight", (np.array([[1.0], [math.inf], [3.0], [4.0]]), c4, np.array([0, 1, 0, 1], dtype=I))),
        ("class_f64", (ws["n1"], cls.astype(F), status)),
    ]
    for name, args in errs:
        out.append((f"wt|adjust_nr|err/{name}", "adjust_nr", args, {}))
    return out


def trim_tags(weights: np.ndarray, kw: dict) -> list[str]:
    """Tags of a trimming call: a stop that can leave weights beyond a bound (more than 1/tol
    non-zero weights), and the message of a floor at or above the cap."""
    upper, lower = kw.get("upper"), kw.get("lower")
    up_on = upper is not None and not upper <= 0
    low_on = lower is not None and not lower <= 0
    tags = []
    tol = kw.get("tol", 1e-6)
    cols = weights.reshape(-1, 1) if weights.ndim == 1 else weights
    g = max((int(np.count_nonzero(cols[:, r])) for r in range(cols.shape[1])), default=0)
    if (up_on or low_on) and not math.isnan(tol) and tol * g >= 1:
        tags.append("trim_converged")
    if up_on and low_on and not math.isnan(upper) and not math.isnan(lower) and lower >= upper:
        tags.append("trim_message")
    return tags


def trim_calls():
    out = []
    rng = np.random.default_rng(404)

    def add(name, fn, weights, **kw):
        tags = trim_tags(weights, kw)
        out.append(("|".join(["wt", fn, *tags, name]), fn, (weights,), kw))

    part = np.array([1.0, 2.0, 3.0, 10.0])
    cases = [
        ("part", part, dict(upper=5.0)), ("part_nored", part, dict(upper=5.0, redistribute=False)),
        ("up0_low5", part, dict(upper=0.0, lower=5.0)), ("up_neg", part, dict(upper=-1.0)), ("none", part, {}),
        ("low0", part, dict(lower=0.0, upper=20.0)), ("low_neg", part, dict(lower=-3.0)),
        ("zeros", np.array([0.0, 0.0, 4.0]), dict(upper=1.0)), ("floor", np.array([1.0, 4.0, 10.0]), dict(lower=2.0)),
        ("floor_kept", np.array([1.0, 1.0, 3.0]), dict(lower=2.5)), ("iter0", part, dict(upper=5.0, max_iter=0)),
        ("tol_neg", part, dict(upper=50.0, tol=-1.0, max_iter=4)), ("nan_bounds", part, dict(upper=math.nan, lower=math.nan)),
        ("empty", np.zeros(0), {}), ("neg_zero", np.array([-0.0, 2.0, 9.0]), dict(upper=4.0)),
        ("inf_w", np.array([1.0, math.inf, 2.0]), dict(upper=5.0)),
        ("low_eq_up", part, dict(lower=2.0, upper=2.0)), ("low_gt_up", part, dict(lower=7.5, upper=2.25)),
        ("low_gt_up_tiny", part, dict(lower=1e-7, upper=1e-8)),
        ("neg_w", np.array([3.0, -1.0, math.nan]), dict(upper=2.0)), ("nan_w", np.array([3.0, math.nan, -1.0]), dict(upper=2.0)),
    ]
    for name, w, kw in cases:
        add(name, "trim_weights", w, **kw)
        add(name, "trim_weights_matrix", w.reshape(-1, 1).copy(), **kw)
    logn = rng.lognormal(0, 1, 3000)
    logn[::37] = 0.0
    q90, q10 = float(np.quantile(logn, 0.9)), float(np.quantile(logn, 0.1))
    for name, kw in [
        ("cap", dict(upper=q90)), ("cap_floor", dict(upper=q90, lower=q10)), ("cap_nored", dict(upper=q90, redistribute=False)),
        ("cap_tight", dict(upper=float(np.median(logn)), max_iter=50)), ("cap_iter3", dict(upper=q90, max_iter=3)),
        ("cap_tol1e3", dict(upper=q90, tol=1e-3)), ("cap_tol1e3_iter50", dict(upper=float(np.median(logn)), tol=1e-3, max_iter=50)),
        ("cap_floor_tol1e3", dict(upper=q90, lower=q10, tol=1e-3)), ("cap_tol_half", dict(upper=q90, tol=0.5)),
        ("floor_tol1e3", dict(lower=q10 * 2, tol=1e-3)), ("cap_tol1", dict(upper=2.0, tol=1.0)),
    ]:
        add(f"logn3000/{name}", "trim_weights", logn, **kw)
    # Matrices of 1 to 81 columns.
    for r in (1, 2, 7, 20, 81):
        m = rng.lognormal(0, 0.8, (400, r))
        m[rng.random((400, r)) < 0.02] = 0.0
        for lname, arr in layouts(m).items():
            if lname == "view" and r not in (7, 81):
                continue
            add(f"m{r}/{lname}/cap", "trim_weights_matrix", arr, upper=3.0)
            add(f"m{r}/{lname}/cap_floor", "trim_weights_matrix", arr, upper=3.0, lower=0.3, max_iter=25)
            add(f"m{r}/{lname}/tol1e2", "trim_weights_matrix", arr, upper=2.0, tol=1e-2)
    add("empty_cols", "trim_weights_matrix", np.zeros((5, 0)), upper=1.0)
    bad = np.ones((6, 3))
    bad[4, 2] = -1.0
    add("neg_in_col2", "trim_weights_matrix", bad, upper=5.0)
    out.append(("wt|trim_weights|err/none_tol", "trim_weights", (part,), dict(tol=None)))
    out.append(("wt|trim_weights|err/none_iter", "trim_weights", (part,), dict(max_iter=None)))
    out.append(("wt|trim_weights|err/2d", "trim_weights", (part.reshape(-1, 1),), {}))
    out.append(("wt|trim_weights_matrix|err/1d", "trim_weights_matrix", (part,), {}))
    return out


def replicate_builder_calls():
    out = []
    rng = np.random.default_rng(505)

    def sample(n_strata, psu_range, rows=(2, 5), codes=None):
        st, psu, w = [], [], []
        for h in range(n_strata):
            code = codes[h] if codes is not None else h
            for j in range(int(rng.integers(psu_range[0], psu_range[1] + 1))):
                m = int(rng.integers(rows[0], rows[1] + 1))
                st += [code] * m
                psu += [10 * (j + 1)] * m
                w += list(rng.uniform(1.0, 30.0, m))
        return np.array(w, dtype=F), np.array(st, dtype=I), np.array(psu, dtype=I)

    def add(key, fn, *args, **kw):
        out.append((f"rep|{fn}|{key}", fn, args, kw))

    w1, _, p1 = sample(1, (4, 6))
    w6, s6, p6 = sample(6, (2, 5), codes=[5, -1, 3, 12, 0, 7])
    wp, sp, pp = sample(7, (2, 2))
    w33, s33, p33 = sample(33, (2, 2), rows=(1, 3))
    wsing, ssing, psing = sample(4, (2, 3))
    ssing = ssing.copy()
    psing = np.where(ssing == 2, 10, psing).astype(I)  # stratum 2 keeps one PSU
    # Jackknife
    add("unstrat", "create_jk_wgts", w1, p1)
    add("unstrat_psu_only", "create_jk_wgts", w6, p6)
    add("strat", "create_jk_wgts", w6, p6, s6)
    add("strat_single", "create_jk_wgts", wsing, psing, ssing)
    for seed in (0, 7, 2**64 - 1):
        add(f"paired/seed{seed}", "create_jk_wgts", wp, pp, sp, paired=True, seed=seed)
        add(f"paired3/seed{seed}", "create_jk_wgts", w6, p6, s6, paired=True, seed=seed)
    add("paired_empty", "create_jk_wgts", np.zeros(0), np.zeros(0, dtype=I), np.zeros(0, dtype=I), paired=True, seed=1)
    add("err/psu_len", "create_jk_wgts", w6, p6[:-1], s6)
    add("err/stratum_len", "create_jk_wgts", w6, p6, s6[:-2])
    add("err/one_psu", "create_jk_wgts", np.ones(4), np.ones(4, dtype=I))
    add("err/empty", "create_jk_wgts", np.zeros(0), np.zeros(0, dtype=I))
    add("err/paired_no_stratum", "create_jk_wgts", w6, p6, paired=True, seed=1)
    one_single = np.where(ssing == 2, 7, ssing).astype(I)
    add("err/paired_single", "create_jk_wgts", wsing, psing, one_single, paired=True, seed=1)
    add("err/psu_f64", "create_jk_wgts", w6, p6.astype(F))
    add("err/psu_u64", "create_jk_wgts", w6, p6.astype(np.uint64) | np.uint64(1 << 63))
    # Balanced repeated replication
    for name, (w, s, p) in {"H1": sample(1, (2, 2)), "H3": sample(3, (2, 2)), "H7": (wp, sp, pp), "H33": (w33, s33, p33),
                            "H36": sample(36, (2, 2), rows=(1, 2))}.items():
        add(f"{name}/plain", "create_brr_wgts", w, s, p)
        add(f"{name}/fay", "create_brr_wgts", w, s, p, fay_coef=0.5, seed=11)
        add(f"{name}/seed", "create_brr_wgts", w, s, p, n_reps=2, fay_coef=0.3, seed=2**64 - 1)
    add("H7/n_reps8", "create_brr_wgts", wp, sp, pp, n_reps=8)
    add("err/n_reps", "create_brr_wgts", wp, sp, pp, n_reps=9)
    for fay in (1.0, -0.1, math.nan):
        add(f"err/fay{fay}", "create_brr_wgts", wp, sp, pp, fay_coef=fay)
    three = pp.copy()
    three[np.flatnonzero(sp == 4)[-1]] = 99
    add("err/three_psus", "create_brr_wgts", wp, sp, three)
    add("err/stratum_len", "create_brr_wgts", wp, sp[:-1], pp)
    add("err/psu_len", "create_brr_wgts", wp, sp, np.append(pp, [1, 2]))
    # Successive difference replication: several strata are tagged, one stratum is not.
    for r in (2, 3, 4, 5, 8, 36, 80):
        add(f"one/r{r}", "create_sdr_wgts", w1, r)
        add(f"one_code/r{r}", "create_sdr_wgts", w1, r, np.full(len(w1), 4, dtype=I))
        order = rng.permutation(len(w1)).astype(I)
        add(f"one_order/r{r}", "create_sdr_wgts", w1, r, None, order)
        add(f"sdr_strata|six/r{r}", "create_sdr_wgts", w6, r, s6)
        add(f"sdr_strata|six_order/r{r}", "create_sdr_wgts", w6, r, s6, rng.integers(0, 5, len(w6)).astype(I))
    add("sdr_strata|singles", "create_sdr_wgts", np.arange(1.0, 6.0), 4, np.array([1, 2, 3, 3, 4], dtype=I))
    add("err/r0", "create_sdr_wgts", w1, 0)
    add("err/r1", "create_sdr_wgts", w1, 1)
    add("err/stratum_len", "create_sdr_wgts", w6, 4, s6[:-1])
    add("err/order_len", "create_sdr_wgts", w6, 4, None, np.arange(3, dtype=I))
    add("err/r_neg", "create_sdr_wgts", w6, -1)
    # Bootstrap and Poisson bootstrap, always with a seed.
    for seed in (0, 3, 2**64 - 1):
        add(f"unstrat/s{seed}", "create_bootstrap_wgts", w6, p6, 5, seed=seed)
        add(f"strat/s{seed}", "create_bootstrap_wgts", w6, p6, 50, s6, seed=seed)
        add(f"single/s{seed}", "create_bootstrap_wgts", wsing, psing, 7, ssing, seed=seed)
    add("one_rep", "create_bootstrap_wgts", w6, p6, 1, s6, seed=9)
    add("err/r0", "create_bootstrap_wgts", w6, p6, 0, s6, seed=9)
    add("err/psu_len", "create_bootstrap_wgts", w6, p6[:-1], 0, seed=9)
    add("err/stratum_len", "create_bootstrap_wgts", w6, p6, 3, s6[:-1], seed=9)
    wpb = rng.uniform(1.0, 40.0, 200)
    wpb[:3] = [1.0, 1.0, 2.0]
    for seed in (0, 5, 2**64 - 1):
        add(f"n200/s{seed}", "create_poisson_bootstrap_wgts", wpb, 10, seed=seed)
        add(f"n65/s{seed}", "create_poisson_bootstrap_wgts", wpb[:65].copy(), 3, seed=seed)
    add("ones", "create_poisson_bootstrap_wgts", np.ones(70), 2, seed=1)
    add("inf", "create_poisson_bootstrap_wgts", np.array([2.0, math.inf]), 2, seed=1)
    add("err/r0", "create_poisson_bootstrap_wgts", np.zeros(0), 0, seed=1)
    add("err/empty", "create_poisson_bootstrap_wgts", np.zeros(0), 1, seed=1)
    add("err/small_w", "create_poisson_bootstrap_wgts", np.array([1.0, 0.5]), 2, seed=1)
    add("err/nan_w", "create_poisson_bootstrap_wgts", np.array([1.0, math.nan]), 2, seed=1)
    add("err/seed_neg", "create_poisson_bootstrap_wgts", np.ones(3), 2, seed=-1)
    for h in (0, 1, 2, 3, 7, 11, 27, 31, 32, 35, 36, 39, 43, 60, 99, 100, 171, 1000, 10**6, 2**40, 2**62, 2**64 - 2):
        add(f"h{h}", "brr_hadamard_size", h)
    add("err/neg", "brr_hadamard_size", -1)
    return out


def selection_calls(huge_n: str):
    out = []
    rng = np.random.default_rng(606)
    n = 60
    frame = [int(v) for v in rng.permutation(1000)[:n]]
    strat = [int(v) for v in rng.choice([-4, 0, 3, 9, 12], n)]
    mos = [float(v) for v in rng.lognormal(0, 1, n)]
    mos_zero = [0.0 if i % 7 == 0 else v for i, v in enumerate(mos)]
    mos_big = [50.0 if i in (3, 17) else v for i, v in enumerate(mos)]
    seeds = [None, 0, 1, 2**64 - 1]

    def add(key, fn, *args, **kw):
        out.append((f"sel|{fn}|{key}", fn, args, kw))

    for seed in seeds:
        for wr in (False, True):
            add(f"srs/n10/wr{wr}/s{seed}", "select_srs_rs", frame, n_scalar=10, wr=wr, seed=seed)
            add(f"srs/strat/n3/wr{wr}/s{seed}", "select_srs_rs", frame, n_scalar=3, stratum=strat, wr=wr, seed=seed)
            add(f"srs/strat/map/wr{wr}/s{seed}", "select_srs_rs", frame, n_map={-4: 2, 3: 5, 12: 0, 55: 3}, stratum=strat,
                wr=wr, seed=seed)
        add(f"srs/all/s{seed}", "select_srs_rs", frame, n_scalar=n, seed=seed)
        add(f"srs/wr_many/s{seed}", "select_srs_rs", frame, n_scalar=5000, wr=True, seed=seed)
    add("srs/n0", "select_srs_rs", frame, n_scalar=0)
    add("srs/strat_n0", "select_srs_rs", frame, n_scalar=0, stratum=strat)
    add("srs/empty_strat", "select_srs_rs", [], n_scalar=2, stratum=[])
    for key, kw in [("both", dict(n_scalar=2, n_map={1: 1})), ("neither", {}), ("too_large", dict(n_scalar=n + 1)),
                    ("map_no_stratum", dict(n_map={1: 2})), ("stratum_len", dict(n_scalar=2, stratum=strat[:-1])),
                    ("strat_too_large", dict(n_map={3: 1000}, stratum=strat)), ("n_neg", dict(n_scalar=-1)),
                    ("wr_none", dict(n_scalar=2, wr=None))]:
        add(f"srs/err/{key}", "select_srs_rs", frame, **kw)
    add("srs/err/empty", "select_srs_rs", [], n_scalar=0)
    methods = ["sys", "wr", "brewer", "rs", "SYS", "Systematic", "with_replacement", "RS", "Rao_Sampford", "sampford"]
    for method in methods:
        for seed in seeds:
            for mname, m in (("mos", mos), ("zero", mos_zero), ("big", mos_big)):
                add(f"pps/{method}/{mname}/n8/s{seed}", "select_pps_rs", frame, m, n_scalar=8, method=method, seed=seed)
            add(f"pps/{method}/strat/s{seed}", "select_pps_rs", frame, mos_big, n_scalar=3, stratum=strat, method=method,
                seed=seed)
            add(f"pps/{method}/strat_map/s{seed}", "select_pps_rs", frame, mos, n_map={0: 2, 9: 1, 12: 40}, stratum=strat,
                method=method, seed=seed)
        for thr in (0.5, 0.9):
            add(f"pps/{method}/thr{thr}", "select_pps_rs", frame, mos_big, n_scalar=12, method=method,
                certainty_threshold=thr, seed=4)
    add("pps/wr/n_large", "select_pps_rs", frame, mos, n_scalar=500, method="wr", seed=2)
    add("pps/sys/part_case", "select_pps_rs", [0, 1, 2, 3], [6.0, 2.0, 2.0, 0.0], n_scalar=2, seed=0)
    # Murphy's probabilities: every call is tagged, as the formula is about to be rewritten.
    for seed in seeds:
        add(f"murphy|pps/mos/s{seed}", "select_pps_rs", frame, mos, n_scalar=2, method="murphy", seed=seed)
        add(f"murphy|pps/strat/s{seed}", "select_pps_rs", frame, mos, n_scalar=2, stratum=strat, method="Murphy", seed=seed)
        add(f"murphy|pps/dominant9/s{seed}", "select_pps_rs", [1, 2, 3], [1e9, 1e-9, 1e-9], n_scalar=2, method="murphy",
            seed=seed)
        add(f"murphy|pps/dominant15/s{seed}", "select_pps_rs", [1, 2, 3], [1e15, 3.0, 1.0], n_scalar=2, method="murphy",
            seed=seed)
    add("murphy|pps/ones", "select_pps_rs", [1, 2, 3], [1.0, 1.0, 1.0], n_scalar=2, method="murphy", seed=1)
    add("murphy|pps/two_positive", "select_pps_rs", [1, 2, 3, 4], [5.0, 1.0, 0.0, 0.0], n_scalar=2, method="murphy", seed=1)
    add("murphy|pps/take_all", "select_pps_rs", [1, 2], [5.0, 1.0], n_scalar=2, method="murphy", seed=1)
    add("murphy|pps/err/one_positive", "select_pps_rs", [1, 2, 3, 4], [5.0, 0.0, 0.0, 0.0], n_scalar=2, method="murphy")
    add("murphy|pps/err/n3", "select_pps_rs", [1, 2, 3], [1.0, 1.0, 1.0], n_scalar=3, method="murphy")
    add("murphy|pps/n0", "select_pps_rs", [1, 2, 3], [1.0, 1.0, 1.0], n_scalar=0, method="murphy")
    for key, kw in [("method", dict(n_scalar=2, n_map={1: 1}, method="bogus")), ("method_blank", dict(n_scalar=2, method=" sys")),
                    ("both", dict(n_scalar=2, n_map={1: 1})), ("neither", {}), ("thr0", dict(n_scalar=2, certainty_threshold=0.0)),
                    ("thr_nan", dict(n_scalar=2, certainty_threshold=math.nan)), ("thr_big", dict(n_scalar=2, certainty_threshold=1.5)),
                    ("map_no_stratum", dict(n_map={1: 2})), ("stratum_len", dict(n_scalar=2, stratum=strat[:-1])),
                    ("rs_np", dict(n_scalar=20, method="rs", certainty_threshold=1.0))]:
        add(f"pps/err/{key}", "select_pps_rs", frame, mos_big, **kw)
    add("pps/err/mos_len", "select_pps_rs", frame, mos[:-1], n_map={1: 2}, certainty_threshold=2.0)
    add("pps/err/mos_len2", "select_pps_rs", frame, mos[:-1], n_map={1: 2})
    add("pps/err/mos_nan", "select_pps_rs", frame, [math.nan] + mos[1:], n_scalar=2)
    add("pps/err/mos_neg", "select_pps_rs", frame, [-1.0] + mos[1:], n_scalar=2)
    add("pps/err/mos_zero", "select_pps_rs", frame, [0.0] * n, n_scalar=2)
    add("pps/err/positive_exhausted", "select_pps_rs", [1, 2, 3, 4], [6.0, 0.0, 0.0, 0.0], n_scalar=2, method="sys")
    add("pps/empty", "select_pps_rs", [], [], n_scalar=3)
    add("pps/neg_zero", "select_pps_rs", [1, 2, 3], [-0.0, 1.0, 2.0], n_scalar=1)
    # With replacement and a hit count beyond 2^63 - 1: the starting build draws for ever, so it
    # runs only on request (see snapshot.py).
    if huge_n != "skip":
        for n_huge in (2**63, 2**64 - 1):
            calls = [(f"srs/{n_huge}", "select_srs_rs", (frame,), dict(n_scalar=n_huge, wr=True, seed=1)),
                     (f"srs_strat/{n_huge}", "select_srs_rs", (frame,), dict(n_scalar=n_huge, stratum=strat, wr=True, seed=1)),
                     (f"pps/{n_huge}", "select_pps_rs", (frame, mos), dict(n_scalar=n_huge, method="wr", seed=1))]
            for key, fn, args, kw in calls:
                out.append((f"sel|{fn}|wr_huge_n|{key}", fn, args, kw))
    return out


def calls(huge_n: str = "skip"):
    return (calibration_calls() + rake_norm_calls() + adjust_nr_calls() + trim_calls() + replicate_builder_calls()
            + selection_calls(huge_n))
