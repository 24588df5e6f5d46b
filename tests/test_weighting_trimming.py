"""trim_weights and trim_weights_matrix: caps and floors in passes, redistribution, counts,
sums, effective sample sizes and the stopping rule."""

from __future__ import annotations

import math

import numpy as np
import pytest

from qel_rs import _internal as m

FIELDS = ("n_trimmed_upper", "n_trimmed_lower", "sum_before", "sum_after", "ess_before", "ess_after", "iterations",
          "converged")


def trim(weights, **kw):
    out = m.trim_weights(np.asarray(weights, dtype=np.float64), **kw)
    assert len(out) == 9
    return out[0], dict(zip(FIELDS, out[1:]))


def ess(w):
    return float(w.sum()) ** 2 / float((w * w).sum())


# (weights, options, trimmed weights, expected fields)
CASES = [
    ([1, 2, 3, 10], dict(upper=5.0), [2, 4, 5, 5],
     dict(n_trimmed_upper=2, n_trimmed_lower=0, sum_before=16.0, sum_after=16.0, iterations=3, converged=True)),
    ([1, 2, 3, 10], dict(upper=5.0, redistribute=False), [1, 2, 3, 5],
     dict(n_trimmed_upper=1, sum_after=11.0, iterations=2, converged=True)),
    ([1, 2, 3, 10], dict(upper=0.0, lower=5.0), [1, 2, 3, 10], dict(iterations=0, converged=True, sum_after=16.0)),
    ([1, 2, 3, 10], dict(upper=-1.0), [1, 2, 3, 10], dict(iterations=0, converged=True)),
    ([1, 2, 3, 10], dict(), [1, 2, 3, 10], dict(iterations=1, converged=True)),
    ([1, 2, 3, 10], dict(lower=0.0, upper=20.0), [1, 2, 3, 10], dict(iterations=1, n_trimmed_lower=0)),
    ([1, 2, 3, 10], dict(lower=-3.0), [1, 2, 3, 10], dict(iterations=1)),
    # The zeros neither give nor receive; nobody is left below the cap, so the excess is dropped.
    ([0, 0, 4], dict(upper=1.0), [0, 0, 1], dict(sum_after=1.0, iterations=2, converged=True)),
    # Floor: 1 is raised to 2 and the deficit is taken from the weights above 2 (D = 1 < S = 14).
    ([1, 4, 10], dict(lower=2.0), [2, 4 - 4 / 14, 10 - 10 / 14], dict(n_trimmed_lower=1, sum_after=15.0)),
    # The deficit stays added when it is not below the donors' sum.
    ([1, 1, 3], dict(lower=2.5), [2.5, 2.5, 3], dict(n_trimmed_lower=2, sum_after=8.0)),
    ([1, 2, 3, 10], dict(upper=5.0, max_iter=0), [1, 2, 3, 10], dict(iterations=0, converged=False)),
    ([1, 2, 3, 10], dict(upper=50.0, tol=-1.0, max_iter=4), [1, 2, 3, 10], dict(iterations=4, converged=False)),
    # NaN thresholds count as given and above 0, and compare false with every weight.
    ([1, 2, 3, 10], dict(upper=math.nan, lower=math.nan), [1, 2, 3, 10], dict(iterations=1, converged=True)),
    ([], dict(), [], dict(n_trimmed_upper=0, sum_before=-0.0, sum_after=-0.0, ess_before=0.0, ess_after=0.0,
                          iterations=1, converged=True)),
]


@pytest.mark.parametrize("weights,options,want,fields", CASES, ids=[str(i) for i in range(len(CASES))])
def test_trim_weights(weights, options, want, fields):
    w, got = trim(weights, **options)
    np.testing.assert_allclose(w, want, rtol=1e-15, atol=0)
    for key, value in fields.items():
        assert got[key] == value and type(got[key]) is type(value), key
        if isinstance(value, float):
            assert math.copysign(1, got[key]) == math.copysign(1, value), key
    assert type(got["iterations"]) is int and type(got["converged"]) is bool
    w_in = np.asarray(weights, dtype=float)
    if len(w_in):
        assert got["ess_before"] == pytest.approx(ess(w_in), rel=1e-14)
        assert got["ess_after"] == pytest.approx(ess(w), rel=1e-14)


def in_order_sums(w):
    """sum w from -0.0, and (sum w)^2 / sum w^2 with both sums from +0.0, added in index order."""
    plain, s, s2 = -0.0, 0.0, 0.0
    for v in w.tolist():
        plain += v
        s += v
        s2 += v * v
    return plain, (0.0 if s2 < 1e-300 else (s * s) / s2)


LOGNORMAL = np.random.default_rng(3).lognormal(0, 1, 2000)


@pytest.mark.parametrize("weights,options", [
    (LOGNORMAL, dict(upper=4.0)),                      # converges on a pass that caps nothing
    (LOGNORMAL, dict(upper=4.0, max_iter=1)),          # stops with the last spread still to make
    (LOGNORMAL, dict(upper=4.0, redistribute=False)),
    (LOGNORMAL, dict(upper=40.0)),                     # nothing above the cap
    (LOGNORMAL, dict(upper=4.0, lower=0.3)),
    (LOGNORMAL, dict(lower=0.3)),
    (LOGNORMAL, dict(upper=4.0, max_iter=0)),
    (LOGNORMAL, dict()),
    (np.array([-0.0, -0.0]), dict(upper=1.0)),
    (np.array([-0.0, 0.0, -0.0]), dict(upper=1.0)),
])
def test_sums_after_are_those_of_the_returned_weights(weights, options):
    w, got = trim(weights, **options)
    plain, size = in_order_sums(w)
    assert np.float64(got["sum_after"]).tobytes() == np.float64(plain).tobytes()
    assert np.float64(got["ess_after"]).tobytes() == np.float64(size).tobytes()


@pytest.mark.parametrize("weights,text", [
    ([3, -1, math.nan], "Invalid input: Negative weights found. Trimming cannot proceed."),
    ([3, math.nan, -1], "Invalid input: NaN weights found. Trimming cannot proceed."),
    ([3, -math.inf], "Invalid input: Negative weights found. Trimming cannot proceed."),
    ([3, math.inf, -1], "Invalid input: Infinite weights found. Trimming cannot proceed."),
])
def test_bad_weights_are_refused_first_in_index_order(weights, text):
    for call in (lambda: trim(weights, upper=1.0, lower=2.0),
                 lambda: m.trim_weights_matrix(np.array(weights, dtype=float)[:, None])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


@pytest.mark.parametrize("lower,upper,text", [
    (2.0, 2.0, "Invalid input: lower (2.000000) >= upper (2.000000). Check threshold specifications."),
    (3.25, 1.0, "Invalid input: lower (3.250000) >= upper (1.000000). Check threshold specifications."),
])
def test_lower_at_or_above_upper(lower, upper, text):
    with pytest.raises(ValueError) as info:
        trim([1, 2, 3], lower=lower, upper=upper)
    assert str(info.value) == text


def test_matrix_trims_every_column_as_trim_weights_does():
    rng = np.random.default_rng(8)
    w = rng.lognormal(0, 1, size=(300, 5))
    w[::7, 2] = 0.0
    opts = dict(upper=4.0, lower=0.3, max_iter=25)
    got = m.trim_weights_matrix(w, **opts)
    for j in range(5):
        assert got[:, j].tobytes() == m.trim_weights(w[:, j], **opts)[0].tobytes()
    assert m.trim_weights_matrix(np.ones((4, 0))).shape == (4, 0)


# Columns of several thousand rows whose bounds bind in many passes: a heavy tail, a share of
# zeros, an all-zero column, a column with most weights far below the floor, one whose every
# weight lies within the bounds; read column-major in place, row-major, and as a strided view.
def binding_columns():
    rng = np.random.default_rng(41)
    n = 5_003
    w = rng.lognormal(0.0, 1.3, (n, 6))
    w[rng.random((n, 6)) < 0.1] = 0.0
    w[:, 1] = rng.pareto(1.1, n) + 1e-9
    w[:, 2] = 0.0
    w[:, 3] = np.where(rng.random(n) < 0.6, 1e-4, w[:, 3])
    w[:, 4] = rng.uniform(1.0, 1.5, n)
    return w


BINDING = binding_columns()


@pytest.mark.parametrize("options", [
    dict(upper=2.0),
    dict(upper=1.2, max_iter=1),
    dict(upper=1.2, max_iter=2),
    dict(upper=1.1, max_iter=60, tol=0.0),
    dict(upper=3.0, lower=0.4, max_iter=60, tol=0.0),
    dict(upper=3.0, lower=0.4, tol=1e-2),
    dict(lower=0.7, max_iter=40, tol=0.0),
    dict(upper=1.5, lower=0.5, redistribute=False),
    dict(upper=1.5, max_iter=0),
])
@pytest.mark.parametrize("layout", ["F", "C", "view"])
def test_matrix_columns_bound_in_many_passes_are_trim_weights_bits(options, layout):
    w = {"F": np.asfortranarray(BINDING), "C": np.ascontiguousarray(BINDING),
         "view": np.asfortranarray(np.repeat(BINDING, 2, axis=1))[1:, ::2]}[layout]
    got = m.trim_weights_matrix(w, **options)
    for j in range(w.shape[1]):
        assert got[:, j].tobytes() == m.trim_weights(np.ascontiguousarray(w[:, j]), **options)[0].tobytes(), j


def test_matrix_fails_on_a_negative_weight_in_a_later_column():
    w = np.ones((3, 3))
    w[1, 2] = -1.0
    with pytest.raises(ValueError, match=r"^Invalid input: Negative weights found\. Trimming cannot proceed\.$"):
        m.trim_weights_matrix(w, upper=2.0)
    # The columns are trimmed side by side; the first failing column in order decides.
    w = np.ones((3, 40))
    w[0, 39], w[2, 11], w[1, 30] = -1.0, np.inf, np.nan
    with pytest.raises(ValueError, match=r"^Invalid input: Infinite weights found\. Trimming cannot proceed\.$"):
        m.trim_weights_matrix(w, upper=2.0)


def seq_sum(x):
    """x added one by one in index order from +0.0 (NumPy's running sum adds in order)."""
    return float(np.cumsum(np.concatenate([[0.0], x]))[-1])


def in_order_trim(w, upper=None, lower=None, redistribute=True, max_iter=10, tol=1e-6):
    """The passes with every sum added in index order, so the weights come out to the bit."""
    w = w.copy()
    active = w != 0
    n_active = int(active.sum())
    cap = upper is not None and upper > 0
    floor = lower is not None and lower > 0
    for p in range(max_iter):
        changed = 0
        if cap:
            capped = active & (w > upper)
            excess = seq_sum(w[capped] - upper)
            w[capped] = upper
            below = active & (w < upper)
            receivers = seq_sum(w[below])
            if redistribute and excess > 0 and receivers > 1e-300:
                w[below] = w[below] + (excess / receivers) * w[below]
            changed += int(capped.sum())
        if floor:
            raised = active & (w > 0) & (w < lower)
            deficit = seq_sum(lower - w[raised])
            w[raised] = lower
            above = active & (w > lower)
            donors = seq_sum(w[above])
            if redistribute and 0 < deficit < donors:
                w[above] = w[above] - (deficit / donors) * w[above]
            changed += int(raised.sum())
        outside = (cap and bool((w > upper).any())) or (floor and bool(((w > 0) & (w < lower)).any()))
        if changed / n_active <= tol and not outside:
            return w, p + 1, True
    return w, max_iter, False


@pytest.mark.parametrize("redistribute", [True, False])
def test_random_weights_follow_the_passes(redistribute):
    rng = np.random.default_rng(12)
    w = rng.lognormal(1.0, 1.0, size=2000)
    w[::50] = 0.0
    want, iterations, converged = in_order_trim(w, 8.0, 0.8, redistribute, max_iter=30)
    got, fields = trim(w, upper=8.0, lower=0.8, redistribute=redistribute, max_iter=30)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    assert (fields["iterations"], fields["converged"]) == (iterations, converged)
    assert fields["sum_before"] == pytest.approx(w.sum(), rel=1e-13)
    assert fields["sum_after"] == pytest.approx(got.sum(), rel=1e-13)


# Long enough (more than 2^18 weights) that the rows' checks, copy, caps and spreads run on
# blocks side by side while one thread adds the sums up in index order; a column of a matrix
# is trimmed in one loop on one thread.
LONG = np.random.default_rng(21).lognormal(3.0, 0.8, 400_003)
LONG[::97] = 0.0
LONG[5::101] = -0.0
LONG_MEAN = float(LONG.mean())


@pytest.mark.parametrize("options", [
    dict(upper=3.5 * LONG_MEAN),
    dict(upper=1.2 * LONG_MEAN, max_iter=40, tol=0.0),
    dict(upper=3.0 * LONG_MEAN, lower=0.3 * LONG_MEAN),
    dict(lower=0.5 * LONG_MEAN),
    dict(upper=2.0 * LONG_MEAN, redistribute=False),
    dict(),
])
def test_a_long_vector_gives_the_bits_of_one_thread(options):
    got, fields = trim(LONG, **options)
    assert got.tobytes() == m.trim_weights_matrix(LONG[:, None], **options)[:, 0].tobytes()
    assert got.tobytes() == m.trim_weights(LONG[::-1].copy()[::-1], **options)[0].tobytes()  # read backwards
    for key, w in (("before", LONG), ("after", got)):
        plain, size = in_order_sums(w)
        assert np.float64(fields["sum_" + key]).tobytes() == np.float64(plain).tobytes()
        assert np.float64(fields["ess_" + key]).tobytes() == np.float64(size).tobytes()
    want, iterations, converged = in_order_trim(LONG, **options)
    assert got.tobytes() == want.tobytes()
    assert (fields["iterations"], fields["converged"]) == (iterations, converged)


@pytest.mark.parametrize("bad,text", [
    ({300_000: -1.0, 200_000: math.nan}, "NaN"),
    ({399_999: math.nan, 270_000: -2.0, 270_001: math.inf}, "Negative"),
    ({17: math.inf, 16: 0.0, 399_000: -1.0}, "Infinite"),
])
def test_a_long_vector_refuses_its_first_bad_weight(bad, text):
    w = np.ones(400_000)
    for i, v in bad.items():
        w[i] = v
    with pytest.raises(ValueError, match=rf"^Invalid input: {text} weights found\. Trimming cannot proceed\.$"):
        m.trim_weights(w, upper=2.0)


# More than 1 / tol non-zero weights, so that a pass changing a weight or two meets the
# tolerance: a dominant weight whose excess lifts many others over the cap; a floor whose
# deficit, taken from weights just above it, leaves them below it; both bounds at once.
def many_weights(top, low=(), near=None):
    w = np.random.default_rng(31).uniform(3.0, 9.0, 1_000_000)
    if near is not None:
        w[::2] = near
    return np.concatenate([[top], w, list(low)])


@pytest.mark.parametrize("weights,options", [
    (many_weights(2.5e6), dict(upper=10.0)),
    (many_weights(2.5e6), dict(upper=10.0, max_iter=1)),
    (many_weights(5.0, low=[1e-3], near=2.0000001), dict(lower=2.0)),
    (many_weights(2.5e6, low=[1e-3], near=2.0000001), dict(upper=10.0, lower=2.0, tol=1e-5)),
])
def test_converged_means_every_weight_within_its_bounds(weights, options):
    got, fields = trim(weights, **options)
    upper, lower = options.get("upper", math.inf), options.get("lower", 0.0)
    if fields["converged"]:
        assert got.max() <= upper and got[got > 0].min() >= lower
    else:
        assert fields["iterations"] == options.get("max_iter", 10)
    want, iterations, converged = in_order_trim(weights, **options)
    assert got.tobytes() == want.tobytes()
    assert (fields["iterations"], fields["converged"]) == (iterations, converged)
    assert got.tobytes() == m.trim_weights_matrix(weights[:, None], **options)[:, 0].tobytes()
    plain, size = in_order_sums(got)
    assert np.float64(fields["sum_after"]).tobytes() == np.float64(plain).tobytes()
    assert np.float64(fields["ess_after"]).tobytes() == np.float64(size).tobytes()
