"""Compares tabulate_rs of this build with the module of another build, call by call and bit for
bit, both modules loaded side by side in one process (the other one under another package name).

    PYTHONPATH=build-dev/pkg .venv/bin/python scripts/tabulate_bits.py /work/baseline [--quick]

The calls: one- and two-way tables of 2 to 1,000 levels (2 x 2 up to 40 x 30 cells, and tables on
either side of the largest test), proportions and totals, every design form (none, strata,
PSUs, both, FPC, two stages with and without the second-stage FPC, strata of one PSU under each
singleton rule), calibration requests (post-stratification, raking, linear calibration, with
the pins-total flag off, and requests that do not resolve), domains given as Boolean (with
missing values), integer, float and String columns, zero and missing weights, missing
categories, levels present only outside the domain or only on rows of weight 0, and frames in
several chunks. A result is its schema and every value (floats by their bits, any NaN as NaN),
or the exception's type and message.

Exit status 1 when a call differs, except the calls the other build answers with a MemoryError
and tables whose test this build refuses as too large (listed apart).
"""

from __future__ import annotations

import importlib.util
import math
import sys
import time
from pathlib import Path

import numpy as np
import polars as pl

from qel_rs import _internal as ours


def load_other(folder: Path):
    spec = importlib.util.spec_from_file_location("qel_other._internal", folder / "qel_rs" / "_internal.abi3.so")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def value_image(v):
    if isinstance(v, float):
        return "nan" if math.isnan(v) else v.hex()
    return v


def image(result):
    if isinstance(result, tuple):
        return tuple(image(r) for r in result)
    return ([f"{n}:{t}" for n, t in result.schema.items()],
            [[value_image(v) for v in result[c].to_list()] for c in result.columns])


def run(module, kw: dict):
    try:
        return image(module.tabulate_rs(**kw))
    except Exception as e:  # noqa: BLE001 - the error is the result
        return ("error", type(e).__name__, str(e))


# ---- data -------------------------------------------------------------------------------------------


def labels(k: int, prefix: str) -> np.ndarray:
    """k distinct texts, numbers and words mixed (the numbers sort before the words)."""
    return np.array([str(i) if i % 3 else f"{prefix}{i:04d}" for i in range(k)], dtype=object)


def survey(n: int, seed: int, sizes: dict) -> pl.DataFrame:
    """n rows in 14 strata of 2 to 6 PSUs, two of them with one PSU, PSUs numbered inside each
    stratum, 1 to 4 SSUs a PSU; a category column per entry of `sizes` (name -> levels), every
    level present, with missing values in some; weights with zeros, a copy with missing values."""
    rng = np.random.default_rng(seed)
    strata = np.sort(rng.integers(0, 14, n))
    n_psu = np.where(np.arange(14) >= 12, 1, rng.integers(2, 7, 14))
    psu = 1 + (rng.integers(0, 1 << 30, n) % n_psu[strata])
    order = np.lexsort((psu, strata))
    strata, psu = strata[order], psu[order]
    w = rng.uniform(1.0, 30.0, n)
    w[rng.random(n) < 0.03] = 0.0
    w_null = pl.Series("w_null", w).scatter(np.flatnonzero(rng.random(n) < 0.02), None)
    dom = rng.random(n) < 0.6
    dom_b = pl.Series("dom_b", dom).scatter(np.flatnonzero(rng.random(n) < 0.05), None)
    cols = {
        "strata": strata.astype(np.int32),
        "psu": psu.astype(np.int64),
        "ssu": rng.integers(1, 5, n),
        "fpc": 1.0 - 0.02 * (1 + strata),
        "fpc_ssu": rng.uniform(0.3, 0.9, 14)[strata],
        "w": w,
        "w0": w * rng.uniform(0.8, 1.2, n),
        "ps": rng.integers(0, 3, n).astype(np.int32),
        "ps2": rng.integers(0, 2, n).astype(np.int32),
        "a1": rng.normal(5.0, 2.0, n),
        "dom_i": dom.astype(np.int64),
        "dom_f": dom.astype(np.float64),
        "dom_s": np.where(dom, "true", "false"),
    }
    frame = pl.DataFrame(cols).with_columns(w_null, dom_b)
    extra = []
    for name, k in sizes.items():
        values = labels(k, name[0])
        idx = rng.integers(0, k, n)
        idx[rng.permutation(n)[:k]] = np.arange(k)  # every level present
        col = values[idx].astype(object)
        if name.endswith("m"):
            col[rng.random(n) < 0.03] = None
        extra.append(pl.Series(name, list(col), dtype=pl.String))
    # A level only outside the domain, and one only on rows of weight 0.
    out = np.array(extra[0].to_list(), dtype=object)
    out[np.flatnonzero(~dom)[:3]] = "only_outside"
    out[np.flatnonzero(w == 0)[:3]] = "only_weight0"
    extra.append(pl.Series("lo", list(out), dtype=pl.String))
    extra.append(pl.Series("kint", rng.integers(-3, 9, n)))
    return frame.with_columns(extra)


def chunked(frame: pl.DataFrame) -> pl.DataFrame:
    cut = [0, frame.height // 3, frame.height // 3 + 7, frame.height]
    return pl.concat([frame.slice(a, b - a) for a, b in zip(cut, cut[1:])], rechunk=False)


DESIGNS = {
    "none": {},
    "strata": dict(strata_col="strata"),
    "psu": dict(psu_col="psu"),
    "psu_fpc": dict(psu_col="psu", fpc_col="fpc"),
    "sp": dict(strata_col="strata", psu_col="psu"),
    "spf": dict(strata_col="strata", psu_col="psu", fpc_col="fpc"),
    "two": dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc", fpc_ssu_col="fpc_ssu"),
    "two_nofpc2": dict(strata_col="strata", psu_col="psu", ssu_col="ssu", fpc_col="fpc"),
}
SINGLETON = [None, "adjust", "center"]
CALIB = {
    "post": dict(calib_kind="poststratification", calib_cells=["ps"], calib_prev_wgt="w0"),
    "rake": dict(calib_kind="raking", calib_cells=["ps", "ps2"], calib_prev_wgt="w0"),
    "lin": dict(calib_kind="calibration", calib_aux=["a1"], calib_prev_wgt="w0"),
    "lin_nopin": dict(calib_kind="calibration", calib_aux=["a1"], calib_prev_wgt="w0", calib_pins_total=False),
    "nokind": dict(calib_prev_wgt="w0", calib_cells=["ps"]),
    "badkind": dict(calib_kind="bogus", calib_prev_wgt="w0"),
}
DOMAINS = [None, "dom_b", "dom_i", "dom_f", "dom_s"]


def calls(quick: bool):
    """(key, keyword arguments) of every call."""
    small = survey(3000, 1, {"a2": 2, "b5m": 5, "c17": 17, "d4": 4, "e3m": 3, "f16": 16, "g17m": 17, "h2": 2})
    wide = survey(8000, 2, {"i100m": 100, "j255": 255, "k256": 256, "l257m": 257, "m300": 300, "n1000": 1000,
                            "o20": 20, "p20m": 20, "q129": 129, "r3": 3})
    big = survey(6000, 3, {"s2": 2, "t1201": 1201, "u1202": 1202, "v30": 30, "w40": 40})
    frames = {"small": small, "wide": wide}
    one_way = {"small": ["a2", "b5m", "c17", "lo", "kint"], "wide": ["i100m", "j255", "k256", "l257m", "m300", "n1000"]}
    two_way = {"small": [("a2", "h2"), ("d4", "e3m"), ("f16", "c17"), ("f16", "g17m"), ("lo", "b5m"), ("kint", "d4")],
               "wide": [("o20", "p20m"), ("r3", "i100m"), ("q129", "r3")]}
    out = []
    for fname, df in frames.items():
        tables = [(v, None) for v in one_way[fname]] + list(two_way[fname])
        for (row, col) in tables:
            tname = row if col is None else f"{row}x{col}"
            base = dict(data=df, rowvar_col=row, weight_col="w")
            if col is not None:
                base["colvar_col"] = col
            for dname, design in DESIGNS.items():
                singles = SINGLETON if "strata_col" in design else [None]
                for single in singles:
                    kw = dict(base, **design, singleton_method=single)
                    stem = f"{fname}/{tname}/{dname}/{single}"
                    for totals in (False, True):
                        for dom in (None, "dom_b"):
                            out.append((f"{stem}/tot{totals}/dom{dom}", dict(kw, compute_totals=totals, domain_col=dom)))
                    if quick:
                        continue
                    if single is None:
                        for dom in DOMAINS[2:]:
                            out.append((f"{stem}/dom{dom}", dict(kw, domain_col=dom)))
                        for cname, ckw in CALIB.items():
                            out.append((f"{stem}/{cname}", dict(kw, **ckw)))
                            out.append((f"{stem}/{cname}/dom_b", dict(kw, **ckw, domain_col="dom_b")))
                        out.append((f"{stem}/w_null", dict(kw, weight_col="w_null")))
                        out.append((f"{stem}/w_null/dom_b", dict(kw, weight_col="w_null", domain_col="dom_b")))
                        out.append((f"{stem}/chunked", dict(kw, data=chunked(df))))
                        out.append((f"{stem}/chunked/dom_b/tot", dict(kw, data=chunked(df), domain_col="dom_b",
                                                                      compute_totals=True)))
    # Near the largest test: 2 x 1201 (1,200 degrees of freedom) and 2 x 1202, and a 30 x 40 table.
    for row, col in (("s2", "t1201"), ("s2", "u1202"), ("v30", "w40")):
        for dname in ("none", "spf", "two"):
            kw = dict(data=big, rowvar_col=row, weight_col="w", colvar_col=col, **DESIGNS[dname])
            out.append((f"big/{row}x{col}/{dname}", kw))
            if not quick and dname == "spf":
                out.append((f"big/{row}x{col}/{dname}/post/dom_b", dict(kw, **CALIB["post"], domain_col="dom_b")))
    # Rows as the units and more than 2^24 score values over the cells: formed where read.
    many = survey(50000, 4, {"x20": 20, "y20m": 20})
    for dname, design in (("none", {}), ("strata", DESIGNS["strata"]), ("fpc", dict(fpc_col="fpc"))):
        for single in (SINGLETON if dname == "strata" else [None]):
            kw = dict(data=many, rowvar_col="x20", weight_col="w", colvar_col="y20m", **design, singleton_method=single)
            out.append((f"many/x20xy20m/{dname}/{single}", kw))
            if dname == "none":
                out.append((f"many/x20xy20m/{dname}/dom_b", dict(kw, domain_col="dom_b")))
    return out


def main() -> int:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        print(__doc__)
        return 2
    quick = "--quick" in sys.argv
    other = load_other(Path(args[0]))
    entries = calls(quick)
    differ, memory, refused = [], [], []
    t_ours = t_other = 0.0
    for i, (key, kw) in enumerate(entries):
        if i % 200 == 0:
            print(f"  {i} of {len(entries)} calls", file=sys.stderr, flush=True)
        t0 = time.perf_counter()
        want = run(other, kw)
        t1 = time.perf_counter()
        got = run(ours, kw)
        t2 = time.perf_counter()
        t_other += t1 - t0
        t_ours += t2 - t1
        if got == want:
            continue
        if want[0] == "error" and want[1] == "MemoryError":
            memory.append(key)
        elif got[0] == "error" and "too large" in got[2] and want[0] != "error":
            refused.append((key, got[2]))
        else:
            differ.append((key, want, got))
    print(f"{len(entries)} calls: {len(differ)} differ, {len(refused)} refused as too large, "
          f"{len(memory)} a MemoryError in the other build; {t_ours:.1f} s here, {t_other:.1f} s there")
    for key, msg in refused:
        print(f"  refused: {key}: {msg}")
    for key in memory:
        print(f"  MemoryError there: {key}")
    for key, want, got in differ[:20]:
        print(f"  differs: {key}\n    there: {str(want)[:300]}\n    here:  {str(got)[:300]}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
