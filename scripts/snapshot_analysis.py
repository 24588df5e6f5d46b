"""Snapshot calls of the tables, tests, regressions and the design covariance on small frames.

Every entry is (key, function name, positional arguments, keyword arguments). The frames are the
survey frames of snapshot.py with columns added for these functions: responses for every GLM
family, exposure offsets, group columns of 2 to 6 levels, String columns for the casts, and
UInt64 design identifiers (hashed ids at or above 2^63, a mix of both halves, and small ids).
"""

from __future__ import annotations

import math

import numpy as np
import polars as pl

TOP = np.uint64(1 << 63)


def mix64(v: np.ndarray) -> np.ndarray:
    """SplitMix64's finaliser: a fixed hash of unsigned 64-bit ids."""
    with np.errstate(over="ignore"):
        z = v.astype(np.uint64) + np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def uint64_ids(frame: pl.DataFrame, strata: str, psu: str, ssu: str | None) -> list[pl.Series]:
    """strata_u/psu_u/ssu_u: hashed ids all at or above 2^63; strata_um/psu_um: hashes of both
    halves; strata_us/psu_us: the same design as small UInt64 ids."""
    s_code = frame[strata].rank("dense").cast(pl.UInt64).to_numpy()
    p_code = frame[psu].rank("dense").cast(pl.UInt64).to_numpy()
    pair = s_code * np.uint64(100000) + p_code
    out = [pl.Series("strata_u", mix64(s_code) | TOP, dtype=pl.UInt64),
           pl.Series("psu_u", mix64(pair) | TOP, dtype=pl.UInt64),
           pl.Series("strata_um", mix64(s_code + np.uint64(7)), dtype=pl.UInt64),
           pl.Series("psu_um", mix64(pair + np.uint64(3)), dtype=pl.UInt64),
           pl.Series("strata_us", s_code, dtype=pl.UInt64),
           pl.Series("psu_us", pair, dtype=pl.UInt64)]
    if ssu is not None:
        code = frame[ssu].cast(pl.UInt64).to_numpy()
        out.append(pl.Series("ssu_u", mix64(pair * np.uint64(16) + code) | TOP, dtype=pl.UInt64))
        out.append(pl.Series("ssu_us", code, dtype=pl.UInt64))
    return out


def extend(base: pl.DataFrame, seed: int) -> pl.DataFrame:
    rng = np.random.default_rng(1000 + seed)
    n = base.height
    a1 = base["a1"].to_numpy()
    lin = 0.15 * (a1 - 5.0)
    mu = np.exp(1.0 + lin)
    expo = rng.uniform(0.5, 2.0, n)
    mask = base["mask"].to_numpy()
    z = base["z"].to_numpy()
    txt = [f"{v:.4f}" for v in z]
    txt[1], txt[4] = "7", None
    bad = list(txt)
    bad[2], bad[5] = "abc", "1,5"
    g3 = rng.integers(0, 3, n).astype(object)
    g3[rng.random(n) < 0.05] = None
    g3[:3] = [0, 1, 2]
    cols = [
        pl.Series("one", np.ones(n)),
        pl.Series("yg", 3.0 + 0.4 * a1 + rng.normal(0, 1, n)),
        pl.Series("yb", (rng.random(n) < 1 / (1 + np.exp(-lin))).astype(float)),
        pl.Series("yc", rng.poisson(mu).astype(float)),
        pl.Series("ynb", rng.negative_binomial(1.5, 1.5 / (1.5 + mu)).astype(float)),
        pl.Series("yexp", rng.poisson(100.0 * expo).astype(float)),
        pl.Series("ygam", rng.gamma(5.0, 100.0 * expo / 5.0)),
        pl.Series("lexpo", np.log(expo)),
        pl.Series("off0", np.zeros(n)),
        pl.Series("g3", list(g3), dtype=pl.Int64),
        pl.Series("g5", rng.choice(np.array(["v", "w", "x", "y", "z"]), n)),
        pl.Series("g6", rng.integers(0, 6, n), dtype=pl.Int32),
        pl.Series("dom_str", np.where(mask, "true", "false")),
        pl.Series("dom_tf", np.where(mask, "True", "False")),
        pl.Series("dom_int", mask.astype(np.int64)),
        pl.Series("ytxt", txt, dtype=pl.String),
        pl.Series("ytxt_bad", bad, dtype=pl.String),
    ]
    return base.with_columns(cols).with_columns(uint64_ids(base, "strata", "psu", "ssu"))


# Design columns in the names of the tables and tests (those of snapshot.DESIGNS) and of the GLM.
U64_DESIGNS = {
    "u64_sp": (True, dict(strata_col="strata_u", psu_col="psu_u")),
    "u64_spf": (True, dict(strata_col="strata_u", psu_col="psu_u", fpc_col="fpc")),
    "u64_two": (True, dict(strata_col="strata_u", psu_col="psu_u", ssu_col="ssu_u", fpc_col="fpc", fpc_ssu_col="fpc_ssu")),
    "u64_psu": (True, dict(psu_col="psu_u")),
    "u64_strata": (True, dict(strata_col="strata_u")),
    "u64_mixed": (True, dict(strata_col="strata_um", psu_col="psu_um")),
    "u64_small": (False, dict(strata_col="strata_us", psu_col="psu_us")),
    "u64_small_two": (False, dict(strata_col="strata_us", psu_col="psu_us", ssu_col="ssu_us")),
}
GLM_KEYS = {"strata_col": "stratum_name", "psu_col": "psu_name", "fpc_col": "fpc_name"}


def glm_design(design: dict) -> dict | None:
    if "ssu_col" in design or "fpc_ssu_col" in design:
        return None
    return {GLM_KEYS[k]: v for k, v in design.items()}


def singles_for(dname: str, singleton: list) -> list:
    return singleton if dname not in ("none", "psu", "psu_fpc", "u64_psu") else [None]


def key(*parts) -> str:
    return "|".join(str(p) for p in parts if p != "")


def table_calls(frames, designs, singleton, calib):
    out = []
    for fname, df in frames.items():
        full = fname == "s1"
        for dname, (tagged, design) in designs.items():
            tag = "uint64_ids" if tagged else ""
            for single in singles_for(dname, singleton):
                base = dict(singleton_method=single, **design)
                t = f"{dname}/{single}"
                for way, extra in (("one", {}), ("two", dict(colvar_col="g"))):
                    for totals in (False, True):
                        for dom in (None, "mask"):
                            out.append((key("tab", fname, tag, f"{t}/cat/{way}/tot{totals}/dom{dom}"), "tabulate_rs",
                                        (df, "cat", "w"), dict(base, compute_totals=totals, domain_col=dom, **extra)))
                    if single is None and (full or dname == "spf"):
                        for cname, ckw in calib.items():
                            if cname != "nocal":
                                out.append((key("tab", fname, tag, f"{t}/cat/{way}/{cname}"), "tabulate_rs",
                                            (df, "cat", "w"), dict(base, **ckw, **extra)))
                if full or tagged:
                    out.append((key("tab", fname, tag, f"{t}/icat_bcat"), "tabulate_rs", (df, "icat", "w"),
                                dict(base, colvar_col="bcat")))
                    out.append((key("tab", fname, tag, f"{t}/g3_dm"), "tabulate_rs", (df, "g3", "w"),
                                dict(base, domain_col="dm")))
    df = frames["s1"]
    for dom, tag in (("dom_str", ""), ("dom_int", ""), ("dm", ""), ("bcat", ""), ("dom_tf", "string_cast"), ("g", "string_cast")):
        for way, extra in (("one", {}), ("two", dict(colvar_col="cat"))):
            out.append((key("tab", "s1", tag, f"domain/{dom}/{way}"), "tabulate_rs", (df, "g5", "w"),
                        dict(domain_col=dom, strata_col="strata", psu_col="psu", **extra)))
    out.append(("tab|s1|calib/nokind", "tabulate_rs", (df, "cat", "w"), dict(calib_prev_wgt="w0", calib_cells=["cell"])))
    out.append(("tab|s1|calib/bad_kind", "tabulate_rs", (df, "cat", "w"), dict(calib_kind="bogus", calib_prev_wgt="w0")))
    out.append(("tab|s1|calib/pins_false", "tabulate_rs", (df, "cat", "w"),
                dict(calib_kind="calibration", calib_aux=["a1"], calib_prev_wgt="w0", calib_pins_total=False, colvar_col="g")))
    out.append(("tab|s1|single_col", "tabulate_rs", (df, "cat", "w"), dict(colvar_col="one", strata_col="strata", psu_col="psu")))
    out.append(("tab|s1|empty_domain", "tabulate_rs", (df, "cat", "w"), dict(domain_col="off0", psu_col="psu")))
    out.append(("tab|s1|empty_domain_two", "tabulate_rs", (df, "cat", "w"), dict(colvar_col="g", domain_col="off0")))
    out.append(("tab|s1|nan_fpc", "tabulate_rs", (df.with_columns(pl.lit(math.nan).alias("fpc")), "cat", "w"),
                dict(colvar_col="g", strata_col="strata", psu_col="psu", fpc_col="fpc")))
    return out


def wide_frame(seed: int = 31) -> pl.DataFrame:
    """About 6,000 rows in 40 strata of 2 to 5 PSUs and two single-PSU strata, with a row
    variable of 300 levels (numeric and other texts, skewed sizes) and two of 17 levels."""
    rng = np.random.default_rng(seed)
    rec: dict[str, list] = {k: [] for k in ("strata", "psu", "ssu", "w", "fpc", "fpc_ssu")}
    for h in range(42):
        n_psu = 1 if h >= 40 else int(rng.integers(2, 6))
        f1 = float(rng.uniform(0.02, 0.3))
        for j in range(1, n_psu + 1):
            m, f2 = int(rng.integers(20, 60)), float(rng.uniform(0.05, 0.5))
            rec["strata"] += [h] * m
            rec["psu"] += [j] * m
            rec["ssu"] += list(1 + np.arange(m) % 3)
            rec["w"] += list(rng.uniform(1.0, 40.0, m))
            rec["fpc"] += [1.0 - f1] * m
            rec["fpc_ssu"] += [1.0 - f2] * m
    n = len(rec["w"])
    names = np.array([str(i) if i % 2 else f"k{i:03d}" for i in range(300)], dtype=object)
    share = rng.lognormal(0, 1.5, 300)
    lv = names[rng.choice(300, n, p=share / share.sum())]
    lv[:300] = names
    lv[rng.random(n) < 0.01] = None
    r17 = rng.integers(0, 17, n)
    c17 = np.array([f"c{v:02d}" for v in (r17 + rng.integers(0, 4, n)) % 17], dtype=object)
    c17[rng.random(n) < 0.02] = None
    return pl.DataFrame({**rec, "lv300": pl.Series(lv, dtype=pl.String), "r17": r17, "c17": pl.Series(c17, dtype=pl.String),
                         "dom": rng.random(n) < 0.5, "w0": np.array(rec["w"]) * rng.uniform(0.8, 1.2, n),
                         "cell": rng.integers(0, 3, n)})


def wide_table_calls():
    df = wide_frame()
    designs = {"none": {}, "sp": dict(strata_col="strata", psu_col="psu"),
               "spf": dict(strata_col="strata", psu_col="psu", fpc_col="fpc"),
               "two": dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc", fpc_ssu_col="fpc_ssu")}
    out = []
    for dname, design in designs.items():
        for single in ([None] if dname == "none" else [None, "adjust", "center"]):
            for name, args, extra in (("lv300", (df, "lv300", "w"), {}), ("r17xc17", (df, "r17", "w"), dict(colvar_col="c17"))):
                for totals, dom in ((False, None), (False, "dom"), (True, None)):
                    out.append((f"tab|wide|{dname}/{single}/{name}/tot{totals}/dom{dom}", "tabulate_rs", args,
                                dict(design, singleton_method=single, compute_totals=totals, domain_col=dom, **extra)))
            out.append((f"tab|wide|{dname}/{single}/r17xc17/post", "tabulate_rs", (df, "r17", "w"),
                        dict(design, singleton_method=single, colvar_col="c17", calib_kind="poststratification",
                             calib_cells=["cell"], calib_prev_wgt="w0")))
    return out


def test_calls(frames, designs, singleton, calib):
    out = []
    scores = [None, "wilcoxon", "vanderwaerden", "median", "KRUSKAL_WALLIS", "Vander_Waerden", "kruskal__wallis"]
    for fname, df in frames.items():
        full = fname == "s1"
        for dname, (tagged, design) in designs.items():
            tag = "uint64_ids" if tagged else ""
            for single in singles_for(dname, singleton):
                base = dict(singleton_method=single, **design)
                t = f"{dname}/{single}"
                tt = [("one", {}), ("one_null", dict(null_value=40.0)), ("one_dom", dict(domain_col="g", domain_val="a")),
                      ("one_dom_int", dict(domain_col="icat", domain_val="1")), ("one_by", dict(by_col="g")),
                      ("one_by_int", dict(by_col="icat")), ("one_by_dom", dict(by_col="g", domain_col="bcat", domain_val="true")),
                      ("two", dict(group_col="cell2")), ("two_bool", dict(group_col="bcat", null_value=1.5)),
                      ("two_dom", dict(group_col="cell2", domain_col="g", domain_val="b")),
                      ("two_by", dict(group_col="cell2", by_col="g"))]
                for name, kw in tt:
                    out.append((key("ttest", fname, tag, f"{t}/{name}"), "ttest_rs", (df, "y", "w"), dict(base, **kw)))
                if single is None and (full or dname in ("spf", "two")):
                    for cname, ckw in calib.items():
                        if cname != "nocal":
                            for name, kw in (("one", {}), ("two", dict(group_col="cell2")), ("one_by", dict(by_col="g"))):
                                out.append((key("ttest", fname, tag, f"{t}/{name}/{cname}"), "ttest_rs", (df, "y", "w"),
                                            dict(base, **kw, **ckw)))
                methods = scores if full or dname in ("sp", "two") else [None]
                for score in methods:
                    for grp in ("cell2", "g3", "g", "g5", "g6"):
                        out.append((key("rank", fname, tag, f"{t}/{grp}/{score}"), "ranktest_rs", (df, "y", grp, "w"),
                                    dict(base, score_method=score)))
                for name, grp, kw in (("dom", "g3", dict(domain_col="g", domain_val="c")),
                                      ("dom2", "cell2", dict(domain_col="bcat", domain_val="false")),
                                      ("by", "cell2", dict(by_col="g")), ("by_k", "g3", dict(by_col="bcat")),
                                      ("by_dom", "g5", dict(by_col="cell2", domain_col="g", domain_val="a")),
                                      ("z", "g6", {})):
                    yv = "z" if name == "z" else "y"
                    out.append((key("rank", fname, tag, f"{t}/{name}"), "ranktest_rs", (df, yv, grp, "w"), dict(base, **kw)))
    # by and group columns of hashed UInt64 values are compared as text: no tag.
    df = frames["s1"]
    out.append(("ttest|s1|by_u64", "ttest_rs", (df, "y", "w"), dict(by_col="strata_u", psu_col="psu")))
    out.append(("ttest|s1|group_u64", "ttest_rs", (df.filter(pl.col("strata").is_in(["h0", "h1"])), "y", "w"),
                dict(group_col="strata_u", psu_col="psu")))
    out.append(("rank|s1|group_u64", "ranktest_rs", (df, "y", "strata_u", "w"), dict(psu_col="psu")))
    return out


FAMILIES = [
    ("gaussian", ["identity", "log", "inverse"], "yg"),
    ("binomial", ["logit", "probit", "cauchit", "cloglog", "log", "identity"], "yb"),
    ("poisson", ["log", "sqrt", "identity"], "yc"),
    ("gamma", ["inverse", "log", "identity"], "z"),
    ("inverse_gaussian", ["inverse_squared", "log", "inverse"], "z"),
    ("negative_binomial", ["log", "sqrt", "identity"], "ynb"),
]


def glm_calls(frames, designs, calib):
    out = []
    X = ["one", "a1", "a2"]

    def add(k, y, x, **kw):
        out.append((k, "fit_glm_rs", (y, x, "w"), kw))

    for fname, df in frames.items():
        full = fname == "s1"
        for dname, (tagged, design) in designs.items():
            gd = glm_design(design)
            if gd is None:
                continue
            tag = "uint64_ids" if tagged else ""
            for family, links, y in FAMILIES:
                for link in links:
                    thetas = [None, 2.0] if family == "negative_binomial" else [None]
                    for theta in thetas:
                        add(key("glm", fname, tag, f"{dname}/{family}/{link}/theta{theta}"), y, X, family=family, link=link,
                            theta=theta, data=df, **gd)
            if not (full or tagged):
                continue
            # Exposure offsets, and an offset of zeros: the null deviance's intercept search.
            for family, y, off in (("poisson", "yexp", "lexpo"), ("gamma", "ygam", "lexpo"), ("poisson", "yc", "off0"),
                                   ("gamma", "z", "off0"), ("negative_binomial", "ynb", "lexpo"), ("poisson", "yc", "lexpo")):
                for theta in ([None, 2.0] if family == "negative_binomial" else [None]):
                    add(key("glm", fname, tag, "offset_null_deviance", f"{dname}/{family}/{y}/{off}/theta{theta}"), y,
                        ["one", "a1"], family=family, link="log", offset_name=off, theta=theta, data=df, **gd)
            add(key("glm", fname, tag, "offset_null_deviance", f"{dname}/offset_iter0"), "yexp", ["one"], family="poisson",
                link="log", offset_name="lexpo", max_iter=0, data=df, **gd)
            for where in ("mask", "dm", "dom_int", "dom_str"):
                add(key("glm", fname, tag, f"{dname}/where/{where}"), "yb", X, family="binomial", link="logit", where_col=where,
                    data=df, **gd)
            add(key("glm", fname, tag, f"{dname}/where_by"), "yg", X, where_col="mask", by_col="nope", data=df, **gd)
            for by in ("g", "g3", "cell2", "bcat"):
                add(key("glm", fname, tag, f"{dname}/by/{by}"), "yc", ["one", "a1"], family="poisson", link="log",
                    by_col=by, data=df, **gd)
            add(key("glm", fname, tag, f"{dname}/by/nb"), "ynb", ["one", "a1"], family="negative_binomial", link="log",
                by_col="cell2", data=df, **gd)
            for cname, ckw in calib.items():
                for family, link, y, theta in (("gaussian", "identity", "yg", None), ("binomial", "logit", "yb", None),
                                               ("negative_binomial", "log", "ynb", None),
                                               ("negative_binomial", "log", "ynb", 2.0)):
                    add(key("glm", fname, tag, f"{dname}/{cname}/{family}/{theta}"), y, X, family=family, link=link,
                        theta=theta, data=df, **gd, **ckw)
                add(key("glm", fname, tag, f"{dname}/{cname}/by"), "yg", X, by_col="g", data=df, **gd, **ckw)
            for it in (0, 1, 2, 3):
                add(key("glm", fname, tag, f"{dname}/iter{it}"), "yb", X, family="binomial", link="logit", max_iter=it,
                    data=df, **gd)
                add(key("glm", fname, tag, f"{dname}/nb_iter{it}"), "ynb", X, family="negative_binomial", link="log",
                    max_iter=it, data=df, **gd)
            for tol in (math.nan, 0.0, -1.0, 1e-3):
                add(key("glm", fname, tag, f"{dname}/tol{tol}"), "yb", X, family="binomial", link="logit", tol=tol,
                    max_iter=7, data=df, **gd)
    df = frames["s1"]
    for fam in ("Gaussian", "POISSON", "NegativeBinomial", "Negative_Binomial", "Inverse_Gaussian"):
        add(f"glm|s1|spell/{fam}", "yc", ["one", "a1"], family=fam, link="Log", data=df)
    add("glm|s1|theta_ignored", "yc", ["one", "a1"], family="poisson", link="log", theta=3.0, data=df)
    add("glm|s1|default_link", "yb", ["one", "a1"], family="binomial", data=df)
    add("glm|s1|calib/nokind", "yg", X, calib_prev_wgt="w0", calib_cells=["cell"], data=df)
    add("glm|s1|calib/new_wgt", "yg", X, calib_kind="poststratification", calib_cells=["cell"], calib_prev_wgt="w0",
        calib_new_wgt="w", data=df)
    # Strings cast to Float64 (numeric texts: no tag) and to Boolean (texts beyond true/false: tagged).
    dft = df.with_columns(pl.when(pl.col("ytxt").is_null()).then(pl.lit("1.0")).otherwise(pl.col("ytxt")).alias("ytxt"),
                          pl.when(pl.col("ytxt_bad").is_null()).then(pl.lit("1.0")).otherwise(pl.col("ytxt_bad"))
                          .alias("ytxt_bad"))
    add("glm|s1|cast/y_text", "ytxt", ["one", "a1"], family="gamma", link="log", data=dft)
    add("glm|s1|cast/x_text", "yg", ["one", "ytxt"], data=dft)
    add("glm|s1|string_cast|cast/y_bad", "ytxt_bad", ["one", "a1"], family="gamma", link="log", data=dft)
    add("glm|s1|string_cast|cast/x_bad", "yg", ["one", "ytxt_bad"], data=dft)
    add("glm|s1|string_cast|cast/where_tf", "yg", X, where_col="dom_tf", data=df)
    add("glm|s1|string_cast|cast/where_g", "yg", X, where_col="g", data=df)
    out += glm_error_calls()
    return out


def glm_error_calls():
    out = []
    f = pl.DataFrame({
        "y": [1.0, 2.0, 4.0, 3.0, 5.0, 7.0], "x": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], "one": [1.0] * 6,
        "w": [1.0, 2.0, 1.0, 1.0, 2.0, 1.0], "yn": [1.0, None, 2.0, 3.0, 4.0, 5.0],
        "xn": [1.0, 2.0, None, 3.0, 4.0, 5.0], "wn": [1.0, None, 1.0, 1.0, 1.0, 1.0],
        "yi": [1.0, 2.0, math.inf, 3.0, 4.0, 5.0], "xi": [1.0, 2.0, 3.0, math.nan, 4.0, 5.0],
        "oi": [0.0, 0.0, 0.0, 0.0, -math.inf, 0.0], "x2": [0.0, 2.0, 4.0, 6.0, 8.0, 10.0],
        "w0": [0.0] * 6, "wneg": [-1.0, 1.0, -1.0, -1.0, 0.5, -0.2], "s": [1.5] * 6, "t": ["a"] * 6,
        "l": [[1.0]] * 6, "i": [1] * 6, "p": ["a"] * 6, "region": ["a", "a", "a", "b", "b", "b"],
        "flat": [3.0] * 6, "under": [2.0, 2.0, 3.0, 2.0, 3.0, 2.0],
    })
    cases = [
        dict(family="binom"), dict(family=" gaussian", link="bad"), dict(family="Negative_Binomial", theta=0.0, link="bad"),
        dict(family="negativebinomial", theta=-1.0), dict(family="negativebinomial", theta=math.nan),
        dict(family="negativebinomial", theta=math.inf), dict(link=" logit"), dict(link="Logistic", y="yn"),
        dict(y="yn", w="wn", x=["xn"]), dict(w="wn", x=["xn"]), dict(x=["one", "xn"]), dict(x=["x"], w="w0"),
        dict(x=["one", "x"], w="wneg"), dict(y="yi", x=["one", "xi"], offset_name="oi"), dict(x=["one", "xi"], offset_name="oi"),
        dict(offset_name="oi"), dict(x=["one", "x", "x2"]), dict(stratum_name="s"), dict(stratum_name="t", psu_name="x"),
        dict(x=["one", "l"]), dict(offset_name="yn"), dict(offset_name="l"), dict(where_col="l"), dict(by_col="l"),
        dict(stratum_name="i", psu_name="p"), dict(y="flat", x=["one"], family="negative_binomial", link="log"),
        dict(y="under", x=["one"], family="negative_binomial", link="log"),
        dict(y="flat", x=["one"], family="negative_binomial", link="nope"),
        dict(x=["one", "x", "x2"], by_col="region"), dict(x=["one", "x"], by_col="region"),
        dict(y="a", w="b", x=["c"]), dict(w="b", x=["one", "c"], stratum_name="d"), dict(x=["one", "c", "e"]),
        dict(stratum_name="d", psu_name="e"), dict(psu_name="e", offset_name="f"), dict(offset_name="f", where_col="g2"),
        dict(where_col="g2", by_col="g"), dict(by_col="g2"), dict(max_iter=-1), dict(max_iter=None), dict(family=None),
        dict(link=None), dict(tol=None), dict(theta="2"), dict(x="x"), dict(data=None),
    ]
    for i, kw in enumerate(cases):
        kw = dict(kw)
        y, x, w = kw.pop("y", "y"), kw.pop("x", ["one", "x"]), kw.pop("w", "w")
        kw.setdefault("data", f)
        out.append((f"glm|err|{i}", "fit_glm_rs", (y, x, w), kw))
    return out


def vcov_calls(frames, designs):
    out = []
    sets = {"none": [], "y": ["y"], "three": ["y", "z", "a1"], "four": ["x", "w", "a2", "yc"]}
    for fname, df in frames.items():
        for dname, (tagged, design) in designs.items():
            gd = {k: v for k, v in design.items() if k in ("strata_col", "psu_col", "fpc_col")}
            if len(gd) != len(design):
                continue
            tag = "uint64_ids" if tagged else ""
            for sname, cols in sets.items():
                out.append((key("dvcov", fname, tag, f"{dname}/{sname}"), "design_vcov_rs", (df, cols), gd))
    df = frames["s1"]
    out.append(("dvcov|s1|int_cols", "design_vcov_rs", (df, ["icat", "cell", "bcat"]), dict(strata_col="strata", psu_col="psu")))
    out.append(("dvcov|s1|text", "design_vcov_rs", (df, ["ytxt", "z"]), dict(strata_col="strata", psu_col="psu")))
    out.append(("dvcov|s1|string_cast|text_bad", "design_vcov_rs", (df, ["ytxt_bad", "z"]), dict(strata_col="strata", psu_col="psu")))
    out.append(("dvcov|s1|tuple_cols", "design_vcov_rs", (df, ("y", "z")), {}))
    for i, (cols, kw) in enumerate([([], dict(strata_col="nope", psu_col="nope")), (["nope"], {}), (["y"], dict(strata_col="nope")),
                                    (["y"], dict(psu_col="x")), (["y"], dict(fpc_col="g")), (["g5"], {}), ("y", {}),
                                    (["y"], dict(strata_col="strata", psu_col="psu", fpc_col="nope"))]):
        out.append((f"dvcov|err|{i}", "design_vcov_rs", (df, cols), kw))
    return out


def categorical_error_calls(base: pl.DataFrame):
    f = base.head(30).with_columns(
        pl.col("y").cast(pl.Float32).alias("y32"), pl.lit(0.0).alias("w0z"), pl.lit([1]).alias("lst"),
        pl.Series("y_nan", [None] * 30, dtype=pl.Float64), pl.col("psu").cast(pl.Float64).alias("psu_f"),
        pl.Series("gg", ["a", "b", "c"] * 10), pl.Series("onegrp", ["a"] * 30), pl.Series("half", ["a"] * 15 + ["b"] * 15),
        pl.col("w").cast(pl.Float32).alias("w32"))
    dup = f.with_columns(pl.col("gg").alias("__qel_by_domain__"))
    cases = [
        ("tabulate_rs", ("g", "w"), dict(domain_col="nope", strata_col="nope2")),
        ("tabulate_rs", ("g", "w"), dict(domain_col="lst")),
        ("tabulate_rs", ("g", "w32"), dict(strata_col="nope")),
        ("tabulate_rs", ("g", "w"), dict(strata_col="nope", fpc_col="y32")),
        ("tabulate_rs", ("g", "w"), dict(fpc_ssu_col="y32")),
        ("tabulate_rs", ("lst", "w"), {}),
        ("tabulate_rs", ("g", "w0z"), dict(strata_col="strata", psu_col="psu")),
        ("tabulate_rs", ("g", "w0z"), dict(strata_col="lst")),
        ("tabulate_rs", ("g", "w0z"), dict(strata_col="strata", psu_col="psu", ssu_col="lst")),
        ("tabulate_rs", ("g", "w"), dict(compute_totals=None)),
        ("tabulate_rs", ("g", "w"), dict(calib_cells="ps")),
        ("tabulate_rs", ("g", "w"), dict(colvar_col="nope")),
        ("ttest_rs", ("y", "w"), dict(by_col="nope", strata_col="nope2")),
        ("ttest_rs", ("y32", "w"), dict(strata_col="nope")),
        ("ttest_rs", ("y32", "w"), dict(fpc_col="w32")),
        ("ttest_rs", ("y32", "w"), {}),
        ("ttest_rs", ("y", "w0z"), dict(strata_col="lst")),
        ("ttest_rs", ("y", "w0z"), dict(domain_col="gg", domain_val="a", strata_col="lst")),
        ("ttest_rs", ("y", "w"), dict(psu_col="psu_f")),
        ("ttest_rs", ("y", "w"), dict(group_col="gg")),
        ("ttest_rs", ("y", "w"), dict(group_col="onegrp")),
        ("ttest_rs", ("y_nan", "w"), dict(group_col="half")),
        ("ttest_rs", ("y", "w"), dict(group_col="nope")),
        ("ttest_rs", ("y", "w"), dict(null_value=None)),
        ("ttest_rs", ("y", "w"), dict(null_value="5")),
        ("ttest_rs", ("y", "w"), dict(group_col="half", by_col="gg")),
        ("ranktest_rs", ("y", "onegrp", "w"), {}),
        ("ranktest_rs", ("y", "gg", "w0z"), {}),
        ("ranktest_rs", ("y", "gg", "w"), dict(strata_col="lst")),
        ("ranktest_rs", ("y", "gg", "w"), dict(strata_col="strata", psu_col="psu", ssu_col="psu_f")),
        ("ranktest_rs", ("y", "half", "w"), dict(ssu_col="psu_f", psu_col="psu")),
        ("ranktest_rs", ("y", "half", "w32"), {}),
        ("ranktest_rs", ("y", "half", "w"), dict(by_col="gg", domain_col="nope", domain_val="a")),
        ("ranktest_rs", ("y", "nope", "w"), {}),
    ]
    out = [(f"cat|err|{i}/{fn}", fn, (f, *args), kw) for i, (fn, args, kw) in enumerate(cases)]
    out.append(("cat|err|dup/ttest", "ttest_rs", (dup, "y", "w"), dict(by_col="gg")))
    out.append(("cat|err|dup/rank", "ranktest_rs", (dup, "y", "half", "w"), dict(by_col="gg")))
    out.append(("cat|err|dup/tab_no_by", "tabulate_rs", (dup, "g", "w"), {}))
    return out


def estimator_u64_calls(frames, calib):
    """The linearization estimators on hashed and small UInt64 design ids."""
    out = []
    for fname, df in frames.items():
        for dname, (tagged, design) in U64_DESIGNS.items():
            tag = "uint64_ids" if tagged else ""
            for single in (None, "adjust"):
                for by in (None, "g"):
                    base = dict(weight_col="w", singleton_method=single, by_col=by, **design)
                    t = f"{dname}/{single}/{by}"
                    out.append((key("est", fname, tag, f"mean/{t}"), "taylor_mean", (df, "y"), base))
                    out.append((key("est", fname, tag, f"total/{t}"), "taylor_total", (df, "y"), base))
                    out.append((key("est", fname, tag, f"ratio/{t}"), "taylor_ratio", (df, "y", "x"), base))
                    out.append((key("est", fname, tag, f"prop/{t}"), "taylor_prop", (df, "cat"), base))
                    out.append((key("est", fname, tag, f"quant/{t}"), "taylor_quantile", (df, "y"),
                                dict(base, probs=[0.25, 0.5], quantile_method="linear")))
                    out.append((key("est", fname, tag, f"median/{t}"), "taylor_median", (df, "z"), base))
                    out.append((key("est", fname, tag, f"assoc/{t}"), "taylor_assoc", (df, ["y"], ["x"], "corr"), base))
                    if by is None:
                        m = {k: v for k, v in base.items() if k != "by_col"}
                        out.append((key("est", fname, tag, f"mean_multi/{t}"), "taylor_mean_multi", (df, ["y", "z"]), m))
                        out.append((key("est", fname, tag, f"total_multi/{t}"), "taylor_total_multi", (df, ["y", "z"]), m))
                        out.append((key("est", fname, tag, f"ratio_multi/{t}"), "taylor_ratio_multi", (df, ["y"], ["x"]), m))
                        out.append((key("est", fname, tag, f"prop_multi/{t}"), "taylor_prop_multi", (df, ["cat", "bcat"]), m))
                        out.append((key("est", fname, tag, f"quant_multi/{t}"), "taylor_quantile_multi", (df, ["y", "z"]),
                                    dict(m, probs=[0.5], quantile_method="lower")))
                        out.append((key("est", fname, tag, f"median_multi/{t}"), "taylor_median_multi", (df, ["z"]),
                                    dict(m, **calib["post"])))
                    out.append((key("est", fname, tag, f"mean_cal/{t}"), "taylor_mean", (df, "y"), dict(base, **calib["cal"])))
    return out


def calls(survey, chunked, designs, singleton, calib):
    s1, s2 = extend(survey(1), 1), extend(survey(2), 2)
    frames = {"s1": s1, "s2": s2, "s1_chunked": chunked(s1)}
    all_designs = {k: (False, v) for k, v in designs.items()}
    all_designs.update(U64_DESIGNS)
    out = table_calls(frames, all_designs, singleton, calib) + wide_table_calls()
    out += test_calls(frames, all_designs, singleton, calib)
    out += glm_calls(frames, all_designs, calib)
    out += vcov_calls(frames, all_designs)
    out += categorical_error_calls(s1)
    out += estimator_u64_calls({"s1": s1, "s1_chunked": frames["s1_chunked"]}, calib)
    return out
