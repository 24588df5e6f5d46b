"""What the nine weight adjustments share: exact dtypes and dimensions, any memory layout,
inputs never written, errors raised as ValueError with their display texts, results that do
not depend on the number of threads."""

from __future__ import annotations

import math

import numpy as np
import pytest

from helpers import needs_two_cpus, run_pinned
from qel_rs import _internal as m


def sample_inputs(seed: int = 5, n: int = 60, r: int = 3) -> dict:
    """Arrays every adjustment can work with: weights, auxiliaries, codes, targets."""
    rng = np.random.default_rng(seed)
    w = rng.uniform(1.0, 4.0, size=(n, r))
    x = np.column_stack([np.ones(n), rng.uniform(0, 2, size=n), rng.normal(size=n)])
    groups = rng.integers(-1, 2, size=n).astype(np.int64)
    groups[:3] = [-1, 0, 1]
    status = rng.integers(0, 4, size=n).astype(np.int64)
    status[:3] = 0
    rake_idx = [np.arange(n, dtype=np.int64) % 2, np.arange(n, dtype=np.int64) % 3]
    return dict(w=w, x=x, totals=(x * w[:, :1]).sum(0) * 1.1, scale=rng.uniform(0.5, 2, size=n), groups=groups,
                status=status, rake_idx=rake_idx, rake_targets=[np.array([40.0, 50.0]), np.array([30.0, 30.0, 30.0])])


# name -> call on the inputs; every array argument is taken from the dict, so a test can swap
# in other layouts of the same values.
CALLS = {
    "rake": lambda a: m.rake(a["w"], a["rake_idx"], a["rake_targets"], tol=1e-12),
    "adjust_nr": lambda a: m.adjust_nr(a["w"], a["groups"], a["status"]),
    "normalize": lambda a: m.normalize(a["w"], a["groups"], np.array([10.0, 20.0, 30.0])),
    "poststratify": lambda a: m.poststratify(a["w"], a["groups"], np.array([10.0, 20.0, 30.0])),
    "calibrate": lambda a: m.calibrate(a["w"], a["x"], a["totals"], a["scale"]),
    "calibrate_by_domain": lambda a: m.calibrate_by_domain(a["w"], a["x"], a["groups"],
                                                           {-1: list(a["totals"] / 3), 1: list(a["totals"] / 3)}),
    "calibrate_parallel": lambda a: m.calibrate_parallel(a["w"], a["x"], a["totals"]),
    "trim_weights": lambda a: m.trim_weights(a["w"][:, 0], upper=3.0, lower=1.2),
    "trim_weights_matrix": lambda a: m.trim_weights_matrix(a["w"], upper=3.0, lower=1.2),
}


def _result_array(result):
    return result[0] if isinstance(result, tuple) else result


def test_every_adjustment_is_registered_in_order():
    names = [n for n in m.__all__ if n in CALLS]
    assert names == list(CALLS)


@pytest.mark.parametrize("name", CALLS)
def test_returns_new_float64_array_of_the_input_shape(name):
    a = sample_inputs()
    out = _result_array(CALLS[name](a))
    assert type(out) is np.ndarray and out.dtype == np.float64
    assert out.shape == ((a["w"].shape[0],) if name == "trim_weights" else a["w"].shape)
    assert not np.shares_memory(out, a["w"])
    assert np.all(np.isfinite(out))


def _layouts(arr: np.ndarray):
    """The same values stored otherwise: Fortran order, a strided view, negative strides, and a
    misaligned copy that element strides cannot address."""
    yield "fortran", np.asfortranarray(arr)
    big = np.zeros((arr.shape[0] * 2,) + arr.shape[1:][::-1])
    if arr.ndim == 2:
        big[::2, :] = arr[:, ::-1]
        yield "strided_reversed", big[::2, ::-1]
    else:
        big[::2] = arr
        yield "strided", big[::2]
    yield "negative", np.flip(np.flip(arr, 0).copy(), 0)
    raw = np.zeros(arr.nbytes + 1, dtype=np.uint8)
    misaligned = raw[1:].view(np.float64).reshape(arr.shape)
    misaligned[...] = arr
    yield "misaligned", misaligned


@pytest.mark.parametrize("name", CALLS)
def test_any_memory_layout_gives_the_same_bits(name):
    a = sample_inputs()
    want = _result_array(CALLS[name](a))
    for key in ("w", "x", "scale"):
        for label, other in _layouts(a[key]):
            assert np.array_equal(other, a[key])
            got = _result_array(CALLS[name](a | {key: other}))
            assert got.tobytes() == want.tobytes(), (key, label)


def _failing(name: str, a: dict) -> dict:
    """Inputs on which the call fails late, after reading its arrays: a NaN weight (refused, or a
    level or group whose sum is not positive), or for calibration an auxiliary row short."""
    if name.startswith("calibrate"):
        return a | {"x": a["x"][:-1]}
    w = a["w"].copy()
    w[:, 0] = np.nan
    return a | {"w": w}


def _snapshot(a: dict) -> dict:
    return {k: (v.tobytes() if isinstance(v, np.ndarray) else [x.tobytes() for x in v]) for k, v in a.items()}


@pytest.mark.parametrize("name", CALLS)
def test_inputs_are_never_written(name):
    a = sample_inputs()
    before = _snapshot(a)
    CALLS[name](a)
    assert _snapshot(a) == before
    bad = _failing(name, a)
    before = _snapshot(bad)
    with pytest.raises(ValueError):
        CALLS[name](bad)
    assert _snapshot(bad) == before


# (call, the argument that is wrong): each wrong dtype, dimension count or object type is a
# TypeError noted with the argument's name; none is converted.
W, X, T, C = np.ones((4, 2)), np.ones((4, 1)), np.array([4.0]), np.zeros(4, dtype=np.int64)
BAD_ARGUMENTS = [
    (lambda: m.normalize(W, C.astype(np.int32)), "by_arr"),
    (lambda: m.normalize(W.astype(np.float32)), "wgt"),
    (lambda: m.normalize(np.ones(4)), "wgt"),
    (lambda: m.normalize(W.tolist()), "wgt"),
    (lambda: m.normalize(W, control=[1.0]), "control"),
    (lambda: m.poststratify(W, None, T), "by_arr"),
    (lambda: m.poststratify(W, C.astype(bool), T), "by_arr"),
    (lambda: m.calibrate(W, X, T, scale=np.ones((4, 1))), "scale"),
    (lambda: m.calibrate(W, X, T, additive=None), "additive"),
    (lambda: m.calibrate(W, X, T, additive=1), "additive"),
    (lambda: m.calibrate_parallel(W, X.astype(np.int64), T), "x_matrix"),
    (lambda: m.calibrate_by_domain(W, X, C, [(0, [4.0])]), "controls_dict"),
    (lambda: m.calibrate_by_domain(W, X, C, {0: "4"}), "controls_dict"),
    (lambda: m.calibrate_by_domain(W, X, C, {0.5: [4.0]}), "controls_dict"),
    (lambda: m.adjust_nr(W, C, C, unknown_to_inelig=None), "unknown_to_inelig"),
    (lambda: m.adjust_nr(W, C, C.astype(np.float64)), "resp_status"),
    (lambda: m.trim_weights(W), "weights"),
    (lambda: m.trim_weights_matrix(W[:, 0]), "weights"),
    (lambda: m.trim_weights(W[:, 0], tol=None), "tol"),
    (lambda: m.trim_weights(W[:, 0], redistribute=None), "redistribute"),
    (lambda: m.trim_weights(W[:, 0], max_iter=None), "max_iter"),
    (lambda: m.rake(W, "ab", [T]), "margin_indices"),
    (lambda: m.rake(W, [C.astype(np.int32)], [T]), "margin_indices"),
    (lambda: m.rake(W, [C], [T.tolist()]), "margin_targets"),
    (lambda: m.rake(W, [C], [T], max_iter=None), "max_iter"),
]


@pytest.mark.parametrize("call,arg", BAD_ARGUMENTS, ids=[f"{i}-{a}" for i, (_, a) in enumerate(BAD_ARGUMENTS)])
def test_wrong_arguments_raise_type_error_naming_them(call, arg):
    with pytest.raises(TypeError) as info:
        call()
    assert f"while processing '{arg}'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("call,arg", [
    (lambda: m.trim_weights(W[:, 0], max_iter=-1), "max_iter"),
    (lambda: m.rake(W, [C], [T], max_iter=-1), "max_iter"),
    (lambda: m.calibrate_by_domain(W, X, C, {2**70: [4.0]}), "controls_dict"),
])
def test_out_of_range_integers_raise_overflow_error(call, arg):
    with pytest.raises(OverflowError) as info:
        call()
    assert f"while processing '{arg}'" in info.value.__notes__


# One error of each kind, raised as ValueError with its display text alone.
@pytest.mark.parametrize("call,text", [
    (lambda: m.calibrate(np.ones((5, 1)), np.ones((4, 2)), np.ones(3)), "Dimension mismatch: expected 5, got 4"),
    (lambda: m.rake(W, [], [T]), "Invalid input: No margins provided"),
    (lambda: m.rake(W, [np.array([0, 1, 3, 3])], [np.ones(4)]), "All weights are zero in group 2"),
])
def test_errors_are_value_errors_with_display_text(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_dict_subclass_and_numpy_keys_are_accepted_for_controls():
    class Controls(dict):
        pass

    a = sample_inputs()
    want = CALLS["calibrate_by_domain"](a)
    controls = Controls({np.int64(-1): tuple(a["totals"] / 3), 1: np.array(a["totals"] / 3)})
    got = m.calibrate_by_domain(a["w"], a["x"], a["groups"], controls)
    assert got.tobytes() == want.tobytes()


_THREADS_SCRIPT = """
import hashlib
import sys
sys.path.insert(0, {tests!r})
import numpy as np
from test_weighting_conventions import CALLS, sample_inputs
a = sample_inputs(seed=9, n=40000, r=20)
out = [np.asarray(CALLS[name](a)[0] if name == "trim_weights" else CALLS[name](a)) for name in CALLS]
print(" ".join(hashlib.sha256(o.tobytes()).hexdigest() for o in out))
"""


# The invariance table runs every function on eight columns; here twenty, which the calibration
# kernels take eight to a task.
@needs_two_cpus
def test_results_do_not_depend_on_the_thread_count():
    one, every = (run_pinned(_THREADS_SCRIPT, cpus).split() for cpus in ("0", None))
    assert len(one) == len(CALLS) and one == every


def test_random_arguments_raise_only_documented_errors(tmp_path):
    import test_robustness

    summary = test_robustness.run_driver(tmp_path, list(CALLS), 250 * len(CALLS))
    assert not summary["failures"], "\n\n".join(summary["failures"][:10])
    for name, outcome in summary["outcomes"].items():
        assert outcome.get("ok", 0) >= 25, (name, outcome)  # enough calls reach the computations
