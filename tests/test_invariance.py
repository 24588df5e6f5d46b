"""What no function's result may depend on, and where each function holds the interpreter lock.

One row per registered function (and per by-column form where the two forms differ): the same
results, bit for bit, from a frame stored in several chunks as from the frame in one chunk; the
same results on one CPU as on all CPUs; and the lock released during the computation or held,
as each function is specified. A new function adds its rows here.
"""

from __future__ import annotations

import functools
import json
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import polars as pl
import pytest

from helpers import LAYOUTS, TWO_STAGE, bits, needs_two_cpus, run_pinned, spins_during, split_frame
from qel_rs import _internal

CALIB = dict(calib_kind="poststratification", calib_cells=["ps"], calib_prev_wgt="w")
REPS = [f"r{i}" for i in range(8)]
COEFS = [0.1, 0.3, 0.15, 0.2, 0.05, 0.2, 0.4, 0.25]
PROBS = [0.5, 0.1, 0.95]


def invariance_frame(n: int, seed: int = 7, holes: bool = False) -> pl.DataFrame:
    """A stratified two-stage sample with every column the rows read: strata (Int32), psu (Int64,
    numbered across strata, from 2 to 30 per stratum), ssu, fpc, fpc_ssu, w, y, x, x1, g (String
    groups), categories c (String), k (Int64), b (Boolean) and cat (Categorical), ps (Int32
    post-strata), m (a 0/1 domain mask), replicate weights r0, r1, ..., one (1.0) and count
    (overdispersed counts that rise with x1). With `holes`, y, x, w, g and the categories miss
    values in places."""
    rng = np.random.default_rng(seed)
    n_strata = max(2, min(40, n // 40))
    psus = max(2, min(30, n // n_strata // 20))
    strata = np.sort(rng.integers(0, n_strata, size=n)).astype(np.int32)
    w = rng.uniform(1.0, 3.0, size=n)
    y = rng.normal(10.0, 3.0, size=n)
    k = rng.integers(-2, 9, size=n)
    cols = {
        "strata": strata,
        "psu": strata.astype(np.int64) * 100 + rng.integers(1, psus + 1, size=n),
        "ssu": rng.integers(1, 4, size=n),
        "fpc": 1.0 - 0.3 * strata / n_strata,
        "fpc_ssu": np.full(n, 0.9),
        "w": w,
        "y": y,
        "x": rng.uniform(1.0, 2.0, size=n) + 0.05 * y,
        "x1": rng.normal(size=n),
        "g": rng.choice(np.array(list("abcdef")), size=n),
        "c": rng.choice(np.array(["lo", "mid", "hi", "10", "2", "ä"]), size=n),
        "k": k,
        "b": k % 3 == 0,
        "ps": rng.integers(0, 3, size=n).astype(np.int32),
        "m": (rng.random(n) < 0.7).astype(np.float64),
    }
    for r in REPS:
        cols[r] = w * rng.uniform(0.0, 2.0, size=n)
    cols["one"] = np.ones(n)
    mu = np.exp(0.5 + 0.4 * cols["x1"])
    cols["count"] = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(np.float64)
    frame = pl.DataFrame(cols)
    if holes:
        i = pl.int_range(pl.len())
        frame = frame.with_columns(
            *(pl.when(i % every == r).then(None).otherwise(pl.col(name)).alias(name)
              for name, every, r in (("y", 17, 3), ("x", 19, 7), ("w", 13, 5), ("g", 11, 1), ("c", 9, 0),
                                     ("k", 9, 4), ("b", 7, 2))))
    return frame.with_columns(pl.col("c").cast(pl.Categorical).alias("cat"))


@dataclass
class Row:
    """A function in one form: `call(frame, **options)` runs it; `options` are the option sets
    the chunk and thread checks run; `releases` says whether the computation runs without the
    interpreter lock; `lock_options` are the options of the lock check."""

    id: str
    call: Callable
    releases: bool
    options: list = field(default_factory=lambda: [{}])
    lock_options: dict = field(default_factory=dict)
    reads_frame: bool = True


def taylor(name, *args):
    return lambda f, **kw: getattr(_internal, name)(f, *args, **kw)


def replicate(name, *args, probs=False):
    tail = (REPS, COEFS, PROBS) if probs else (REPS, COEFS)
    return lambda f, **kw: getattr(_internal, name)(f, *args, *tail, **kw)


def quantile_rule(f, **kw):
    values = np.sort(np.random.default_rng(3).normal(size=2000))
    cdf = np.arange(1, values.size + 1) / values.size
    probs = kw.pop("probs", np.linspace(-0.1, 1.1, 97).tolist())
    return _internal.weighted_quantile_at(values, cdf, probs, **kw)


def glm(f, **kw):
    return _internal.fit_glm_rs(data=f, **kw)


def design_vcov(f, value_cols=("y", "x1", "r0"), **kw):
    return _internal.design_vcov_rs(f, list(value_cols), **kw)


def by_forms(id, call, releases, options, lock_options=None):
    """The whole-sample and the by-group row of a function; `releases` is (whole, by group)."""
    lock = dict(lock_options or {})
    return [Row(id, call, releases[0], options, lock),
            Row(id + "[by]", call, releases[1], [dict(o, by_col="g") for o in options], dict(lock, by_col="g"))]


@functools.cache
def selection_inputs(units: int):
    """(frame positions, sizes, labels of 12 strata) of `units` units."""
    rng = np.random.default_rng(1)
    return np.arange(units, dtype=np.int64), rng.uniform(1, 50, size=units), rng.integers(0, 12, size=units)


def select(name):
    """`name` on its own units (the frame is not read), stratified unless strata=False."""
    def call(f, units=40_000, strata=True, **kw):
        frame, mos, labels = selection_inputs(units)
        sizes = (mos,) if name == "select_pps_rs" else ()
        return getattr(_internal, name)(frame, *sizes, stratum=labels if strata else None, seed=7, **kw)
    return call


@functools.cache
def replicate_design(n_strata: int, rows: int):
    """(w, stratum, psu, w + 1) of `rows` rows per stratum, each stratum split at a random row into
    PSUs 1 and 2; w + 1 are weights of at least 1, for the Poisson bootstrap."""
    rng = np.random.default_rng(5)
    stratum = np.repeat(np.arange(n_strata, dtype=np.int64) * 3 + 10, rows)
    split = np.repeat(rng.integers(1, rows, size=n_strata), rows)
    psu = 1 + (np.tile(np.arange(rows), n_strata) >= split).astype(np.int64)
    w = rng.uniform(1, 10, size=n_strata * rows)
    return w, stratum, psu, w + 1


def builder(name):
    """`name` on its own design (the frame is not read): the weights, the design's strata and
    PSUs, with order=True the PSUs as the order of the successive differences."""
    def call(f, design=(40, 60), **kw):
        w, stratum, psu, w1 = replicate_design(*design)
        args = {"create_jk_wgts": (w, psu), "create_brr_wgts": (w, stratum, psu), "create_sdr_wgts": (w,),
                "create_bootstrap_wgts": (w, psu), "create_poisson_bootstrap_wgts": (w1,)}[name]
        if name in ("create_jk_wgts", "create_sdr_wgts", "create_bootstrap_wgts"):
            kw = dict(stratum=stratum, **kw)
        if kw.pop("order", False):
            kw["order"] = psu
        return getattr(_internal, name)(*args, **kw)
    return call


def hadamard_sizes(f, sizes=range(0, 400, 7)):
    return [_internal.brr_hadamard_size(n) for n in sizes]


PPS_METHODS = [dict(method=m, n_scalar=2 if m == "murphy" else 40) for m in ("sys", "wr", "brewer", "murphy", "rs")]
# The lock checks of these functions run on inputs built here, before any call is timed (NumPy
# releases the lock while it builds them): some 200 replicates of 500,000 rows, two million
# units.
LOCK_DESIGN, LOCK_BRR_DESIGN, LOCK_UNITS = (100, 5000), (196, 2500), 2_000_000
for lock_design in (LOCK_DESIGN, LOCK_BRR_DESIGN):
    replicate_design(*lock_design)
selection_inputs(LOCK_UNITS)

_ARRAYS: dict[int, tuple] = {}


def weighting_arrays(f: pl.DataFrame) -> dict:
    """The frame's complete columns as the weight adjustments take them, made once per frame (so
    that the lock check times the call alone)."""
    if id(f) not in _ARRAYS:
        _ARRAYS[id(f)] = (f, _make_weighting_arrays(f))  # the frame is kept, so its id stays its own
    return _ARRAYS[id(f)][1]


def _make_weighting_arrays(f: pl.DataFrame) -> dict:
    W = np.ascontiguousarray(f.select(REPS).to_numpy())
    strata = f["strata"].to_numpy().astype(np.int64)
    ps = f["ps"].to_numpy().astype(np.int64)
    x = np.column_stack([np.ones(f.height), f["x1"].to_numpy()])
    levels = lambda codes: np.bincount(codes, weights=W[:, 0]) * 1.05  # noqa: E731
    return dict(W=W, strata=strata, ps=ps, x=x, totals=(x * W[:, :1]).sum(0) * 1.02,
                margins=[ps, strata], targets=[levels(ps), levels(strata)], controls=levels(strata)[np.unique(strata)])


WEIGHT_ADJUSTMENTS = {"rake", "adjust_nr", "normalize", "poststratify", "calibrate", "calibrate_by_domain",
                      "calibrate_parallel", "trim_weights", "trim_weights_matrix"}


def weighting(name):
    """The call of a weight adjustment on arrays made from the frame."""
    def call(f, **kw):
        a = weighting_arrays(f)
        fn = getattr(_internal, name)
        if name == "rake":
            return fn(a["W"], a["margins"], a["targets"], **kw)
        if name == "adjust_nr":
            return fn(a["W"], a["strata"], a["ps"], **kw)
        if name == "normalize":
            return fn(a["W"], **({"by_arr": a["strata"]} if kw.pop("grouped", False) else {}), **kw)
        if name == "poststratify":
            return fn(a["W"], a["strata"], a["controls"])
        if name in ("calibrate", "calibrate_parallel"):
            return fn(a["W"], a["x"], a["totals"], **kw)
        if name == "calibrate_by_domain":
            return fn(a["W"], a["x"], a["ps"], {0: list(a["totals"] / 3), 2: list(a["totals"] / 4)}, **kw)
        if name == "trim_weights":
            return fn(a["W"][:, 0], upper=3.0, **kw)
        return fn(a["W"], upper=3.0, **kw)
    return call


DESIGN_AND_CALIB = [TWO_STAGE, dict(TWO_STAGE, **CALIB)]
RULES = [dict(TWO_STAGE, quantile_method="higher"), dict(TWO_STAGE, quantile_method="linear", **CALIB)]
REPLICATE = [{}, dict(domain_mask_col="m", center="full_sample")]
# A fit refuses missing values in its columns: these have none, so that the frames with holes
# give fits too (the by-levels and the where-domain do have holes).
GLM_DESIGN = dict(stratum_name="strata", psu_name="psu", fpc_name="fpc", weight_name="r0",
                  x_names=["one", "x1", "ssu"])
GLMS = [dict(GLM_DESIGN, y_name="r1"),
        dict(GLM_DESIGN, y_name="m", family="binomial", link="logit", calib_kind="poststratification",
             calib_cells=["ps"], calib_prev_wgt="r1"),
        dict(GLM_DESIGN, y_name="ps", family="poisson", link="log", offset_name="fpc"),
        dict(GLM_DESIGN, y_name="count", family="negative_binomial", link="log"),
        dict(y_name="r1", x_names=["one", "x1"], weight_name="r0")]
GLM_LOCK = dict(GLMS[3])
VCOV_DESIGNS = [{}, dict(strata_col="strata"), dict(strata_col="strata", psu_col="psu", fpc_col="fpc")]

ROWS = [
    *by_forms("taylor_mean", taylor("taylor_mean", "y", "w"), (True, True), DESIGN_AND_CALIB, TWO_STAGE),
    *by_forms("taylor_total", taylor("taylor_total", "y", "w"), (False, True), DESIGN_AND_CALIB, TWO_STAGE),
    *by_forms("taylor_ratio", taylor("taylor_ratio", "y", "x", "w"), (False, True), DESIGN_AND_CALIB, TWO_STAGE),
    *by_forms("taylor_assoc", taylor("taylor_assoc", ["y", "x1"], ["x", "y"]), (True, True),
              [dict(TWO_STAGE, kind="cov", weight_col="w"), dict(TWO_STAGE, kind="corr", weight_col="w")],
              dict(TWO_STAGE, kind="corr", weight_col="w")),
    *by_forms("taylor_prop", taylor("taylor_prop"), (False, True),
              [dict(TWO_STAGE, value_col=c, weight_col="w") for c in ("c", "k", "cat")] +
              [dict(TWO_STAGE, value_col="c", weight_col="w", **CALIB)], dict(TWO_STAGE, value_col="c", weight_col="w")),
    Row("taylor_mean_multi", taylor("taylor_mean_multi", ["y", "x", "x1"], "w"), True, [TWO_STAGE], TWO_STAGE),
    Row("taylor_total_multi", taylor("taylor_total_multi", ["y", "x", "x1"], "w"), True, [TWO_STAGE], TWO_STAGE),
    Row("taylor_ratio_multi", taylor("taylor_ratio_multi", ["y", "x1", "y"], ["x", "x", "w"], "w"), True,
        [TWO_STAGE], TWO_STAGE),
    Row("taylor_prop_multi", taylor("taylor_prop_multi", ["c", "k", "cat"], "w"), True, [TWO_STAGE], TWO_STAGE),
    *by_forms("taylor_median", taylor("taylor_median", "y", "w"), (False, False), RULES, TWO_STAGE),
    Row("taylor_median_multi", taylor("taylor_median_multi", ["y", "x"], "w"), True, RULES, TWO_STAGE),
    *by_forms("taylor_quantile", taylor("taylor_quantile", "y", "w", PROBS), (False, False), RULES, TWO_STAGE),
    Row("taylor_quantile_multi", taylor("taylor_quantile_multi", ["y", "x", "x1"], "w", PROBS), True, RULES,
        TWO_STAGE),
    Row("weighted_quantile_at", quantile_rule, False, [dict(quantile_method="linear"), {}],
        dict(probs=np.random.default_rng(4).uniform(size=3_000_000).tolist()), reads_frame=False),
    *by_forms("replicate_mean", replicate("replicate_mean", "y", "w"), (True, True), REPLICATE),
    *by_forms("replicate_total", replicate("replicate_total", "y", "w"), (True, True), REPLICATE),
    *by_forms("replicate_ratio", replicate("replicate_ratio", "y", "x", "w"), (True, True), REPLICATE),
    *by_forms("replicate_assoc", replicate("replicate_assoc", ["y", "x1"], ["x", "y"], "corr", "w"), (True, True),
              REPLICATE),
    *by_forms("replicate_prop", lambda f, **kw: _internal.replicate_prop(f, weight_col="w", rep_weight_cols=REPS,
                                                                         rep_coefs=COEFS, **kw), (True, True),
              [dict(value_col=c) for c in ("c", "k", "b", "cat")] + [dict(REPLICATE[1], value_col="c")],
              dict(value_col="c")),
    *by_forms("replicate_median", replicate("replicate_median", "y", "w"), (True, True),
              [{}, dict(center="full_sample", quantile_method="linear")]),
    *by_forms("replicate_quantile", replicate("replicate_quantile", "y", "w", probs=True), (True, True),
              [{}, dict(center="full_sample", quantile_method="linear")]),
    Row("fit_glm_rs", glm, True, GLMS, GLM_LOCK),
    # the levels run through the same fit as the whole sample: two families suffice
    Row("fit_glm_rs[by]", glm, True, [dict(o, by_col="g") for o in GLMS[1::2]], dict(GLM_LOCK, by_col="g")),
    Row("fit_glm_rs[where]", glm, True, [dict(o, where_col="b") for o in GLMS], dict(GLM_LOCK, where_col="b")),
    Row("design_vcov_rs", design_vcov, True, VCOV_DESIGNS,
        dict(value_cols=["y", "x", "x1", "r0", "r1", "r2", "r3", "r4"], strata_col="strata", psu_col="psu")),
    *by_forms("ttest_rs", taylor("ttest_rs", "y", "w"), (False, False),
              [dict(TWO_STAGE, group_col="b"), dict(TWO_STAGE, **CALIB), dict(TWO_STAGE, domain_col="k", domain_val="3")],
              dict(TWO_STAGE, group_col="b")),
    *by_forms("ranktest_rs", lambda f, **kw: _internal.ranktest_rs(f, "y", weight_col="w", **kw), (False, False),
              [dict(TWO_STAGE, group_col="b"), dict(TWO_STAGE, group_col="c", score_method="vanderwaerden"),
               dict(TWO_STAGE, group_col="b", score_method="median", domain_col="c", domain_val="lo")],
              dict(TWO_STAGE, group_col="b")),
    Row("tabulate_rs", taylor("tabulate_rs", "g", "w"), False,
        [dict(TWO_STAGE, colvar_col="c"), dict(TWO_STAGE, colvar_col="k", domain_col="b", compute_totals=True),
         dict(TWO_STAGE, **CALIB)], dict(TWO_STAGE, colvar_col="c")),
    # The weight adjustments take NumPy arrays and hold the lock throughout.
    Row("rake", weighting("rake"), False, [{}, dict(tol=1e-10)], reads_frame=False),
    Row("adjust_nr", weighting("adjust_nr"), False, [{}, dict(unknown_to_inelig=False)], reads_frame=False),
    Row("normalize", weighting("normalize"), False, [{}, dict(grouped=True)], reads_frame=False),
    Row("poststratify", weighting("poststratify"), False, reads_frame=False),
    Row("calibrate", weighting("calibrate"), False, [{}, dict(additive=True)], reads_frame=False),
    Row("calibrate_by_domain", weighting("calibrate_by_domain"), False, [{}, dict(additive=True)],
        reads_frame=False),
    Row("calibrate_parallel", weighting("calibrate_parallel"), False, reads_frame=False),
    Row("trim_weights", weighting("trim_weights"), False, [{}, dict(lower=1.5)], reads_frame=False),
    Row("trim_weights_matrix", weighting("trim_weights_matrix"), False, [{}, dict(lower=1.5)], reads_frame=False),
    # The selection and the replicate-weight builders take arrays and hold the lock throughout;
    # their strata and replicates still run on the worker pool.
    Row("brr_hadamard_size", hadamard_sizes, False, [{}], dict(sizes=[2**62]), reads_frame=False),
    Row("create_brr_wgts", builder("create_brr_wgts"), False, [dict(fay_coef=0.3, seed=2), {}],
        dict(design=LOCK_BRR_DESIGN), reads_frame=False),
    Row("create_jk_wgts", builder("create_jk_wgts"), False, [{}, dict(paired=True, seed=1)],
        dict(design=LOCK_DESIGN), reads_frame=False),
    Row("create_bootstrap_wgts", builder("create_bootstrap_wgts"), False, [dict(n_reps=64, seed=3)],
        dict(design=LOCK_DESIGN, n_reps=200, seed=3), reads_frame=False),
    Row("create_poisson_bootstrap_wgts", builder("create_poisson_bootstrap_wgts"), False, [dict(n_reps=64, seed=4)],
        dict(design=LOCK_DESIGN, n_reps=200, seed=4), reads_frame=False),
    Row("create_sdr_wgts", builder("create_sdr_wgts"), False, [dict(n_reps=60, order=True), dict(n_reps=6)],
        dict(design=LOCK_DESIGN, n_reps=200), reads_frame=False),
    Row("select_srs_rs", select("select_srs_rs"), False, [dict(n_scalar=30, wr=True), dict(n_scalar=300)],
        dict(units=LOCK_UNITS, n_scalar=LOCK_UNITS - 1, strata=False), reads_frame=False),
    Row("select_pps_rs", select("select_pps_rs"), False,
        PPS_METHODS + [dict(method="brewer", n_scalar=400, strata=False)],
        dict(units=LOCK_UNITS, n_scalar=1000, method="brewer", strata=False), reads_frame=False),
]
ROW_IDS = [r.id for r in ROWS]
BY_ID = {r.id: r for r in ROWS}


def outcome(row: Row, frame: pl.DataFrame) -> list:
    """The row's results under each of its option sets: bits, or the error's type and text."""
    out = []
    for options in row.options:
        try:
            out.append(bits(row.call(frame, **options)))
        except (RuntimeError, ValueError) as e:
            out.append({"raised": type(e).__name__, "message": str(e)})
    return out


def test_every_registered_function_has_its_rows():
    assert {r.id.split("[")[0] for r in ROWS} == set(_internal.__all__)


# ---- chunks -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small_frames():
    return [invariance_frame(900, seed=5), invariance_frame(900, seed=6, holes=True)]


@pytest.mark.parametrize("row_id", [r.id for r in ROWS if r.reads_frame])
@LAYOUTS
def test_chunked_frames_give_the_same_bits(row_id, layout, small_frames):
    row = BY_ID[row_id]
    for k, frame in enumerate(small_frames):
        want = outcome(row, frame)
        if k == 0:  # the complete frame gives results, so that the comparison shows something
            assert not any(isinstance(o, dict) for o in want), want
        with split_frame(frame, layout) as split:
            assert outcome(row, split) == want


# ---- threads ----------------------------------------------------------------------------------

# The large frame passes every size at which a computation splits its rows among threads. The
# checked build (QEL_SKIP_SLOW=1) runs it in one chunk only: its unoptimised code takes four
# times as long, and the three-chunk copy's results are those the optimised build compares.
_THREAD_SCRIPT = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, {tests!r})
    from conftest import chunked
    import test_invariance as t
    big = t.invariance_frame(300_000, seed=8, holes=True)
    frames = [big] + ([] if os.environ.get("QEL_SKIP_SLOW") == "1" else [chunked(big, 3)])
    frames.append(t.invariance_frame(900, seed=6, holes=True))
    print(json.dumps({{r.id: repr([t.outcome(r, f) for f in frames]) for r in t.ROWS}}))
""")


@pytest.fixture(scope="module")
def one_and_all_cpus():
    """The rows' results in fresh interpreters on one CPU and on every CPU, run at the same time
    (each waits in its own thread)."""
    with ThreadPoolExecutor(2) as pool:
        outputs = list(pool.map(lambda cpus: run_pinned(_THREAD_SCRIPT, cpus, timeout=900), ("0", None)))
    one, every = (json.loads(out.splitlines()[-1]) for out in outputs)
    return one, every


@needs_two_cpus
@pytest.mark.parametrize("row_id", ROW_IDS)
def test_one_cpu_and_all_cpus_give_the_same_bits(row_id, one_and_all_cpus):
    one, every = one_and_all_cpus
    assert one[row_id] == every[row_id]


# ---- the interpreter lock ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def lock_frames():
    # A call that keeps the lock lets the other thread run only while the bridge runs Python
    # code, a time that does not grow with the rows: the held calls get a frame long enough for
    # that time to be a small share of the call. The releasing calls read its first rows, in
    # place (a slice shares the columns' buffers).
    held = invariance_frame(8_000_000, seed=9)
    return {True: held.slice(0, 2_000_000), False: held}


@pytest.fixture
def short_switch_interval():
    # The spinning thread may take the lock whenever the caller runs Python code (the bridge);
    # a short switch interval keeps those turns short against the computation.
    before = sys.getswitchinterval()
    sys.setswitchinterval(0.0001)
    yield
    sys.setswitchinterval(before)


@pytest.mark.slow
@pytest.mark.alone
@pytest.mark.parametrize("row_id", ROW_IDS)
def test_the_lock_is_released_or_held(row_id, lock_frames, short_switch_interval):
    row = BY_ID[row_id]
    frame = lock_frames[row.releases]
    if row.id in WEIGHT_ADJUSTMENTS:
        # made before the call is timed, once, when the first weight adjustment comes (after the
        # estimators, so that their largest inputs and these arrays are not held at once)
        weighting_arrays(frame)
    # with the lock held the other thread could not have counted at all during the call; with it
    # kept, the other thread runs only while the bridge runs Python code: a few turns of at most
    # about one switch interval each, whatever the call's length, and a few percent of it
    turns = 5 * sys.getswitchinterval()

    def meets(during, rate, elapsed):
        if row.releases:
            return during / (rate * elapsed) > 0.05
        return during / rate < 0.1 * elapsed + turns

    # On a loaded machine the other processes can starve either thread for a while (the rate is
    # then measured low, or a turn lasts a scheduler slice): each measurement is judged by the
    # same bound, and up to three are made, since noise rarely strikes every one of them.
    measured = []
    for _ in range(3):
        measured.append(spins_during(lambda: row.call(frame, **row.lock_options)))
        if meets(*measured[-1]):
            break
    assert meets(*measured[-1]), measured
