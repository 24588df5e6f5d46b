"""Records the results of a broad set of calls of every registered estimator, bit for bit, and
compares a later build against such a record.

    .venv/bin/python scripts/snapshot.py record FILE     # write the results of this build
    .venv/bin/python scripts/snapshot.py compare FILE    # list every call whose result differs

A result is written as text: every float as its hex image (NaN as "nan"), every string, every
column name and dtype, the covariance list, or the exception's type and message. Each call has a
stable key, so two records of different builds can be compared call by call. A call's key says
which data it ran on; calls on stratified element samples (strata without PSUs) and on the frame
with an all-missing group are tagged, since those results are meant to change with centred
stratum sums and reported empty groups.
"""

from __future__ import annotations

import itertools
import json
import math
import sys

import numpy as np
import polars as pl

from qel_rs import _internal as qel


def image(value) -> object:
    if isinstance(value, pl.DataFrame):
        return {"schema": [f"{n}:{t}" for n, t in value.schema.items()],
                "rows": [[image(v) for v in r] for r in value.rows()]}
    if isinstance(value, (list, tuple)):
        return [image(v) for v in value]
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value.hex()
    if isinstance(value, np.ndarray):
        return image(value.tolist())
    return value


def survey(seed: int, n_strata: int = 6, empty_group: bool = False) -> pl.DataFrame:
    """Strata of 2-4 PSUs numbered within strata, the last stratum a singleton, 2-3 SSUs per
    PSU, missing values in y, x, the categories and the by-column, some zero weights."""
    rng = np.random.default_rng(seed)
    rows: dict[str, list] = {k: [] for k in ("strata", "psu", "ssu", "w", "fpc", "fpc_ssu")}
    for h in range(n_strata):
        n_psu = 1 if h == n_strata - 1 else int(rng.integers(2, 5))
        f1 = float(rng.uniform(0.02, 0.3))
        for j in range(1, n_psu + 1):
            f2 = float(rng.uniform(0.05, 0.5))
            for r in range(int(rng.integers(3, 9))):
                rows["strata"].append(f"h{h}")
                rows["psu"].append(j)
                rows["ssu"].append(1 + r % 3)
                rows["w"].append(float(rng.uniform(2.0, 30.0)))
                rows["fpc"].append(1.0 - f1)
                rows["fpc_ssu"].append(1.0 - f2)
    n = len(rows["w"])
    w = np.array(rows["w"])
    w[rng.random(n) < 0.04] = 0.0
    y = 40.0 + rng.normal(0, 8, n) + np.array(rows["psu"]) * 2.0
    y[rng.random(n) < 0.06] = np.nan
    x = rng.uniform(1, 5, n) + np.nan_to_num(y) / 60.0
    x[rng.random(n) < 0.03] = np.nan
    groups = np.array(["a", "b", "c", "d"])
    g = rng.choice(groups, n).astype(object)
    g[rng.random(n) < 0.05] = None
    g[:4] = groups
    cat = rng.choice(np.array(["lo", "mid", "hi", "10", "2"]), n).astype(object)
    cat[rng.random(n) < 0.05] = None
    icat = rng.integers(0, 4, n).astype(float)
    icat[rng.random(n) < 0.05] = np.nan
    mask = rng.random(n) < 0.7
    yv = [None if math.isnan(v) else float(v) for v in y]
    if empty_group:
        yv = [None if gi == "b" else v for v, gi in zip(yv, g)]
    cols = [
        pl.Series("strata", rows["strata"], dtype=pl.String),
        pl.Series("psu", rows["psu"], dtype=pl.Int64),
        pl.Series("psu_s", [f"p{p}" for p in rows["psu"]], dtype=pl.String),
        pl.Series("ssu", rows["ssu"], dtype=pl.Int32),
        pl.Series("w", w, dtype=pl.Float64),
        pl.Series("w0", w * rng.uniform(0.8, 1.2, n), dtype=pl.Float64),
        pl.Series("fpc", rows["fpc"], dtype=pl.Float64),
        pl.Series("fpc_ssu", rows["fpc_ssu"], dtype=pl.Float64),
        pl.Series("y", yv, dtype=pl.Float64),
        pl.Series("x", [None if math.isnan(v) else float(v) for v in x], dtype=pl.Float64),
        pl.Series("z", rng.gamma(2.0, 3.0, n), dtype=pl.Float64),
        pl.Series("g", list(g), dtype=pl.String),
        pl.Series("cat", list(cat), dtype=pl.String),
        pl.Series("icat", [None if math.isnan(v) else int(v) for v in icat], dtype=pl.Int64),
        pl.Series("bcat", rng.random(n) < 0.4, dtype=pl.Boolean),
        pl.Series("mask", mask, dtype=pl.Boolean),
        pl.Series("cell", rng.integers(0, 3, n), dtype=pl.Int32),
        pl.Series("cell2", rng.integers(0, 2, n), dtype=pl.Int32),
        pl.Series("a1", rng.uniform(0, 10, n), dtype=pl.Float64),
        pl.Series("a2", rng.normal(3, 1, n), dtype=pl.Float64),
        pl.Series("dm", (rng.random(n) < 0.8).astype(float), dtype=pl.Float64),
    ]
    for r in range(6):
        cols.append(pl.Series(f"rw{r}", w * rng.uniform(0.0, 2.0, n), dtype=pl.Float64))
    return pl.DataFrame(cols)


def chunked(frame: pl.DataFrame, pieces: int = 3) -> pl.DataFrame:
    n = frame.height
    cuts = sorted({0, n, *((n * k) // pieces + k for k in range(1, pieces))})
    parts = [frame.slice(a, b - a) for a, b in zip(cuts, cuts[1:]) if b > a]
    return pl.concat(parts, rechunk=False)


DESIGNS = {
    "none": {},
    "strata": dict(strata_col="strata"),
    "strata_fpc": dict(strata_col="strata", fpc_col="fpc"),
    "psu": dict(psu_col="psu"),
    "psu_fpc": dict(psu_col="psu", fpc_col="fpc"),
    "sp": dict(strata_col="strata", psu_col="psu"),
    "sp_str": dict(strata_col="strata", psu_col="psu_s"),
    "spf": dict(strata_col="strata", psu_col="psu", fpc_col="fpc"),
    "two": dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc", fpc_ssu_col="fpc_ssu"),
    "two_nofpc": dict(strata_col="strata", psu_col="psu", ssu_col="ssu"),
}
STRATIFIED_ELEMENTS = {"strata", "strata_fpc"}
SINGLETON = [None, "adjust", "center"]
CALIB = {
    "nocal": {},
    "post": dict(calib_kind="poststratification", calib_cells=["cell"], calib_prev_wgt="w0"),
    "rake": dict(calib_kind="raking", calib_cells=["cell", "cell2"], calib_prev_wgt="w0", calib_new_wgt="w"),
    "cal": dict(calib_kind="calibration", calib_aux=["a1", "a2"], calib_prev_wgt="w0", calib_pins_total=False),
}
REP = dict(rep_weight_cols=[f"rw{r}" for r in range(6)], rep_coefs=[0.2, 0.15, 0.2, 0.1, 0.25, 0.3])


def calls():
    """(key, tags, function, kwargs); `data` is filled in per frame."""
    out = []
    for dname, design in DESIGNS.items():
        singles = SINGLETON if dname not in ("none", "psu", "psu_fpc") else [None]
        for single, by in itertools.product(singles, [None, "g"]):
            base = dict(weight_col="w", singleton_method=single, by_col=by, **design)
            tag = f"{dname}/{single}/{by}"
            cal_names = CALIB if single is None or dname == "spf" else ["nocal"]
            for cname in cal_names:
                kw = dict(base, **CALIB[cname])
                t = f"{tag}/{cname}"
                out.append((f"mean/{t}", dname, "taylor_mean", dict(kw, value_col="y")))
                out.append((f"total/{t}", dname, "taylor_total", dict(kw, value_col="y")))
                out.append((f"ratio/{t}", dname, "taylor_ratio", dict(kw, numerator_col="y", denominator_col="x")))
                out.append((f"prop/{t}", dname, "taylor_prop", dict(kw, value_col="cat")))
                out.append((f"quant/{t}", dname, "taylor_quantile",
                            dict(kw, value_col="y", probs=[0.1, 0.5, 0.9], quantile_method="linear")))
                out.append((f"median/{t}", dname, "taylor_median", dict(kw, value_col="z")))
            out.append((f"prop_int/{tag}", dname, "taylor_prop", dict(base, value_col="icat")))
            out.append((f"prop_bool/{tag}", dname, "taylor_prop", dict(base, value_col="bcat")))
            for ref in ["wor", "wr"]:
                out.append((f"mean_ref/{tag}/{ref}", dname, "taylor_mean",
                            dict(base, value_col="z", deff_ref=ref, deff_pop_total=5000.0 if ref == "wor" else None)))
            for kind in ["cov", "corr"]:
                out.append((f"assoc/{tag}/{kind}", dname, "taylor_assoc",
                            dict(base, y_cols=["y", "z"], x_cols=["x", "a1"], kind=kind)))
            if by is None:
                m = dict(base)
                del m["by_col"]
                out.append((f"mean_multi/{tag}", dname, "taylor_mean_multi", dict(m, value_cols=["y", "z", "a1", "x"])))
                out.append((f"total_multi/{tag}", dname, "taylor_total_multi", dict(m, value_cols=["y", "z", "a2"])))
                out.append((f"ratio_multi/{tag}", dname, "taylor_ratio_multi",
                            dict(m, numerator_cols=["y", "z"], denominator_cols=["x", "a1"])))
                out.append((f"prop_multi/{tag}", dname, "taylor_prop_multi", dict(m, value_cols=["cat", "icat", "bcat"])))
                for meth in ["higher", "lower", "middle", "nearest", "linear"]:
                    out.append((f"quant_multi/{tag}/{meth}", dname, "taylor_quantile_multi",
                                dict(m, value_cols=["y", "z"], probs=[0.25, 0.5, 0.75], quantile_method=meth)))
                out.append((f"median_multi/{tag}", dname, "taylor_median_multi",
                            dict(m, value_cols=["y", "z"], **CALIB["post"])))
    for center, by, dm in itertools.product(["rep_mean", "full_sample"], [None, "g"], [None, "mask", "dm"]):
        base = dict(weight_col="w", center=center, by_col=by, **REP)
        tag = f"rep/{center}/{by}/{dm}"
        rm = "dm" if dm == "dm" else None
        out.append((f"rmean/{tag}", "rep", "replicate_mean", dict(base, value_col="y", domain_mask_col=rm)))
        out.append((f"rtotal/{tag}", "rep", "replicate_total", dict(base, value_col="y", domain_mask_col=rm,
                                                                    degrees_of_freedom=5)))
        out.append((f"rratio/{tag}", "rep", "replicate_ratio",
                    dict(base, numerator_col="y", denominator_col="x", domain_mask_col=rm)))
        for vc in ["cat", "icat", "bcat"]:
            out.append((f"rprop/{tag}/{vc}", "rep", "replicate_prop", dict(base, value_col=vc, domain_mask_col=rm)))
        for kind in ["cov", "corr"]:
            out.append((f"rassoc/{tag}/{kind}", "rep", "replicate_assoc",
                        dict(base, y_cols=["y", "z"], x_cols=["x", "a1"], kind=kind, domain_mask_col=rm)))
        if dm is None:
            out.append((f"rmedian/{tag}", "rep", "replicate_median", dict(base, value_col="z", quantile_method="lower")))
            out.append((f"rquant/{tag}", "rep", "replicate_quantile",
                        dict(base, value_col="y", probs=[0.2, 0.5, 0.8], quantile_method="linear")))
    # Errors, in the order the calls meet them.
    errs = [
        ("taylor_mean", dict(value_col="nope", weight_col="w")),
        ("taylor_mean", dict(value_col="y", weight_col="g")),
        ("taylor_mean", dict(value_col="y", weight_col="w", strata_col="nope", psu_col="nope2")),
        ("taylor_mean", dict(value_col="y", weight_col="w", psu_col="x")),
        ("taylor_mean", dict(value_col="y", weight_col="w", deff_ref="bad")),
        ("taylor_mean", dict(value_col="y", weight_col="w", by_col="psu")),
        ("taylor_total", dict(value_col="y", weight_col="w", by_col="nope")),
        ("taylor_ratio", dict(numerator_col="y", denominator_col="w0", weight_col="w", strata_col="psu_s")),
        ("taylor_mean", dict(value_col="y", weight_col="w", strata_col="psu", psu_col="psu_s")),
        ("taylor_prop", dict(value_col="x", weight_col="w")),
        ("taylor_quantile", dict(value_col="y", weight_col="w", probs=[0.5], fpc_col="g")),
        ("taylor_assoc", dict(y_cols=["y"], x_cols=["x"], kind="bad", weight_col="w")),
        ("taylor_assoc", dict(y_cols=["y", "z"], x_cols=["x"], kind="cov", weight_col="w")),
        ("taylor_mean_multi", dict(value_cols=["y", "nope"], weight_col="w")),
        ("replicate_mean", dict(value_col="y", weight_col="w", rep_weight_cols=["rw0"], rep_coefs=[1.0, 2.0])),
        ("replicate_mean", dict(value_col="y", weight_col="w", center="bad", **REP)),
        ("replicate_mean", dict(value_col="y", weight_col="w", rep_weight_cols=["rw0", "nope"], rep_coefs=[1.0, 1.0])),
        ("replicate_prop", dict(value_col="x", weight_col="w", **REP)),
        ("replicate_assoc", dict(y_cols=["y"], x_cols=["x", "z"], kind="cov", weight_col="w", **REP)),
    ]
    for i, (fn, kw) in enumerate(errs):
        out.append((f"err/{i}/{fn}", "err", fn, kw))
    return out


def weighted_quantile_calls():
    out = []
    v = np.array([1.0, 2.0, 2.0, 3.5, 7.0, 9.0])
    c = np.array([0.1, 0.25, 0.5, 0.5000000000001, 0.8, 1.0])
    for meth in [None, "lower", "higher", "middle", "nearest", "linear", "LINEAR", "other"]:
        for probs in [[0.0, 0.1, 0.25, 0.5, 0.9, 1.0], [-0.5, 1.5, float("nan")]]:
            out.append((f"wq/{meth}/{probs}", dict(values_sorted=v, cdf=c, probs=probs, quantile_method=meth)))
    out.append(("wq/empty", dict(values_sorted=np.array([]), cdf=np.array([]), probs=[0.5])))
    out.append(("wq/len", dict(values_sorted=v, cdf=c[:3], probs=[0.5])))
    return out


def run_one(fn, kw):
    try:
        return image(getattr(qel, fn)(**kw))
    except Exception as e:  # noqa: BLE001 - the error is the result
        return ["error", type(e).__name__, str(e)]


def record() -> dict:
    frames = {}
    for seed in (1, 2):
        base = survey(seed)
        frames[f"s{seed}"] = base
        frames[f"s{seed}_chunked"] = chunked(base)
    frames["empty_b"] = survey(3, empty_group=True)
    frames["big"] = survey(4, n_strata=30)
    res = {}
    for key, tag, fn, kw in calls():
        for fname, df in frames.items():
            if fname in ("big", "s2_chunked") and (key.startswith("err/") or "nocal" not in key and "/" in key
                                                     and key.split("/")[0] in ("mean", "total", "ratio")):
                continue
            full = f"{fname}|{tag}|{key}"
            if fname == "empty_b":
                full += "|empty_group"
            res[full] = run_one(fn, dict(kw, data=df))
    for key, kw in weighted_quantile_calls():
        res[f"-|wq|{key}"] = run_one("weighted_quantile_at", kw)
    return res


def main() -> int:
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "compare"):
        print(__doc__)
        return 2
    mode, path = sys.argv[1], sys.argv[2]
    now = record()
    if mode == "record":
        with open(path, "w") as f:
            json.dump(now, f)
        print(f"recorded {len(now)} calls")
        return 0
    with open(path) as f:
        before = json.load(f)
    missing = sorted(set(before) - set(now))
    differ = sorted(k for k in before if k in now and before[k] != now[k])
    # The calls of the error list are tagged "err"; those with strata and no PSU column are
    # stratified element samples too.
    elements = {key for key, _, _, kw in calls() if kw.get("strata_col") and not kw.get("psu_col")}
    stratified = [k for k in differ if k.split("|")[1] in STRATIFIED_ELEMENTS or k.split("|")[2] in elements]
    empty = [k for k in differ if k.endswith("|empty_group") and k not in stratified]
    other = [k for k in differ if k not in stratified and k not in empty]
    print(f"compared {len(before)} calls: {len(differ)} differ "
          f"({len(stratified)} stratified element samples, {len(empty)} on the all-missing group, "
          f"{len(other)} other); {len(missing)} missing")
    for k in other[:40] + missing[:10]:
        print("  ", k)
        if k in now:
            print("     before:", json.dumps(before[k])[:300])
            print("     now:   ", json.dumps(now[k])[:300])
    return 1 if other or missing else 0


if __name__ == "__main__":
    sys.exit(main())
