"""Snapshot calls of every by-level path on a frame of about 24,000 rows (50 strata of 4 to 8 PSUs
and two single-PSU strata), by-columns of 1, 2, 10, 100 and 1,000 levels, and the replicate
quantiles with 20 to 80 replicate columns.

Every entry is (key, function name, positional arguments, keyword arguments). The by-columns
by1 .. by1000 have levels of at least 8 rows, each with both values of grp2 and two of grp4, so
every test and fit succeeds; byt10 .. byt1000 add missing by-values and the levels A1 (one row),
A2 (two rows of one group) and AM (missing values), on which tests and fits fail and estimates
are degenerate; byz10 has a level AZ of zero weights as well, which fails every estimate.
"""

from __future__ import annotations

import numpy as np
import polars as pl

from snapshot_analysis import key, mix64, TOP

LEVELS = (1, 2, 10, 100, 1000)
TINY = (10, 100, 1000)
R_BIG = 20
TWO_STAGE = dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc", fpc_ssu_col="fpc_ssu")
GLM_DESIGN = dict(stratum_name="strata", psu_name="psu", fpc_name="fpc")


def by_values(rng, n: int, levels: int) -> np.ndarray:
    """A level per row: 8 rows for every level, the rest spread with skewed level sizes."""
    if levels == 1:
        return np.zeros(n, dtype=np.int64)
    base = np.repeat(np.arange(levels), 8)
    share = rng.lognormal(0, 1.2, levels)
    rest = rng.choice(levels, n - len(base), p=share / share.sum())
    return rng.permutation(np.concatenate([base, rest]))


def big_frame(seed: int = 77) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    rec: dict[str, list] = {k: [] for k in ("strata", "psu", "ssu", "w", "fpc", "fpc_ssu", "pair")}
    for h in range(52):
        n_psu = 1 if h >= 50 else int(rng.integers(4, 9))
        f1 = float(rng.uniform(0.02, 0.3))
        for j in range(1, n_psu + 1):
            f2 = float(rng.uniform(0.05, 0.5))
            m = int(rng.integers(50, 111))
            rec["strata"] += [f"s{h:02d}"] * m
            rec["psu"] += [j] * m
            rec["pair"] += [100 * h + j] * m
            rec["ssu"] += list(1 + np.arange(m) % 4)
            rec["w"] += list(rng.uniform(2.0, 30.0, m))
            rec["fpc"] += [1.0 - f1] * m
            rec["fpc_ssu"] += [1.0 - f2] * m
    n = len(rec["w"])
    w = np.array(rec["w"])
    psu_code = np.unique(np.array(rec["pair"]), return_inverse=True)[1]
    y = 40.0 + rng.normal(0, 4, psu_code.max() + 1)[psu_code] + rng.normal(0, 8, n)
    miss_y = rng.random(n) < 0.03
    x = rng.uniform(1, 5, n) + y / 60.0
    a1 = rng.uniform(0, 10, n)
    mu = np.exp(1.0 + 0.15 * (a1 - 5.0))
    grp2 = rng.integers(0, 2, n)
    grp4 = rng.choice(np.array(["p", "q", "r", "s"]), n)
    cols = {
        "strata": pl.Series(rec["strata"]), "psu": pl.Series(rec["psu"], dtype=pl.Int64),
        "ssu": pl.Series(rec["ssu"], dtype=pl.Int32), "fpc": rec["fpc"], "fpc_ssu": rec["fpc_ssu"],
        "w0": w * rng.uniform(0.8, 1.2, n), "x": x, "z": rng.gamma(2.0, 3.0, n), "a1": a1, "a2": rng.normal(3, 1, n),
        "one": np.ones(n), "yg": 3.0 + 0.4 * a1 + rng.normal(0, 1, n),
        "yb": (rng.random(n) < 1 / (1 + np.exp(-0.15 * (a1 - 5.0)))).astype(float), "yc": rng.poisson(mu).astype(float),
        "cat": pl.Series(np.where(rng.random(n) < 0.02, None, rng.choice(np.array(["lo", "mid", "hi", "10", "2"]), n)),
                         dtype=pl.String),
        "bcat": rng.random(n) < 0.4, "cell": pl.Series(rng.integers(0, 3, n), dtype=pl.Int32),
        "cell2": pl.Series(rng.integers(0, 2, n), dtype=pl.Int32), "mask": rng.random(n) < 0.7,
        "dm": (rng.random(n) < 0.8).astype(float),
    }
    levels = {L: by_values(rng, n, L) for L in LEVELS}
    # Every level: its first three rows hold both groups of grp2 and three of grp4 (a level of
    # two groups would get the two-sample layout), present values and positive weights.
    kept = np.zeros(n, dtype=bool)
    for L in LEVELS[1:]:
        _, first = np.unique(levels[L], return_index=True)
        order = np.argsort(levels[L], kind="stable")
        starts = np.searchsorted(levels[L][order], np.arange(L))
        for rows, g2, g4 in ((first, 0, "p"), (order[starts + 1], 1, "q"), (order[starts + 2], 1, "r")):
            grp2[rows], grp4[rows], miss_y[rows] = g2, g4, False
            kept[rows] = True
    # Rows of the degenerate levels, the same in every byt-column.
    special = rng.choice(np.flatnonzero(~kept), 8, replace=False)
    w[special[6:]] = 0.0
    miss_y[special[3:6]] = True
    yv = np.where(miss_y, np.nan, y)
    # A row without a value has no group, so that no group of a level is made of such rows only.
    cols.update(w=w, y=pl.Series(yv).fill_nan(None),
                grp2=pl.Series([None if m else int(v) for m, v in zip(miss_y, grp2)], dtype=pl.Int32),
                grp4=pl.Series([None if m else str(v) for m, v in zip(miss_y, grp4)], dtype=pl.String))
    for L in LEVELS:
        labels = ["all"] if L == 1 else (["a", "b"] if L == 2 else [f"L{v:04d}" for v in range(L)])
        cols[f"by{L}"] = pl.Series(np.array(labels, dtype=object)[levels[L]], dtype=pl.String)
        if L in TINY:
            t = np.array(labels, dtype=object)[levels[L]]
            t[rng.random(n) < 0.01] = None
            t[special[:6]] = ["A1", "A2", "A2", "AM", "AM", "AM"]
            cols[f"byt{L}"] = pl.Series(t, dtype=pl.String)
            if L == 10:
                t[special[6:]] = "AZ"
                cols["byz10"] = pl.Series(t, dtype=pl.String)
    for r in range(R_BIG):
        cols[f"rw{r}"] = w * rng.uniform(0.0, 2.0, n)
    frame = pl.DataFrame(cols)
    s_code = frame["strata"].rank("dense").cast(pl.UInt64).to_numpy()
    pair = s_code * np.uint64(1000) + frame["psu"].cast(pl.UInt64).to_numpy()
    return frame.with_columns(pl.Series("strata_u", mix64(s_code) | TOP, dtype=pl.UInt64),
                              pl.Series("psu_u", mix64(pair) | TOP, dtype=pl.UInt64))


REP = dict(rep_weight_cols=[f"rw{r}" for r in range(R_BIG)], rep_coefs=[1.0 / R_BIG] * R_BIG)


def estimator_calls(df, fname, by, design, single, cal=None, only=None, tag="", prop_col=None):
    """The linearization estimators by `by`; the proportions of a category of five levels, or
    of two on 1,000 levels (whose covariance matrix has 2,000 rows)."""
    base = dict(weight_col="w", singleton_method=single, by_col=by, **design, **(cal or {}))
    prop_col = prop_col or ("bcat" if by.endswith("1000") else "cat")
    entries = [
        ("mean", "taylor_mean", (df, "y"), {}), ("total", "taylor_total", (df, "y"), {}),
        ("ratio", "taylor_ratio", (df, "y", "x"), {}), ("prop", "taylor_prop", (df, prop_col), {}),
        ("quant", "taylor_quantile", (df, "y"), dict(probs=[0.1, 0.5, 0.9], quantile_method="linear")),
        ("median", "taylor_median", (df, "z"), {}),
        ("assoc", "taylor_assoc", (df, ["y", "z"], ["x", "a1"], "corr"), {}),
    ]
    out = []
    for name, fn, args, kw in entries:
        if only is None or name in only:
            if fn == "taylor_assoc" and cal:
                continue
            out.append((key("by", fname, tag, f"{by}/{name}"), fn, args, dict(base, **kw)))
    return out


def replicate_calls(df, fname, by, dom=None, only=None):
    base = dict(weight_col="w", by_col=by, **REP)
    prop_col = "bcat" if by.endswith("1000") else "cat"
    d = dict(domain_mask_col=dom) if dom else {}
    t = f"{by}/dom{dom}"
    entries = [
        (key("by", fname, f"{t}/rmean"), "replicate_mean", (df, "y"), dict(base, **d)),
        (key("by", fname, f"{t}/rtotal"), "replicate_total", (df, "y"), dict(base, degrees_of_freedom=30, **d)),
        (key("by", fname, f"{t}/rratio"), "replicate_ratio", (df, "y", "x"), dict(base, center="full_sample", **d)),
        (key("by", fname, f"{t}/rprop"), "replicate_prop", (df, prop_col), dict(base, **d)),
        (key("by", fname, f"{t}/rquant"), "replicate_quantile", (df, "y"), dict(base, probs=[0.25, 0.5], quantile_method="lower")),
        (key("by", fname, f"{t}/rmedian"), "replicate_median", (df, "z"), base),
        (key("by", fname, f"{t}/rassoc"), "replicate_assoc", (df, ["y"], ["x"], "cov"), dict(base, **d)),
    ]
    return [e for e in entries if only is None or e[0].rsplit("/", 1)[1] in only]


def test_calls(df, fname, by, design, single, extra=None, only=None, tag=""):
    base = dict(singleton_method=single, by_col=by, **design, **(extra or {}))
    entries = [
        ("ttest1", "ttest_rs", (df, "y", "w"), {}), ("ttest2", "ttest_rs", (df, "y", "w"), dict(group_col="grp2")),
        ("rank2", "ranktest_rs", (df, "y", "grp2", "w"), {}), ("rankk", "ranktest_rs", (df, "y", "grp4", "w"), {}),
    ]
    out = []
    for name, fn, args, kw in entries:
        if only is None or name in only:
            if fn == "ranktest_rs" and any(k.startswith("calib") for k in base):
                continue
            out.append((key("by", fname, tag, f"{by}/{name}"), fn, args, dict(base, **kw)))
    return out


def glm_calls(df, fname, by, design, extra=None, only=None, tag=""):
    base = dict(by_col=by, data=df, **design, **(extra or {}))
    entries = [
        ("glm_gauss", ("yg", ["one", "a1", "x"], "w"), {}),
        ("glm_logit", ("yb", ["one", "a1"], "w"), dict(family="binomial", link="logit")),
        ("glm_pois", ("yc", ["one", "a1"], "w"), dict(family="poisson", link="log")),
        ("glm_nb", ("yc", ["one", "a1"], "w"), dict(family="negative_binomial", link="log", theta=2.0)),
    ]
    return [(key("by", fname, tag, f"{by}/{name}"), "fit_glm_rs", args, dict(base, **kw))
            for name, args, kw in entries if only is None or name in only]


def table_calls(df, fname, design, single, extra=None, tag=""):
    """Tables of the big frame inside domains: the mask, and single levels of the by-columns."""
    out = []
    base = dict(singleton_method=single, **design, **(extra or {}))
    domains = ["mask", "d_byt1000_A1", "d_byz10_AZ", "d_by1000_L0007", "d_by10_L0003", "d_byt10_AM"]
    for dom in domains:
        for way, kw in (("one", {}), ("two", dict(colvar_col="grp4"))):
            out.append((key("by", fname, tag, f"tab/{dom}/{way}/{single}"), "tabulate_rs", (df, "cat", "w"),
                        dict(base, domain_col=dom, **kw)))
    out.append((key("by", fname, tag, f"tab/mask/totals/{single}"), "tabulate_rs", (df, "cat", "w"),
                dict(base, domain_col="mask", compute_totals=True)))
    return out


def with_domains(df: pl.DataFrame) -> pl.DataFrame:
    return df.with_columns(
        (pl.col("byt1000") == "A1").alias("d_byt1000_A1"), (pl.col("byz10") == "AZ").alias("d_byz10_AZ"),
        (pl.col("by1000") == "L0007").alias("d_by1000_L0007"), (pl.col("by10") == "L0003").alias("d_by10_L0003"),
        (pl.col("byt10") == "AM").alias("d_byt10_AM"))


def by_level_calls(chunked, calib):
    big = with_domains(big_frame())
    frames = {"big": big, "big_chunked": chunked(big, 4)}
    out = []
    bys = [f"by{L}" for L in LEVELS] + [f"byt{L}" for L in TINY] + ["byz10"]
    gd = GLM_DESIGN
    # Every function once on every by-column; on byt1000 the functions that fail at its first
    # levels, and the estimators of lesser cost.
    cheap = dict(only=("mean", "quant", "median"))
    for by in bys:
        few = by == "byt1000"
        out += estimator_calls(big, "big", by, TWO_STAGE, None, **(cheap if few else {}))
        out += replicate_calls(big, "big", by, only=("rmean", "rprop", "rquant") if few else None)
        out += test_calls(big, "big", by, TWO_STAGE, None)
        out += glm_calls(big, "big", by, gd, only=("glm_gauss",) if few else None)
    # Domains: the replicate mask (not applied with a by-column but for the association), the
    # test domain, the GLM where-domain (which takes precedence over the by-column).
    for by in ("by10", "by1000", "byt100"):
        out += replicate_calls(big, "big", by, dom="dm", only=("rmean",) if by == "by1000" else None)
        out += test_calls(big, "big", by, TWO_STAGE, None, extra=dict(domain_col="bcat", domain_val="true"),
                          only=("ttest1", "ttest2", "rank2", "rankk"), tag="dom")
        out += glm_calls(big, "big", by, gd, extra=dict(where_col="mask"), only=("glm_gauss", "glm_logit"), tag="where")
    # Every singleton rule, and other designs.
    for single in ("adjust", "center", "ADJUST", "centre"):
        for by in ("by10", "byt100"):
            out += estimator_calls(big, "big", by, TWO_STAGE, single, only=("mean", "prop", "quant"), tag=f"single_{single}",
                                   prop_col="bcat")
            out += test_calls(big, "big", by, TWO_STAGE, single, only=("ttest1", "ttest2", "rankk"), tag=f"single_{single}")
        out += table_calls(big, "big", dict(strata_col="strata", psu_col="psu", fpc_col="fpc"), single)
    designs = {"none": {}, "strata": dict(strata_col="strata"), "psu": dict(psu_col="psu"),
               "sp": dict(strata_col="strata", psu_col="psu"), "spf": dict(strata_col="strata", psu_col="psu", fpc_col="fpc")}
    for dname, design in designs.items():
        g = {k.replace("strata_col", "stratum_name").replace("psu_col", "psu_name").replace("fpc_col", "fpc_name"): v
             for k, v in design.items()}
        for by in ("by10", "byt100"):
            out += estimator_calls(big, "big", by, design, None, only=("mean", "prop", "median"), tag=f"design_{dname}",
                                   prop_col="bcat")
            out += test_calls(big, "big", by, design, None, only=("ttest1", "rankk"), tag=f"design_{dname}")
            out += glm_calls(big, "big", by, g, only=("glm_gauss",), tag=f"design_{dname}")
        out += table_calls(big, "big", design, None, tag=f"design_{dname}")
    out += table_calls(big, "big", TWO_STAGE, None)
    # Calibration requests.
    for cname in ("post", "rake", "cal"):
        ckw = calib[cname]
        for by in ("by10", "byt100"):
            out += estimator_calls(big, "big", by, TWO_STAGE, None, cal=ckw, only=("mean", "total", "prop", "quant", "median"),
                                   tag=cname, prop_col="bcat")
            out += test_calls(big, "big", by, TWO_STAGE, None, extra=ckw, only=("ttest1", "ttest2"), tag=cname)
            out += glm_calls(big, "big", by, gd, extra=ckw, only=("glm_gauss", "glm_nb"), tag=cname)
        # On 1,000 levels: one calibrated estimator or fit per kind of request.
        on_1000 = {"post": ("mean",), "rake": ("quant",), "cal": ("median",)}[cname]
        out += estimator_calls(big, "big", "by1000", TWO_STAGE, None, cal=ckw, only=on_1000, tag=cname)
        if cname == "cal":
            out += glm_calls(big, "big", "by1000", gd, extra=ckw, only=("glm_gauss",), tag=cname)
        out += table_calls(big, "big", TWO_STAGE, None, extra=ckw, tag=cname)
    # Frames stored in several chunks.
    for by in ("by10", "byt100"):
        out += estimator_calls(frames["big_chunked"], "big_chunked", by, TWO_STAGE, None)
        out += replicate_calls(frames["big_chunked"], "big_chunked", by)
        out += test_calls(frames["big_chunked"], "big_chunked", by, TWO_STAGE, None)
        out += glm_calls(frames["big_chunked"], "big_chunked", by, gd)
    out += table_calls(frames["big_chunked"], "big_chunked", TWO_STAGE, None)
    # Hashed UInt64 design ids at or above 2^63.
    u = dict(strata_col="strata_u", psu_col="psu_u")
    for by in ("by100", "byt10"):
        out += estimator_calls(big, "big", by, u, None, only=("mean", "prop", "quant"), tag="uint64_ids", prop_col="bcat")
        out += test_calls(big, "big", by, u, None, tag="uint64_ids")
        out += glm_calls(big, "big", by, dict(stratum_name="strata_u", psu_name="psu_u"), only=("glm_gauss", "glm_nb"),
                         tag="uint64_ids")
    out += table_calls(big, "big", u, None, tag="uint64_ids")
    # A UInt64 by-column: the tests and fits compare its text, the estimators refuse it.
    # One level of two groups among levels of four: the layouts of the two tests meet.
    mixed = big.with_columns(pl.when(pl.col("by10") == "L0003").then(pl.col("grp2").cast(pl.String))
                             .otherwise(pl.col("grp4")).alias("grp_mixed"))
    out.append(("by|big|by10/rank_mixed", "ranktest_rs", (mixed, "y", "grp_mixed", "w"), dict(by_col="by10", **TWO_STAGE)))
    ub = big.with_columns(pl.Series("by_u", mix64(big["by10"].rank("dense").cast(pl.UInt64).to_numpy()) | TOP))
    out += test_calls(ub, "big", "by_u", TWO_STAGE, None, only=("ttest1", "rankk"))
    out += glm_calls(ub, "big", "by_u", gd, only=("glm_gauss",))
    out += estimator_calls(ub, "big", "by_u", TWO_STAGE, None, only=("mean",))
    out += replicate_calls(ub, "big", "by_u")[:1]
    return out


def replicate_quantile_calls():
    """Replicate quantiles and medians: ties, zero weights, missing values, groups, and domains
    given as weights of zero outside them."""
    rng = np.random.default_rng(88)
    n = 3000
    y = np.round(rng.normal(10, 3, n) * 2) / 2  # many ties
    y[rng.random(n) < 0.05] = np.nan
    w = rng.uniform(1, 10, n)
    w[rng.random(n) < 0.05] = 0.0
    g = rng.choice(np.array(["a", "b", "c", "d"]), n).astype(object)
    g[rng.random(n) < 0.03] = None
    g[:4] = ["a", "b", "c", "d"]
    dom = rng.random(n) < 0.6
    cols = {"y": pl.Series(y).fill_nan(None), "w": w, "g": pl.Series(g, dtype=pl.String),
            "wd": np.where(dom, w, 0.0), "tie_w": np.round(w)}
    for r in range(80):
        rw = w * rng.choice(np.array([0.0, 0.5, 1.0, 1.5, 2.0]), n)
        cols[f"r{r}"] = rw
        cols[f"rd{r}"] = np.where(dom, rw, 0.0)
    df = pl.DataFrame(cols)
    out = []
    probs = [0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0]
    for R in (20, 50, 80):
        for dname, wcol, prefix in (("all", "w", "r"), ("dom", "wd", "rd"), ("tiew", "tie_w", "r")):
            if dname == "tiew" and R != 50:
                continue
            rep = dict(rep_weight_cols=[f"{prefix}{r}" for r in range(R)], rep_coefs=[(R - 1.0) / R] * R)
            for center in ("rep_mean", "full_sample"):
                for by in (None, "g"):
                    for meth in (None, "lower", "higher", "middle", "nearest", "linear"):
                        t = f"R{R}/{dname}/{center}/{by}/{meth}"
                        kw = dict(weight_col=wcol, center=center, by_col=by, quantile_method=meth, **rep)
                        out.append((f"rq|{t}|quant", "replicate_quantile", (df, "y"), dict(kw, probs=probs)))
                        out.append((f"rq|{t}|median", "replicate_median", (df, "y"), kw))
            out.append((f"rq|R{R}/{dname}|df", "replicate_quantile", (df, "y"),
                        dict(weight_col=wcol, probs=[0.5], degrees_of_freedom=7, **rep)))
    rep = dict(rep_weight_cols=[f"r{r}" for r in range(20)], rep_coefs=[0.05] * 20)
    out.append(("rq|err/probs_empty", "replicate_quantile", (df, "y"), dict(weight_col="w", probs=[], **rep)))
    out.append(("rq|err/probs_out", "replicate_quantile", (df, "y"), dict(weight_col="w", probs=[-0.1, 1.5], **rep)))
    out.append(("rq|method_unknown", "replicate_median", (df, "y"), dict(weight_col="w", quantile_method="bogus", **rep)))
    out.append(("rq|err/coefs", "replicate_median", (df, "y"), dict(weight_col="w", rep_weight_cols=["r0"], rep_coefs=[1.0, 2.0])))
    return out


def calls(chunked, calib):
    return by_level_calls(chunked, calib) + replicate_quantile_calls()
