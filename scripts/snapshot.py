"""Records the results of a broad set of calls of all 43 registered functions, bit for bit, and
compares a later build against such a record.

    .venv/bin/python scripts/snapshot.py record FILE     # write the results of this build
    .venv/bin/python scripts/snapshot.py compare FILE    # list every call whose result differs

    option --wr-huge-n=skip|placeholder|run (default skip): the with-replacement selections of
    2^63 or more units. The starting build draws them for ever, so by default they are left out;
    "placeholder" records a stand-in for each, "run" runs each in a child process with a time
    limit.

A result is written as text: every float as its hex image (NaN as "nan", -0.0 and the infinities
as themselves), every string, every column name and dtype, NumPy arrays with their dtype and
shape, or the exception's type, message and notes. Outside the first set of calls (the keys
that start with a frame name, written by run_one), a list or array of more than 4096 entries is
written as its length, its first entries and a digest of all of them. Each call has a stable
key, so two records of different builds can be compared call by call.

Keys name the data a call ran on. A call that meets a behaviour about to be mended carries that
behaviour's tag as a segment of its key (TAGS below): its differences are listed per tag and do
not fail the comparison. Any other difference, and any call of the record that is missing now,
fails it. The calls on stratified element samples (strata without PSUs) and on the frame with
an all-missing group are counted apart, as they were for changes made before the starting
commit; their differences fail too.
"""

from __future__ import annotations

import hashlib
import itertools
import json
import math
import os
import subprocess
import sys
import time

import numpy as np
import polars as pl

from qel_rs import _internal as qel


BIG = 4096  # longer lists and arrays are written as a digest

TAGS = {
    "sdr_strata": "successive difference replication with several strata",
    "calib_scale": "linear calibration with an auxiliary of 1e8 to 1e10, or a near-collinear pair",
    "uint64_ids": "UInt64 design ids at or above 2^63",
    "string_cast": "String columns cast to Boolean or Float64 holding other texts",
    "offset_null_deviance": "GLM fits with an offset (null deviance)",
    "trim_converged": "trimming with more than 1/tol non-zero weights",
    "murphy": "Murphy's inclusion probabilities",
    "nr_unknown_class": "nonresponse classes of unknown eligibility only",
    "wr_huge_n": "with-replacement selection of 2^63 or more units",
    "trim_message": "trimming with lower at or above upper (message)",
}


def float_image(value: float) -> str:
    return "nan" if math.isnan(value) else value.hex()


def digest(values) -> dict:
    """Length, first entries and SHA-256 of a long sequence: of its float64 bytes (NaN made
    canonical) when every entry is a float, else of the text of its images."""
    if all(type(v) is float for v in values):
        arr = np.array(values, dtype=np.float64)
        arr[np.isnan(arr)] = np.nan
        body = b"f64" + arr.tobytes()
    else:
        body = json.dumps([image(v) for v in values], separators=(",", ":")).encode()
    return {"len": len(values), "head": [image(v) for v in values[:6]], "sha256": hashlib.sha256(body).hexdigest()}


def image(value, big: int | None = BIG) -> object:
    """The text image of a result; sequences longer than `big` become digests (the calls of
    the first record, run_one, keep every entry)."""
    if isinstance(value, pl.DataFrame):
        return {"schema": [f"{n}:{t}" for n, t in value.schema.items()],
                "rows": [[image(v, big) for v in r] for r in value.rows()]}
    if isinstance(value, (list, tuple)):
        if big is not None and len(value) > big:
            return digest(value)
        return [image(v, big) for v in value]
    if isinstance(value, float):
        return float_image(value)
    if isinstance(value, np.ndarray):
        flat = value.ravel(order="C").tolist()
        return {"ndarray": value.dtype.str, "shape": list(value.shape),
                "values": digest(flat) if big is not None and len(flat) > big else [image(v, big) for v in flat]}
    if isinstance(value, np.generic):
        return {"numpy": value.dtype.str, "value": image(value.item(), big)}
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
        return image(getattr(qel, fn)(**kw), big=None)
    except Exception as e:  # noqa: BLE001 - the error is the result
        return ["error", type(e).__name__, str(e)]


def run_call(fn, args, kw):
    try:
        return image(getattr(qel, fn)(*args, **kw))
    except Exception as e:  # noqa: BLE001 - the error is the result
        out = ["error", type(e).__name__, str(e)]
        if getattr(e, "__notes__", None):
            out.append(list(e.__notes__))
        return out


def run_guarded(fn, args, kw, limit: float = 60.0):
    """A call in a child interpreter that is stopped after `limit` seconds."""
    code = (f"import json, sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); import snapshot; "
            f"print(json.dumps(snapshot.run_call({fn!r}, {args!r}, {kw!r})))")
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return ["timeout", f"{limit:g} s"]
    if done.returncode != 0:
        return ["child failed", done.returncode, done.stderr[-500:]]
    return json.loads(done.stdout)


def old_calls(res: dict, counts: dict) -> None:
    frames = {}
    for seed in (1, 2):
        base = survey(seed)
        frames[f"s{seed}"] = base
        frames[f"s{seed}_chunked"] = chunked(base)
    frames["empty_b"] = survey(3, empty_group=True)
    frames["big"] = survey(4, n_strata=30)
    for key, tag, fn, kw in calls():
        for fname, df in frames.items():
            if fname in ("big", "s2_chunked") and (key.startswith("err/") or "nocal" not in key and "/" in key
                                                     and key.split("/")[0] in ("mean", "total", "ratio")):
                continue
            full = f"{fname}|{tag}|{key}"
            if fname == "empty_b":
                full += "|empty_group"
            res[full] = run_one(fn, dict(kw, data=df))
            counts[fn] = counts.get(fn, 0) + 1
    for key, kw in weighted_quantile_calls():
        res[f"-|wq|{key}"] = run_one("weighted_quantile_at", kw)
        counts["weighted_quantile_at"] = counts.get("weighted_quantile_at", 0) + 1


SLOW = float(os.environ.get("SNAPSHOT_SLOW", "1e9"))  # seconds; slower calls are named when recording
SINGLETON_ALL = [None, "adjust", "center", "ADJUST", "centre"]


def new_calls(huge_n: str):
    """(section name, list of (key, function, positional arguments, keyword arguments))."""
    import snapshot_analysis
    import snapshot_bylevel
    import snapshot_weighting

    yield "analysis", snapshot_analysis.calls(survey, chunked, DESIGNS, SINGLETON_ALL, CALIB)
    yield "weighting", snapshot_weighting.calls(huge_n)
    yield "by-level", snapshot_bylevel.calls(chunked, CALIB)


def record(huge_n: str = "skip", verbose: bool = False, counts: dict | None = None) -> dict:
    """The results of every call by key; `counts` receives the number of calls per function."""
    res: dict = {}
    counts = {} if counts is None else counts
    t0 = time.time()
    old_calls(res, counts)
    if verbose:
        print(f"  linearization and replicate estimators: {len(res)} calls, {time.time() - t0:.1f} s", file=sys.stderr)
    for section, entries in new_calls(huge_n):
        t0, before = time.time(), len(res)
        for key, fn, args, kw in entries:
            if key in res:
                raise RuntimeError(f"duplicate key {key}")
            counts[fn] = counts.get(fn, 0) + 1
            if "wr_huge_n" in key.split("|"):
                res[key] = ["not run", "placeholder"] if huge_n == "placeholder" else run_guarded(fn, args, kw)
            else:
                t1 = time.time()
                res[key] = run_call(fn, args, kw)
                if verbose and time.time() - t1 > SLOW:
                    print(f"    slow: {key} {time.time() - t1:.1f} s", file=sys.stderr)
        if verbose:
            print(f"  {section}: {len(res) - before} calls, {time.time() - t0:.1f} s", file=sys.stderr)
    return res


def key_tags(key: str) -> list[str]:
    return [seg for seg in key.split("|") if seg in TAGS]


def show(key: str, before: dict, now: dict, width: int = 400) -> None:
    print("     ", key)
    if key in before:
        print("         before:", json.dumps(before[key])[:width])
    if key in now:
        print("         now:   ", json.dumps(now[key])[:width])


OLD_FRAMES = {"s1", "s1_chunked", "s2", "s2_chunked", "empty_b", "big", "-"}  # first segments of run_one's keys


def compare(before: dict, now: dict, huge_n: str) -> int:
    """Prints the differences of `now` from `before`; 1 when an untagged call differs or a
    call of `before` is missing (the calls of 2^63 or more units left out on request apart)."""
    skipped = sorted(k for k in before if k not in now and "wr_huge_n" in key_tags(k) and huge_n == "skip")
    missing = sorted(k for k in before if k not in now and k not in skipped)
    new = sorted(k for k in now if k not in before)
    common = [k for k in before if k in now]
    differ = [k for k in common if json.dumps(before[k], sort_keys=True) != json.dumps(now[k], sort_keys=True)]
    tagged = [k for k in differ if key_tags(k)]
    untagged = [k for k in differ if not key_tags(k)]
    old_keys = {k for k in common if "|" in k and k.split("|")[0] in OLD_FRAMES}
    elements = {key for key, _, _, kw in calls() if kw.get("strata_col") and not kw.get("psu_col")}
    stratified = [k for k in untagged if k in old_keys and (k.split("|")[1] in STRATIFIED_ELEMENTS or k.split("|")[2] in elements)]
    empty = [k for k in untagged if k in old_keys and k.endswith("|empty_group") and k not in stratified]
    print(f"compared {len(common)} calls: {len(differ)} differ ({len(tagged)} in tagged calls, {len(untagged)} untagged); "
          f"{len(missing)} missing, {len(new)} new" + (f", {len(skipped)} not run (--wr-huge-n=skip)" if skipped else ""))
    for tag, what in TAGS.items():
        total = sum(1 for k in common if tag in key_tags(k))
        hits = [k for k in tagged if tag in key_tags(k)]
        print(f"  tag {tag} ({what}): {len(hits)} of {total} calls differ")
        for k in hits[:3]:
            show(k, before, now, 240)
    print(f"  of the untagged differences: {len(stratified)} on stratified element samples, "
          f"{len(empty)} on the all-missing group (both fail now)")
    if untagged:
        print(f"untagged differences ({len(untagged)}):")
        for k in untagged[:40]:
            show(k, before, now)
    if missing:
        print(f"missing calls ({len(missing)}):")
        for k in missing[:20]:
            show(k, before, now)
    if new:
        print(f"calls not in the record ({len(new)}, not compared): " + ", ".join(new[:10]))
    return 1 if untagged or missing else 0


def main() -> int:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    huge_n = opts.get("wr-huge-n", "skip")
    if len(args) != 2 or args[0] not in ("record", "compare") or huge_n not in ("skip", "placeholder", "run") \
            or set(opts) - {"wr-huge-n"}:
        print(__doc__)
        return 2
    mode, path = args
    t0 = time.time()
    counts: dict = {}
    now = record(huge_n, verbose=True, counts=counts)
    elapsed = time.time() - t0
    if mode == "record":
        with open(path, "w") as f:
            json.dump(now, f)
        print(f"recorded {len(now)} calls of {len(counts)} functions in {elapsed:.0f} s")
        print("  calls per function: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        print("  tagged: " + ", ".join(f"{t} {sum(1 for k in now if t in key_tags(k))}" for t in TAGS))
        return 0
    with open(path) as f:
        before = json.load(f)
    return compare(before, now, huge_n)


if __name__ == "__main__":
    sys.exit(main())
