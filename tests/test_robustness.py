"""Random frames and random arguments for every function the module registers.

Each function is called with frames of every Polars dtype (with nulls, several chunks, no
rows, no columns) and with arguments that exist or not, have the wrong type, are None, bare
strings in place of lists or integers out of range. Only the documented exceptions may come
back (TypeError, ValueError, RuntimeError, OverflowError, never the internal-failure
exception), the process never dies, and the caller's frame is left as it was.

The calls run in a child process that logs each call before making it, so a crash names the
call that caused it.
"""

from __future__ import annotations

import datetime
import decimal
import inspect
import json
import math
import os
import subprocess
import sys
import traceback
from pathlib import Path

import numpy as np
import polars as pl

ALLOWED = (TypeError, ValueError, RuntimeError, OverflowError)
SEED = 424242
CALLS_PER_FUNCTION = 200
MAX_CALLS = 1200
# Each function returns results (its arguments passed the checks and the computation ran) in at
# least this many random calls, within at most CALLS_TO_FLOOR calls of it.
RESULTS_PER_FUNCTION = 25
CALLS_TO_FLOOR = 3000

# ---- frames -------------------------------------------------------------------------------------

DTYPES = [
    pl.Float64, pl.Float32, pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.Int128,
    pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64, pl.UInt128, pl.Boolean, pl.String, pl.Binary,
    pl.Categorical, pl.Enum(["a", "b", "c"]), pl.Date, pl.Datetime("us", "UTC"), pl.Datetime("ns"),
    pl.Duration("ms"), pl.Time, pl.List(pl.Int64), pl.Array(pl.Float64, 2),
    pl.Struct({"a": pl.Int64, "b": pl.String}), pl.Decimal(10, 2), pl.Null,
]
INT_BITS = {pl.Int8: 8, pl.Int16: 16, pl.Int32: 32, pl.Int64: 64, pl.Int128: 128,
            pl.UInt8: 8, pl.UInt16: 16, pl.UInt32: 32, pl.UInt64: 64, pl.UInt128: 128}
NAMES = ["y", "x", "w", "strata", "psu", "ssu", "fpc", "fpc_ssu", "g", "ps", "v", "a", "b", "é"]


def _pick(rng, pool):
    return pool[int(rng.integers(0, len(pool)))]


def _values(rng, dtype, n):
    """n Python values of the dtype, extremes included."""
    if dtype == pl.Float64 or dtype == pl.Float32:
        pool = [0.0, -0.0, 1.0, -1.0, 2.5, 1e300, -1e300, 5e-324, math.nan, math.inf, -math.inf, 1e-12]
        return [_pick(rng, pool) if rng.random() < 0.3 else float(rng.normal(10, 5)) for _ in range(n)]
    if dtype.is_integer():
        bits = INT_BITS[dtype]
        signed = dtype.is_signed_integer()
        lo, hi = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else (0, 2 ** bits - 1)
        pool = [lo, hi, 0, 1, 2, 3, 7, -1 if signed else 1]
        return [_pick(rng, pool) if rng.random() < 0.3 else int(rng.integers(0, 5)) for _ in range(n)]
    if dtype == pl.Boolean:
        return [bool(rng.random() < 0.5) for _ in range(n)]
    if dtype in (pl.String, pl.Categorical) or isinstance(dtype, pl.Enum):
        pool = ["a", "b", "c"] if isinstance(dtype, pl.Enum) else ["a", "b", "c", "", "ü", "x" * 20, 'q"\\']
        return [str(rng.choice(pool)) for _ in range(n)]
    if dtype == pl.Binary:
        return [bytes(rng.integers(0, 256, size=int(rng.integers(0, 20))).astype(np.uint8)) for _ in range(n)]
    if dtype == pl.Date:
        return [datetime.date(2000, 1, 1) + datetime.timedelta(days=int(rng.integers(-1000, 1000))) for _ in range(n)]
    if isinstance(dtype, pl.Datetime):
        tz = datetime.timezone.utc if dtype.time_zone else None
        return [datetime.datetime(2020, 1, 1, tzinfo=tz) + datetime.timedelta(seconds=int(rng.integers(0, 10**8)))
                for _ in range(n)]
    if isinstance(dtype, pl.Duration):
        return [datetime.timedelta(milliseconds=int(rng.integers(-10**6, 10**6))) for _ in range(n)]
    if dtype == pl.Time:
        return [datetime.time(int(rng.integers(0, 24)), int(rng.integers(0, 60))) for _ in range(n)]
    if isinstance(dtype, pl.List):
        return [[int(v) for v in rng.integers(0, 9, size=int(rng.integers(0, 4)))] for _ in range(n)]
    if isinstance(dtype, pl.Array):
        return [[float(v) for v in rng.normal(size=2)] for _ in range(n)]
    if isinstance(dtype, pl.Struct):
        return [{"a": int(rng.integers(0, 9)), "b": str(rng.choice(["u", "v"]))} for _ in range(n)]
    if isinstance(dtype, pl.Decimal):
        return [decimal.Decimal(int(rng.integers(-10**6, 10**6))) / 100 for _ in range(n)]
    if dtype == pl.Null:
        return [None] * n
    raise AssertionError(dtype)


def _series(rng, name, dtype, n, null_share):
    values = _values(rng, dtype, n)
    values = [None if rng.random() < null_share else v for v in values]
    return pl.Series(name, values, dtype=dtype)


def _plausible(rng, n):
    """Columns the estimators can work with, so that calls reach the computations."""
    w = rng.uniform(0.5, 5.0, size=n)
    if n and rng.random() < 0.2:
        w[rng.integers(0, n)] = 0.0
    return [
        pl.Series("y", rng.normal(10, 3, size=n)),
        pl.Series("x", rng.uniform(1, 3, size=n)),
        pl.Series("w", w),
        pl.Series("strata", rng.integers(0, 3, size=n), dtype=pl.Int32),
        pl.Series("psu", rng.integers(1, 4, size=n), dtype=pl.Int64),
        pl.Series("ssu", rng.integers(1, 3, size=n), dtype=pl.Int64),
        pl.Series("fpc", np.full(n, 0.9)),
        pl.Series("fpc_ssu", np.full(n, 0.8)),
        pl.Series("g", [str(v) for v in rng.choice(["a", "b", "c"], size=n)], dtype=pl.String),
        pl.Series("ps", rng.integers(0, 3, size=n), dtype=pl.Int32),
    ]


def random_frame(rng) -> pl.DataFrame:
    if rng.random() < 0.03:
        return pl.DataFrame()
    n = int(rng.choice([0, 1, 2, 3, int(rng.integers(4, 60))]))
    cols = _plausible(rng, n) if rng.random() < 0.7 else []
    null_share = float(rng.choice([0.0, 0.0, 0.1, 0.5, 1.0]))
    for _ in range(int(rng.integers(1, 8))):
        dtype = DTYPES[int(rng.integers(0, len(DTYPES)))]
        name = str(rng.choice(NAMES)) if rng.random() < 0.5 else f"c{int(rng.integers(0, 1000))}"
        s = _series(rng, name, dtype, n, null_share)
        cols = [c for c in cols if c.name != name] + [s]
    order = rng.permutation(len(cols))
    frame = pl.DataFrame([cols[i] for i in order])
    if n > 2 and rng.random() < 0.4:
        from conftest import chunked, chunked_except_first
        layout = chunked if rng.random() < 0.5 else chunked_except_first
        frame = layout(frame, int(rng.integers(2, 5)))
    return frame


# ---- arguments ----------------------------------------------------------------------------------

JUNK = [None, 0, 1, -1, 2**63, 2**64, -2**70, 10**400, 1.5, math.nan, math.inf, "", "zz", b"y",
        ["y"], ("y",), {"y": 1}, object(), np.int64(3), np.float64(2.0), np.bool_(True), [1, 2],
        [None], ["y", 3], pl.Series("y", [1.0])]
WORDS = ["adjust", "center", "ADJUST", "centre", "wor", "wr", "WR", "poststratification",
         "standardization", "raking", "calibration", "higher", "lower", "linear", "rep_mean",
         "full_sample", "cov", "corr", "pearson", "none", " wor", ""]


# The column or word a parameter usually takes, so that tame calls reach the computations.
PREFERRED = {
    "value_col": ["y"], "numerator_col": ["y"], "denominator_col": ["x"], "weight_col": ["w"],
    "strata_col": ["strata"], "psu_col": ["psu"], "ssu_col": ["ssu"], "fpc_col": ["fpc"],
    "fpc_ssu_col": ["fpc_ssu"], "by_col": ["g"], "calib_prev_wgt": ["w"], "calib_new_wgt": ["w"],
    "deff_ref": ["wor", "wr"], "singleton_method": ["adjust", "center", "none"],
    "calib_kind": ["poststratification", "standardization", "raking", "calibration"],
    "calib_cells": ["ps", "strata"], "calib_aux": ["x", "fpc"],
    "value_cols": ["y", "x", "g"], "numerator_cols": ["y"], "denominator_cols": ["x"],
    "y_cols": ["y", "x"], "x_cols": ["x", "y"], "kind": ["cov", "corr", "Pearson"],
    "quantile_method": ["higher", "LOWER", "middle", "Nearest", "linear", "median"],
    "center": ["rep_mean", "full_sample", "MSE", "average"], "rep_weight_cols": ["w", "x", "fpc"],
    "domain_mask_col": ["x", "w"],
    "y_name": ["y", "x"], "x_names": ["x", "y", "fpc"], "weight_name": ["w"], "stratum_name": ["strata"],
    "psu_name": ["psu"], "fpc_name": ["fpc"], "offset_name": ["x", "fpc"], "where_col": ["x", "g"],
    "family": ["gaussian", "Binomial", "poisson", "gamma", "inverse_gaussian", "negative_binomial", "probit"],
    "link": ["identity", "logit", "probit", "cauchit", "cloglog", "log", "sqrt", "inverse", "inverse_squared"],
    "y_col": ["y"], "group_col": ["g", "ps"], "rowvar_col": ["g", "ps"], "colvar_col": ["ps", "g"],
    "domain_col": ["g", "ps"], "domain_val": ["a", "1"], "score_method": ["wilcoxon", "median", "VanderWaerden"],
    "replicate_prop.value_col": ["g", "ps"],  # its values are categories: it takes no floats
}


def _name(rng, frame, hostile, param="", fn=""):
    cols = frame.columns
    r = rng.random()
    preferred = PREFERRED.get(f"{fn}.{param}", PREFERRED.get(param))
    if preferred and r < (0.3 if hostile else 0.7):
        return str(rng.choice(preferred))
    r = rng.random()
    if cols and r < 0.75:
        return str(rng.choice(cols))
    if r < 0.85:
        return str(rng.choice(NAMES))
    if r < 0.95 or not hostile:
        return str(rng.choice(WORDS))
    return _pick(rng, JUNK)


def _names(rng, frame, hostile, param=""):
    r = rng.random()
    if r < 0.8 or not hostile:
        return [_name(rng, frame, hostile, param) for _ in range(int(rng.integers(0, 4)))]
    if r < 0.87:
        return tuple(_name(rng, frame, hostile) for _ in range(int(rng.integers(0, 3))))
    if r < 0.94:
        return str(_name(rng, frame, hostile))  # a bare string where a list is expected
    return _pick(rng, JUNK)


def _number(rng, hostile):
    tame = [0.0, 1.0, -1.0, 0.5, 1000, 5000.0, 1e30, math.nan, math.inf, np.float64(100.0), np.int64(7)]
    wild = [10**30, 2**64, -2**64, 10**400, True, "5", [1.0]]
    return _pick(rng, tame + wild if hostile else tame)


def _floats(rng, hostile):
    r = rng.random()
    if r < 0.8 or not hostile:
        pool = [0.0, 0.1, 0.5, 0.9, 1.0, -0.5, 1.5, math.nan, math.inf, 1e-300]
        return [_pick(rng, pool) for _ in range(int(rng.integers(0, 5)))]
    if r < 0.9:
        return "0.5"
    return _pick(rng, JUNK)


def _array(rng, hostile):
    """A NumPy array: mostly float64 of one dimension (sorted, strided, reversed, empty, with
    NaN), sometimes another dtype, another number of dimensions, or a list."""
    n = int(rng.integers(0, 7))
    base = np.sort(rng.normal(size=2 * n))
    if rng.random() < 0.2 and n > 0:
        base[int(rng.integers(0, 2 * n))] = _pick(rng, [math.nan, math.inf, -math.inf])
    r = rng.random()
    if r < 0.5 or not hostile:
        return _pick(rng, [base[:n], base[::2], np.cumsum(np.ones(n)) / max(n, 1), base[:n][::-1], base[:0:2]])
    if r < 0.7:
        return base[:n].astype(_pick(rng, [np.float32, np.int64, np.int32, np.bool_, ">f8", np.complex128]))
    if r < 0.85:
        return _pick(rng, [base.reshape(2, n), np.float64(1.0) * np.ones(()), base[:n].reshape(n, 1)])
    return _pick(rng, [base[:n].tolist(), "array", None])


def _flag(rng, hostile):
    return _pick(rng, [True, False, np.bool_(False), np.bool_(True)] + ([1, 0, "yes", 2.0] if hostile else []))


# ---- NumPy arguments of the weight adjustments --------------------------------------------------

WEIGHT_MATRICES = {"wgt", "wgts", "x_matrix"}
CODE_ARRAYS = {"by_arr", "adj_class", "resp_status", "domain"}
VALUE_ARRAYS = {"totals", "scale", "control"}


def _numpy_layout(rng, a):
    """The array as stored: C order, Fortran order, a strided view or reversed."""
    r = rng.random()
    if r < 0.6 or a.size == 0:
        return a
    if r < 0.75:
        return np.asfortranarray(a)
    if r < 0.9:
        big = np.repeat(a, 2, axis=0)
        return big[::2]
    return np.flip(a, 0).copy()[::-1]


def _floats_array(rng, shape):
    a = rng.uniform(0.0, 5.0, size=shape)
    if a.size and rng.random() < 0.3:
        flat = a.reshape(-1)
        for _ in range(int(rng.integers(1, 4))):
            flat[int(rng.integers(0, flat.size))] = _pick(rng, [0.0, -1.0, math.nan, math.inf, -math.inf, 1e-12, 1e300])
    return a


def _weighting_value(rng, param, shape, hostile):
    """A weighting argument for a call whose rows, columns and auxiliaries are `shape`."""
    n, r, k = shape["n"], shape["r"], shape["k"]
    if hostile and rng.random() < 0.3:
        n = max(0, n + int(rng.integers(-1, 2)))  # a length one off
    if hostile and rng.random() < 0.2:
        return _pick(rng, [np.ones((n, r), dtype=np.float32), np.ones(n, dtype=np.int32), np.ones((n, 1, 1)),
                           np.ones(n).tolist(), "array", np.ones((n, r)) > 0])
    if param in WEIGHT_MATRICES or param == "weights":
        one_dim = param == "weights" and shape["fn"] == "trim_weights"
        cols = k if param == "x_matrix" else r
        return _numpy_layout(rng, _floats_array(rng, (n,) if one_dim else (n, cols)))
    if param in CODE_ARRAYS:
        if param == "resp_status":
            codes = rng.integers(-1, 5, size=n).astype(np.int64)
        else:  # the call's groups, each present when there are rows enough, now and then spread wide
            values = (np.arange(shape["groups"]) - 1) * (1 if rng.random() < 0.9 else 10**12)
            codes = values[rng.integers(0, shape["groups"], size=n)]
            codes[: min(n, shape["groups"])] = values[: min(n, shape["groups"])]
        if hostile and n and rng.random() < 0.3:
            codes[0] = _pick(rng, [2**63 - 1, -2**63, 2**40])
        return _numpy_layout(rng, codes)
    if param in VALUE_ARRAYS:
        size = {"totals": k, "scale": n}.get(param, min(n, shape["groups"]) if rng.random() < 0.8 else 1)
        return _numpy_layout(rng, _floats_array(rng, (size,)) * (1 if param == "scale" else n))
    if param == "controls_dict":
        return {int(c): [float(v) for v in rng.uniform(0, 3 * n + 1, size=k + int(rng.random() < 0.1))]
                for c in rng.integers(-1, shape["groups"], size=int(rng.integers(0, 4)))}
    if param == "margin_indices":
        return [rng.integers(0, levels, size=n).astype(np.int64) for levels in shape["levels"]]
    if param == "margin_targets":
        levels = shape["levels"] + ([int(rng.integers(1, 4))] if hostile and rng.random() < 0.3 else [])
        extra = int(rng.integers(-1, 2)) if hostile else 0
        return [_floats_array(rng, (max(size + extra, 0),)) * (n + 1) for size in levels]
    if param in ("ll_bound", "up_bound", "upper", "lower", "tol"):
        return _pick(rng, [None, 0.0, 0.5, 1.0, 2.0, 4.0, -1.0, math.nan, math.inf, 1e-6, 1e-12])
    if param == "max_iter":
        return int(rng.choice([0, 1, 2, 5, 10, 50]))  # the count of passes is the caller's to choose
    if param in ("additive", "redistribute", "unknown_to_inelig"):
        return _flag(rng, hostile)
    raise AssertionError(param)


WEIGHTING_PARAMS = WEIGHT_MATRICES | CODE_ARRAYS | VALUE_ARRAYS | {
    "weights", "controls_dict", "margin_indices", "margin_targets", "ll_bound", "up_bound", "upper", "lower", "tol",
    "max_iter", "additive", "redistribute", "unknown_to_inelig"}


def _value_for(rng, param: str, frame, hostile, shape=None, fn=""):
    if shape is not None and param in WEIGHTING_PARAMS:
        return _weighting_value(rng, param, shape, hostile)
    if hostile and rng.random() < 0.15:
        return _pick(rng, JUNK)
    if param == "data":
        if not hostile or rng.random() < 0.7:
            return frame
        return _pick(rng, [None, {"y": [1.0]}, frame.lazy(), pl.Series("y", [1.0]), "data", [frame]])
    if param in ("values_sorted", "cdf") or param.endswith("_arr"):
        return _array(rng, hostile)
    if param in ("probs", "rep_coefs") or param.endswith("_coefs"):
        return _floats(rng, hostile)
    if param.endswith("_cols") or param == "x_names" or param in ("calib_cells", "calib_aux"):
        return _names(rng, frame, hostile, param)
    if param in ("calib_pins_total", "compute_totals") or param.startswith("is_") or param.endswith("_flag"):
        return _flag(rng, hostile)
    if param == "degrees_of_freedom":  # a count: floats are refused before the computation
        return _pick(rng, [None, 0, 1, 2, 5, 40] + ([-1, 2**64, 2.0, math.nan, "5"] if hostile else []))
    if param in ("deff_pop_total", "seed", "null_value", "theta", "tol") or param.startswith("n_"):
        return _number(rng, hostile)
    if param == "max_iter":  # small limits: a fit that never converges runs all of them
        return _pick(rng, [0, 1, 2, 25, 100] + ([-1, 2**64, "5", None] if hostile else []))
    return _name(rng, frame, hostile, param, fn)


# Sample selection and replicate weights take lists and NumPy arrays of one length per call.
SELECTION = ("select_srs_rs", "select_pps_rs")
REPLICATES = ("brr_hadamard_size", "create_brr_wgts", "create_jk_wgts", "create_bootstrap_wgts",
              "create_poisson_bootstrap_wgts", "create_sdr_wgts")


def _codes(rng, n, hostile, as_list):
    """n integer codes (labels, PSUs, sort keys), few distinct values, extremes included."""
    pool = [0, 1, 2, 3, -1, 2**63 - 1, -2**63]
    values = [_pick(rng, pool) if rng.random() < 0.1 else int(rng.integers(0, 4)) for _ in range(n)]
    if hostile and rng.random() < 0.2:
        return _pick(rng, [values + [1], values[:-1], [1.5] * n, "abc", {1: 2}])
    return values if as_list else np.array(values, dtype=np.int64)


def _sizes(rng, n, hostile, as_list):
    pool = [0.0, -0.0, 1.0, 0.5, 3.0, 1e300, 1e-300, math.nan, math.inf, -1.0]
    values = [_pick(rng, pool) if rng.random() < (0.2 if hostile else 0.05) else float(rng.uniform(0.5, 9))
              for _ in range(n)]
    return values if as_list else np.array(values)


def _selection_or_replicate_value(rng, fn_name, param, n, hostile):
    """The value of one argument of the selection and replicate functions; None for the others."""
    as_list = fn_name in SELECTION and rng.random() < 0.5
    if param in ("frame", "stratum", "psu", "order"):
        return _codes(rng, n, hostile, as_list) if param != "frame" else list(range(n)) if as_list else np.arange(n)
    if param in ("mos", "wgt"):
        values = _sizes(rng, n, hostile, as_list)
        if param == "wgt" and rng.random() < 0.5:
            values = np.abs(values) + 1.0  # the Poisson bootstrap takes weights >= 1
        return values
    if param == "n_map":
        return {int(rng.integers(-1, 4)): int(rng.integers(0, 4)) for _ in range(int(rng.integers(0, 4)))}
    if param in ("n_scalar", "n_reps", "n_strata"):
        return _pick(rng, [0, 1, 2, 3, 5, 8, 40] + ([2**62, 2**63 + 1, 2**64 - 1] if hostile else []))
    if param == "method":
        return _pick(rng, ["sys", "wr", "brewer", "murphy", "rs", "SYS", "sampford", "x"])
    if param == "certainty_threshold" or param == "fay_coef":
        return _pick(rng, [1.0, 0.5, 0.9, 0.0, -0.1, math.nan, 0.3])
    if param in ("wr", "paired"):
        return _flag(rng, hostile)
    if param == "seed":
        return _pick(rng, [0, 1, 2**64 - 1, 12345, np.int64(9)])
    return None


def _maybe_true(value):
    try:
        return bool(value)
    except Exception:  # noqa: BLE001 - an argument without a truth value may still convert
        return True


def random_call(rng, fn, frame):
    """Positional and keyword arguments for fn. One call in four is hostile: wrong types, bare
    strings for lists, out-of-range numbers, missing, surplus or unknown arguments."""
    hostile = rng.random() < 0.25
    params = list(inspect.signature(fn).parameters.values())
    args, kwargs = [], {}
    positional = int(rng.integers(0, len(params) + 1))
    length = int(rng.choice([0, 1, 2, 3, int(rng.integers(4, 40))]))
    chosen = {}
    # Array functions: one shape shared by the call's arrays, so that most calls get past the checks.
    shape = None
    if any(p.name in WEIGHTING_PARAMS for p in params):
        shape = dict(fn=fn.__name__, n=int(rng.choice([0, 1, 2, 5, int(rng.integers(6, 80))])),
                     r=int(rng.choice([0, 1, 2, 3, 9])), k=int(rng.choice([0, 1, 2, 4])),
                     groups=int(rng.integers(1, 4)), levels=[int(rng.integers(1, 4)) for _ in range(int(rng.choice([0, 1, 2, 3, 3])))])
    for p in params:
        required = p.default is inspect.Parameter.empty
        # an optional `data` frame is mostly given, so that calls reach the computations
        if not required and rng.random() < (0.5 if hostile else 0.7) and (p.name != "data" or rng.random() < 0.05):
            continue  # left at its default
        if required and hostile and rng.random() < 0.05:
            continue  # a missing required argument
        special = None
        if fn.__name__ in SELECTION + REPLICATES and not (hostile and rng.random() < 0.15):
            special = _selection_or_replicate_value(rng, fn.__name__, p.name, length, hostile)
        if special is None:
            special = _value_for(rng, p.name, frame, hostile, shape, fn.__name__)
        chosen[p.name] = special
    # Replicate calls stop at the coefficient count unless it matches the replicate columns:
    # mostly make it match, so that the computations are reached.
    reps = chosen.get("rep_weight_cols")
    if isinstance(reps, list) and "rep_coefs" in chosen and rng.random() < 0.8:
        chosen["rep_coefs"] = [_pick(rng, [0.05, 0.5, 1.0, -0.5, math.nan]) for _ in reps]
    # So do ratios of column lists and associations unless their two lists are of one length and
    # hold a pair at least.
    for first, second in (("numerator_cols", "denominator_cols"), ("y_cols", "x_cols")):
        a, b = chosen.get(first), chosen.get(second)
        if isinstance(a, list) and isinstance(b, list) and (len(a) != len(b) or not a) and rng.random() < 0.8:
            chosen[first] = a or [_name(rng, frame, hostile, first)]
            chosen[second] = [_name(rng, frame, hostile, second) for _ in chosen[first]]
    # With replacement, n draws take O(n) time (2**63 and more are refused at once): a huge n is
    # only drawn where the selection is without replacement.
    n_req = chosen.get("n_scalar")
    with_replacement = _maybe_true(chosen.get("wr")) if fn.__name__ == "select_srs_rs" else \
        str(chosen.get("method", "sys")).lower() == "wr"
    if fn.__name__ in SELECTION and with_replacement and isinstance(n_req, int) and 2**20 <= n_req < 2**63:
        chosen["n_scalar"] = 2**63 + 1
    for i, p in enumerate(params):
        if p.name not in chosen:
            continue
        value = chosen[p.name]
        if i < positional and len(args) == i:
            args.append(value)
        else:
            kwargs[p.name] = value
    if hostile and rng.random() < 0.1:
        kwargs["no_such_argument"] = 1
    if hostile and rng.random() < 0.05:
        args = args + [None] * (len(params) + 1 - len(args))
    return args, kwargs


def _describe(name, frame, args, kwargs):
    def short(v):
        if isinstance(v, pl.DataFrame):
            return f"<frame {dict(v.schema)} height={v.height} chunks={v.n_chunks('all') if v.width else []}>"
        r = repr(v)
        return r if len(r) < 80 else r[:77] + "..."
    return f"{name}(" + ", ".join([short(a) for a in args] + [f"{k}={short(v)}" for k, v in kwargs.items()]) + ")"


def _touch(result):
    """Read every value of a returned frame, list or array, so badly built results show up here."""
    if isinstance(result, pl.DataFrame):
        result.to_dicts()
        result.rechunk()
    elif isinstance(result, (list, tuple)):
        for item in result:
            _touch(item)
    elif isinstance(result, np.ndarray):
        result.tobytes()
    elif result is not None and not isinstance(result, str):
        float(result)


def _arrays_image(args, kwargs):
    """The bytes of every NumPy array among the arguments (also inside lists and dicts)."""
    def image(v):
        if isinstance(v, np.ndarray):
            return (v.dtype.str, v.shape, v.tobytes())
        if isinstance(v, (list, tuple)):
            return tuple(image(x) for x in v)
        if isinstance(v, dict):
            return tuple((repr(k), image(x)) for k, x in v.items())
        return None
    return image(list(args) + list(kwargs.values()))


def drive(seed: int, log_path: str, names: list[str] | None = None, n_calls: int | None = None,
          floor: int = 0) -> dict:
    """Random calls of `names` (every registered function by default), round robin: `n_calls` in
    all, then more of each function that has returned fewer than `floor` results, until it has
    or has had CALLS_TO_FLOOR calls."""
    from qel_rs import _internal

    rng = np.random.default_rng(seed)
    names = list(_internal.__all__) if names is None else names
    outcomes: dict[str, dict[str, int]] = {n: {} for n in names}
    failures = []
    n_calls = min(MAX_CALLS, CALLS_PER_FUNCTION * len(names)) if n_calls is None else n_calls

    def schedule():
        for k in range(n_calls):
            yield names[k % len(names)]
        while short := [n for n in names if outcomes[n].get("ok", 0) < floor
                        and sum(outcomes[n].values()) < CALLS_TO_FLOOR]:
            yield from short

    calls = 0
    with open(log_path, "w") as log:
        for name in schedule():
            calls += 1
            fn = getattr(_internal, name)
            frame = random_frame(rng)
            snapshot = pl.DataFrame(frame.to_dict(as_series=False), schema=frame.schema)
            chunks = frame.n_chunks("all") if frame.width else []
            args, kwargs = random_call(rng, fn, frame)
            arrays = _arrays_image(args, kwargs)
            desc = _describe(name, frame, args, kwargs)
            log.write(desc + "\n")
            log.flush()
            try:
                result = fn(*args, **kwargs)
                _touch(result)
                outcome = "ok"
            except BaseException as e:  # the point: nothing outside ALLOWED may escape
                outcome = type(e).__name__
                if type(e) not in ALLOWED:
                    failures.append(f"{desc}\n  raised {type(e).__module__}.{type(e).__name__}: {e}\n"
                                    + "".join(traceback.format_exception(e))[-1500:])
            if not frame.equals(snapshot) or (frame.n_chunks("all") if frame.width else []) != chunks \
                    or frame.schema != snapshot.schema:
                failures.append(f"{desc}\n  changed the caller's frame")
            if _arrays_image(args, kwargs) != arrays:
                failures.append(f"{desc}\n  changed the caller's arrays")
            outcomes[name][outcome] = outcomes[name].get(outcome, 0) + 1
    return {"calls": calls, "outcomes": outcomes, "failures": failures}


def run_driver(tmp_path, names=None, n_calls=None, floor=0) -> dict:
    """drive() in a child process; a crash names the call that caused it."""
    log = tmp_path / "calls.log"
    code = (f"import sys, json; sys.path.insert(0, {str(Path(__file__).parent)!r}); "
            f"import test_robustness as t; print(json.dumps(t.drive({SEED}, {str(log)!r}, {names!r}, {n_calls!r}, {floor!r})))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env=os.environ | {"PYTHONFAULTHANDLER": "1"})
    if proc.returncode != 0:
        last = log.read_text().splitlines()[-1:] if log.exists() else ["<no call logged>"]
        raise AssertionError(f"the child process died ({proc.returncode}) during\n  {last[0]}\n"
                             f"{proc.stderr[-4000:]}")
    summary = json.loads(proc.stdout.strip().splitlines()[-1])
    print(json.dumps(summary["outcomes"], indent=1))
    return summary


def test_random_inputs_raise_only_documented_errors(tmp_path):
    summary = run_driver(tmp_path, floor=RESULTS_PER_FUNCTION)
    assert summary["calls"] > 0
    assert not summary["failures"], "\n\n".join(summary["failures"][:10])
    # the calls got past argument checking often enough to test the computations
    ok = sum(o.get("ok", 0) for o in summary["outcomes"].values())
    assert ok >= summary["calls"] // 20, summary["outcomes"]
    for name, outcome in summary["outcomes"].items():
        print(f"{name}: {outcome.get('ok', 0)} results in {sum(outcome.values())} calls")
    short = {n: o for n, o in summary["outcomes"].items() if o.get("ok", 0) < RESULTS_PER_FUNCTION}
    assert not short, short
