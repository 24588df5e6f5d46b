"""Records the results of many calls of ttest_rs and ranktest_rs, bit for bit, and compares a
later build against such a record: every by-level form (1 to 1,000 levels, levels that
interleave across strata and PSUs, missing and integer by-values, a by-column named like a
result column), domains, calibration requests, singleton rules, two-stage designs with both
FPCs, failing levels and their messages, frames of several chunks per column, non-finite
values and whole-sample calls of the k-sample test with many groups.

    .venv/bin/python scripts/record_tests.py record FILE
    .venv/bin/python scripts/record_tests.py compare FILE

A result is written as text: every float as its hex image (NaN as "nan"), every string and
column name, or the exception's type and message.
"""

from __future__ import annotations

import json
import math
import sys
import time

import numpy as np
import polars as pl

from qel_rs import _internal as qel


def image(value) -> object:
    if isinstance(value, pl.DataFrame):
        return {"schema": [f"{n}:{t}" for n, t in value.schema.items()],
                "rows": [[image(v) for v in r] for r in value.rows()]}
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value.hex()
    return value


def survey(seed: int, n_psu_range=(2, 6), rows=(3, 12), n_strata: int = 8, shuffle: bool = False) -> pl.DataFrame:
    """Strata of PSUs numbered within strata (the last stratum a singleton), 1-3 SSUs per PSU,
    missing values in y, the groups and the by-columns, zero and negative weights."""
    rng = np.random.default_rng(seed)
    rec: dict[str, list] = {k: [] for k in ("strata", "psu", "ssu", "w", "fpc", "fpc_ssu")}
    for h in range(n_strata):
        n_psu = 1 if h == n_strata - 1 else int(rng.integers(*n_psu_range))
        f1 = float(rng.uniform(0.02, 0.3))
        for j in range(1, n_psu + 1):
            f2 = float(rng.uniform(0.05, 0.5))
            n_ssu = int(rng.integers(1, 4))
            for r in range(int(rng.integers(*rows))):
                rec["strata"].append(f"h{h}")
                rec["psu"].append(j)
                rec["ssu"].append(1 + r % n_ssu)
                rec["w"].append(float(rng.uniform(2.0, 30.0)))
                rec["fpc"].append(1.0 - f1)
                rec["fpc_ssu"].append(1.0 - f2)
    n = len(rec["w"])
    w = np.array(rec["w"])
    w[rng.random(n) < 0.04] = 0.0
    y = 40.0 + rng.normal(0, 8, n) + np.array(rec["psu"]) * 2.0
    y = np.round(y, 1)  # ties
    y[rng.random(n) < 0.06] = np.nan
    groups = np.array(["a", "b", "c", "d"])
    g = rng.choice(groups, n).astype(object)
    g[rng.random(n) < 0.05] = None
    g[:4] = groups
    g2 = rng.choice(np.array(["u", "v"]), n).astype(object)
    g2[rng.random(n) < 0.05] = None
    by = rng.choice(np.array(["lo", "mid", "hi", "10", "2"]), n).astype(object)
    by[rng.random(n) < 0.05] = None
    iby = rng.integers(0, 12, n).astype(float)
    iby[rng.random(n) < 0.05] = np.nan
    dom = rng.choice(np.array(["in", "out"]), n).astype(object)
    dom[rng.random(n) < 0.05] = None
    neg = [None if rng.random() < 0.05 else int(v) for v in rng.integers(-15, 16, n)]
    wide = rng.choice(np.array([-(2**62), -3, 7, 2**62, 2**63 - 1]), n)
    f = pl.DataFrame([
        pl.Series("strata", rec["strata"], dtype=pl.String),
        pl.Series("psu", rec["psu"], dtype=pl.Int64),
        pl.Series("psu_s", [f"p{p}" for p in rec["psu"]], dtype=pl.String),
        pl.Series("ssu", rec["ssu"], dtype=pl.Int64),
        pl.Series("w", w),
        pl.Series("fpc", rec["fpc"]),
        pl.Series("fpc_ssu", rec["fpc_ssu"]),
        pl.Series("y", [None if math.isnan(v) else float(v) for v in y], dtype=pl.Float64),
        pl.Series("g", g.tolist(), dtype=pl.String),
        pl.Series("g2", g2.tolist(), dtype=pl.String),
        pl.Series("gi", rng.integers(0, 3, n), dtype=pl.Int32),
        pl.Series("by", by.tolist(), dtype=pl.String),
        pl.Series("iby", [None if math.isnan(v) else int(v) for v in iby], dtype=pl.Int64),
        pl.Series("dom", dom.tolist(), dtype=pl.String),
        pl.Series("idom", rng.integers(0, 2, n), dtype=pl.Int64),
        pl.Series("ps", rng.integers(0, 3, n), dtype=pl.Int32),
        pl.Series("x1", rng.uniform(0, 10, n)),
        pl.Series("many", rng.integers(0, 1000, n), dtype=pl.Int64),
        pl.Series("hundred", [f"L{v}" for v in rng.integers(0, 100, n)], dtype=pl.String),
        pl.Series("one_level", ["only"] * n, dtype=pl.String),
        pl.Series("neg", neg, dtype=pl.Int64),
        pl.Series("i32", neg, dtype=pl.Int32),
        pl.Series("u32", rng.integers(0, 25, n), dtype=pl.UInt32),
        pl.Series("wide", wide, dtype=pl.Int64),
        pl.Series("i8", neg, dtype=pl.Int8),
        pl.Series("flag", rng.random(n) < 0.5, dtype=pl.Boolean),
    ])
    if shuffle:
        f = f.sample(fraction=1.0, shuffle=True, seed=seed)
    return f


def chunked(frame: pl.DataFrame, pieces: int = 3) -> pl.DataFrame:
    n = frame.height
    cuts = sorted({0, n, *(max(0, min(n, (n * k) // pieces + k)) for k in range(1, pieces))})
    parts = [frame.slice(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a] or [frame]
    return pl.concat(parts, rechunk=False)


DESIGNS = {
    "none": {},
    "strata": dict(strata_col="strata"),
    "psu": dict(psu_col="psu_s"),
    "sp": dict(strata_col="strata", psu_col="psu"),
    "spf": dict(strata_col="strata", psu_col="psu", fpc_col="fpc"),
    "spf_adjust": dict(strata_col="strata", psu_col="psu", fpc_col="fpc", singleton_method="adjust"),
    "sp_center": dict(strata_col="strata", psu_col="psu_s", singleton_method="CENTER"),
    "two_stage": dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc", fpc_ssu_col="fpc_ssu"),
    "two_stage_adjust": dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc",
                             fpc_ssu_col="fpc_ssu", singleton_method="adjust"),
    "psu_ssu": dict(psu_col="psu_s", ssu_col="ssu", fpc_col="fpc", fpc_ssu_col="fpc_ssu"),
}

BYS = [None, "by", "iby", "many", "hundred", "one_level", "y", "n", "g", "strata", "dom", "type", "neg", "i32", "u32",
       "wide", "i8", "flag"]


def frames() -> dict[str, pl.DataFrame]:
    out = {}
    base = survey(5)
    out["base"] = base
    out["chunked"] = chunked(base, 4)
    out["shuffled"] = survey(6, shuffle=True)
    big = survey(7, n_psu_range=(5, 30), rows=(5, 40), n_strata=12)
    out["big"] = big
    # non-finite and extreme inputs
    yv = base["y"].to_numpy().copy()
    yv[10] = np.inf
    out["inf_y"] = base.with_columns(pl.Series("y", yv))
    wv = base["w"].to_numpy().copy()
    wv[7] = -3.0
    wv[12] = -50.0
    out["neg_w"] = base.with_columns(pl.Series("w", wv))
    wv2 = base["w"].to_numpy().copy()
    wv2[3] = np.inf
    out["inf_w"] = base.with_columns(pl.Series("w", wv2))
    out["nan_y"] = base.with_columns(pl.when(pl.col("x1") < 1).then(float("nan")).otherwise(pl.col("y")).alias("y"))
    out["huge_y"] = base.with_columns((pl.col("y") * 1e300).alias("y"))
    out["tiny_w"] = base.with_columns((pl.col("w") * 1e-300).alias("w"))
    # a non-finite value or weight inside one level only; influences that overflow outside a level;
    # a level whose weights sum to exactly 0
    by = base["by"].to_list()
    lo = [i for i, b in enumerate(by) if b == "lo"]
    mid = [i for i, b in enumerate(by) if b == "mid"]
    yv = base["y"].to_numpy().copy()
    yv[lo[3]] = np.inf
    out["inf_y_lo"] = base.with_columns(pl.Series("y", yv))
    wv = base["w"].to_numpy().copy()
    wv[lo[2]] = np.inf
    out["inf_w_lo"] = base.with_columns(pl.Series("w", wv))
    wv = base["w"].to_numpy().copy()
    wv[lo[4]] = np.nan
    out["nan_w_lo"] = base.with_columns(pl.Series("w", wv))
    scale = np.where(np.isin(np.arange(base.height), mid), 1e-29, 1.0)
    out["overflow"] = base.with_columns(pl.Series("w", base["w"].to_numpy() * scale),
                                        (pl.col("y") * 1e281).alias("y"))
    wv = base["w"].to_numpy().copy()
    for j, i in enumerate(mid):
        wv[i] = 3.0 if j % 2 == 0 else -3.0
    if len(mid) % 2:
        wv[mid[-1]] = 0.0
    out["cancel"] = base.with_columns(pl.Series("w", wv))
    out["mixed_zero"] = base.with_columns(
        pl.when(pl.col("x1") < 2).then(-0.0).otherwise(pl.col("y") - pl.col("y").mean()).alias("y"))
    return out


def call_list():
    fs = frames()
    calls = []
    # ttest_rs
    for fname in ("base", "chunked", "shuffled", "big"):
        f = fs[fname]
        for dname, d in DESIGNS.items():
            for by in BYS:
                for group in (None, "g2", "gi"):
                    for dom in (None, ("dom", "in"), ("idom", "1")):
                        if fname == "big" and dom is not None and by not in (None, "many"):
                            continue
                        kw = dict(d)
                        if by:
                            kw["by_col"] = by
                        if group:
                            kw["group_col"] = group
                        if dom:
                            kw["domain_col"], kw["domain_val"] = dom
                        key = f"ttest|{fname}|{dname}|by={by}|g={group}|dom={dom}"
                        calls.append((key, "ttest_rs", f, ("y", "w"), kw))
    # null values and calibration
    f = fs["base"]
    for by in (None, "by", "many"):
        for group in (None, "g2"):
            for null in (0.0, 41.5):
                kw = dict(DESIGNS["spf"], null_value=null)
                if by:
                    kw["by_col"] = by
                if group:
                    kw["group_col"] = group
                calls.append((f"ttest_null|{by}|{group}|{null}", "ttest_rs", f, ("y", "w"), kw))
            for cname, ckw in {
                "post": dict(calib_kind="poststratification", calib_cells=["ps"], calib_prev_wgt="w"),
                "rake": dict(calib_kind="raking", calib_cells=["ps", "gi"], calib_prev_wgt="w", calib_new_wgt="x1"),
                "lin": dict(calib_kind="calibration", calib_aux=["x1"], calib_prev_wgt="w", calib_pins_total=False),
            }.items():
                for dname in ("spf", "two_stage", "none", "strata"):
                    kw = dict(DESIGNS[dname], **ckw)
                    if by:
                        kw["by_col"] = by
                    if group:
                        kw["group_col"] = group
                    calls.append((f"ttest_calib|{cname}|{dname}|{by}|{group}", "ttest_rs", f, ("y", "w"), kw))
                    kw = dict(kw, domain_col="dom", domain_val="in")
                    calls.append((f"ttest_calib_dom|{cname}|{dname}|{by}|{group}", "ttest_rs", f, ("y", "w"), kw))
    # ranktest_rs
    for fname in ("base", "chunked", "shuffled", "big"):
        f = fs[fname]
        for dname, d in DESIGNS.items():
            for by in BYS:
                for group in ("g2", "g", "gi"):
                    for method in (None, "vanderwaerden", "median", "kruskalwallis"):
                        if method is not None and (by not in (None, "by", "many") or dname not in ("spf", "two_stage")):
                            continue
                        for dom in (None, ("dom", "in")):
                            kw = dict(d)
                            if by:
                                kw["by_col"] = by
                            if method:
                                kw["score_method"] = method
                            if dom:
                                kw["domain_col"], kw["domain_val"] = dom
                            key = f"rank|{fname}|{dname}|by={by}|g={group}|m={method}|dom={dom}"
                            calls.append((key, "ranktest_rs", f, ("y", group, "w"), kw))
    # non-finite and extreme inputs
    for fname in ("inf_y", "neg_w", "inf_w", "nan_y", "huge_y", "tiny_w", "mixed_zero", "inf_y_lo", "inf_w_lo",
                  "nan_w_lo", "overflow", "cancel"):
        f = fs[fname]
        for dname in ("spf", "none", "two_stage"):
            for by in (None, "by", "many"):
                kw = dict(DESIGNS[dname])
                if by:
                    kw["by_col"] = by
                calls.append((f"odd_t1|{fname}|{dname}|{by}", "ttest_rs", f, ("y", "w"), kw))
                calls.append((f"odd_t2|{fname}|{dname}|{by}", "ttest_rs", f, ("y", "w"), dict(kw, group_col="g2")))
                for group in ("g2", "g"):
                    for method in (None, "median", "vanderwaerden"):
                        calls.append((f"odd_r|{fname}|{dname}|{by}|{group}|{method}", "ranktest_rs", f,
                                      ("y", group, "w"), dict(kw, score_method=method)))
    # 1,000 and 100 levels that each hold both groups
    wide = survey(9, n_psu_range=(10, 30), rows=(40, 100), n_strata=20)
    for dname in ("spf", "two_stage_adjust", "none", "sp_center", "strata"):
        for by in ("many", "hundred"):
            kw = dict(DESIGNS[dname], by_col=by)
            calls.append((f"wide_t1|{dname}|{by}", "ttest_rs", wide, ("y", "w"), kw))
            calls.append((f"wide_t2|{dname}|{by}", "ttest_rs", wide, ("y", "w"), dict(kw, group_col="g2")))
            calls.append((f"wide_t2d|{dname}|{by}", "ttest_rs", wide, ("y", "w"),
                          dict(kw, group_col="g2", domain_col="idom", domain_val="1")))
            for group in ("g2", "g"):
                calls.append((f"wide_r|{dname}|{by}|{group}", "ranktest_rs", wide, ("y", group, "w"), kw))
    # errors: failing levels, their order against design errors, the reserved column name
    f = fs["base"]
    lst = f.with_columns(pl.lit([1]).alias("lst"), pl.col("psu").cast(pl.Float64).alias("psu_f"),
                         pl.col("y").cast(pl.Float32).alias("y32"), pl.lit(0.0).alias("w0"),
                         pl.when(pl.col("by") == "hi").then(0.0).otherwise(pl.col("w")).alias("w_hi0"),
                         pl.when(pl.col("by") == "mid").then(pl.lit("u")).otherwise(pl.col("g2")).alias("g_mid1"))
    err_kws = [
        dict(by_col="nope"), dict(by_col="by", domain_col="nope", domain_val="x"),
        dict(by_col="by", strata_col="nope"), dict(by_col="by", strata_col="lst"),
        dict(by_col="by", psu_col="psu_f"), dict(by_col="by", strata_col="strata", psu_col="psu", ssu_col="psu_f"),
        dict(by_col="by", fpc_col="y32"), dict(by_col="by", group_col="nope"), dict(by_col="by", group_col="g"),
        dict(by_col="by", group_col="g_mid1"), dict(by_col="by", group_col="g_mid1", strata_col="lst"),
        dict(by_col="by", group_col="g2", strata_col="lst"),
        dict(by_col="by", group_col="g2", ssu_col="psu_f", psu_col="psu"),
    ]
    for i, kw in enumerate(err_kws):
        for y, w in (("y", "w"), ("y", "w0"), ("y", "w_hi0"), ("y32", "w"), ("y", "lst")):
            calls.append((f"err_t|{i}|{y}|{w}", "ttest_rs", lst, (y, w), kw))
            rkw = {k: v for k, v in kw.items() if k != "group_col"}
            for group in dict.fromkeys(("g2", "g", "g_mid1", kw.get("group_col", "one_level"))):
                calls.append((f"err_r|{i}|{y}|{w}|{group}", "ranktest_rs", lst, (y, group, w), rkw))
    taken = f.with_columns(pl.col("g2").alias("__qel_by_domain__"))
    for by in (None, "by"):
        for kw in ({}, dict(group_col="g2")):
            calls.append((f"reserved_t|{by}|{kw}", "ttest_rs", taken, ("y", "w"), dict(kw, by_col=by)))
        calls.append((f"reserved_r|{by}", "ranktest_rs", taken, ("y", "g2", "w"), dict(by_col=by)))
    for col_kw in (dict(group_col="__qel_by_domain__"), dict(strata_col="__qel_by_domain__"),
                   dict(psu_col="__qel_by_domain__"), dict(domain_col="__qel_by_domain__", domain_val="true")):
        calls.append((f"reserved_arg_t|{col_kw}", "ttest_rs", f, ("y", "w"), dict(col_kw, by_col="by")))
        rkw = {k: v for k, v in col_kw.items() if k != "group_col"}
        group = col_kw.get("group_col", "g2")
        calls.append((f"reserved_arg_r|{col_kw}", "ranktest_rs", f, ("y", group, "w"), dict(rkw, by_col="by")))
    calls.append(("reserved_y_t", "ttest_rs", f, ("__qel_by_domain__", "w"), dict(by_col="by")))
    calls.append(("reserved_w_r", "ranktest_rs", f, ("y", "g", "__qel_by_domain__"), dict(by_col="by")))
    # empty frames and all-missing by-columns
    empty = f.head(0)
    nullby = f.with_columns(pl.lit(None, dtype=pl.String).alias("by"))
    for fr, name in ((empty, "empty"), (nullby, "nullby")):
        calls.append((f"edge_t|{name}", "ttest_rs", fr, ("y", "w"), dict(by_col="by", **DESIGNS["spf"])))
        calls.append((f"edge_t2|{name}", "ttest_rs", fr, ("y", "w"), dict(by_col="by", group_col="g2")))
        calls.append((f"edge_r|{name}", "ranktest_rs", fr, ("y", "g", "w"), dict(by_col="by", **DESIGNS["spf"])))
    # the k-sample test with many groups, whole sample and by level
    rng = np.random.default_rng(11)
    for n, k in ((400, 40), (2000, 200), (3000, 30)):
        g = np.concatenate([np.arange(k), rng.integers(0, k, n - k)])
        kf = pl.DataFrame({"y": rng.normal(size=n).round(2), "w": rng.uniform(0.5, 3.0, n),
                           "g": [f"g{v:04d}" for v in g], "strata": rng.integers(0, 10, n),
                           "psu": rng.integers(0, 30, n), "ssu": rng.integers(0, 3, n),
                           "fpc": np.full(n, 0.9), "fpc_ssu": np.full(n, 0.7), "b": rng.integers(0, 3, n)})
        for dname in ("none", "sp", "spf", "two_stage", "strata", "sp_adjust"):
            d = {"none": {}, "sp": dict(strata_col="strata", psu_col="psu"),
                 "spf": dict(strata_col="strata", psu_col="psu", fpc_col="fpc"),
                 "two_stage": dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc",
                                   fpc_ssu_col="fpc_ssu"),
                 "strata": dict(strata_col="strata"),
                 "sp_adjust": dict(strata_col="strata", psu_col="psu", singleton_method="adjust")}[dname]
            for by in (None, "b"):
                kw = dict(d)
                if by:
                    kw["by_col"] = by
                calls.append((f"kmany|{n}|{k}|{dname}|{by}", "ranktest_rs", kf, ("y", "g", "w"), kw))
    return calls


def run(calls):
    out = {}
    for key, fn, f, args, kw in calls:
        try:
            out[key] = image(getattr(qel, fn)(f, *args, **kw))
        except Exception as e:  # noqa: BLE001 - the record holds every error
            out[key] = {"error": type(e).__name__, "message": str(e)}
    return out


def main() -> None:
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "compare"):
        raise SystemExit(__doc__)
    calls = call_list()
    t0 = time.perf_counter()
    got = run(calls)
    print(f"{len(got)} calls in {time.perf_counter() - t0:.1f} s")
    if len(got) != len(calls):
        raise SystemExit("duplicate keys")
    if sys.argv[1] == "record":
        with open(sys.argv[2], "w") as fh:
            json.dump(got, fh)
        errors = sum(1 for v in got.values() if isinstance(v, dict) and "error" in v)
        print(f"recorded {sys.argv[2]} ({errors} errors)")
        return
    with open(sys.argv[2]) as fh:
        want = json.load(fh)
    bad = [k for k in want if got.get(k) != want[k]]
    missing = [k for k in want if k not in got]
    for k in bad[:30]:
        print("DIFFERS", k)
        print("   want", str(want[k])[:400])
        print("   got ", str(got.get(k))[:400])
    print(f"{len(want)} recorded, {len(bad)} differ, {len(missing)} missing")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
