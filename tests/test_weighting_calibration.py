"""calibrate, calibrate_parallel and calibrate_by_domain: g = 1 + x'lambda / s per column,
control totals met, the scale rule, dependent auxiliaries, and calibration within domains."""

from __future__ import annotations

import math

import numpy as np
import pytest

from qel_rs import _internal as m


def data(seed=1, n=300, r=6, k=3):
    rng = np.random.default_rng(seed)
    w = rng.uniform(5, 50, size=(n, r))
    w[rng.random((n, r)) < 0.05] = 0.0  # replicate-like zeros
    x = np.column_stack([np.ones(n)] + [rng.uniform(0, 3, size=n) for _ in range(k - 1)])
    totals = (x * w[:, :1]).sum(0) * np.linspace(1.05, 0.95, k)
    return w, x, totals, rng.uniform(0.5, 2.0, size=n)


def weighted_totals(w, x):
    return x.T @ w  # k x R


@pytest.mark.parametrize("with_scale", [False, True])
def test_every_column_meets_the_totals(with_scale):
    w, x, totals, scale = data()
    out = m.calibrate(w, x, totals, scale if with_scale else None)
    np.testing.assert_allclose(weighted_totals(out, x), np.repeat(totals[:, None], w.shape[1], 1), rtol=1e-12)
    # g is affine in x / s: the factors of any column solve the same normal equations.
    g = m.calibrate(w, x, totals, scale if with_scale else None, additive=True)
    np.testing.assert_allclose(out, w * g, rtol=1e-14)
    s = scale if with_scale else np.ones(len(scale))
    coef, *_ = np.linalg.lstsq(x / s[:, None], g[:, 0] - 1, rcond=None)
    np.testing.assert_allclose(x @ coef / s + 1, g[:, 0], rtol=1e-10)


def test_parallel_equals_calibrate_and_each_column_alone():
    w, x, totals, scale = data(r=13)
    out = m.calibrate(w, x, totals, scale)
    assert m.calibrate_parallel(w, x, totals, scale).tobytes() == out.tobytes()
    for j in range(w.shape[1]):
        assert m.calibrate(w[:, [j]], x, totals, scale).tobytes() == out[:, [j]].tobytes()


def test_totals_already_met_leave_the_weights():
    w, x, _, _ = data()
    totals = weighted_totals(w[:, :1], x)[:, 0]
    np.testing.assert_allclose(m.calibrate(w[:, :1], x, totals), w[:, :1], rtol=1e-12)
    np.testing.assert_allclose(m.calibrate(w[:, :1], x, totals, additive=True), 1.0, rtol=1e-12)


def test_scale_at_or_below_zero_is_read_as_1e_10():
    w, x, totals, scale = data(n=50)
    base = m.calibrate(w, x, totals, scale)
    for bad in (0.0, -3.0):
        s = scale.copy()
        s[[4, 9]] = bad
        tiny = scale.copy()
        tiny[[4, 9]] = 1e-10
        assert m.calibrate(w, x, totals, s).tobytes() == m.calibrate(w, x, totals, tiny).tobytes()
        assert not np.array_equal(m.calibrate(w, x, totals, s), base)


def test_nan_scale_makes_every_column_nan():
    w, x, totals, scale = data(n=30)
    scale[3] = math.nan
    assert np.isnan(m.calibrate(w, x, totals, scale)).all()


def test_no_auxiliaries():
    w, _, _, scale = data(n=20)
    none = np.ones((20, 0))
    np.testing.assert_array_equal(m.calibrate(w, none, np.ones(0)), w)
    np.testing.assert_array_equal(m.calibrate(w, none, np.ones(0), additive=True), np.ones_like(w))
    scale[2] = math.nan  # g = 0 / s + 1 is NaN on that row
    got = m.calibrate(w, none, np.ones(0), scale)
    assert np.isnan(got[2]).all() and np.array_equal(np.delete(got, 2, 0), np.delete(w, 2, 0))


@pytest.mark.parametrize("shape", [(0, 3), (7, 0)])
def test_empty_shapes(shape):
    x = np.ones((shape[0], 2))
    assert m.calibrate(np.ones(shape), x, np.ones(2)).shape == shape


@pytest.mark.parametrize("args,text", [
    # x_matrix rows first, even when totals and scale are wrong as well
    ((np.ones((5, 1)), np.ones((4, 2)), np.ones(3), np.ones(2)), "Dimension mismatch: expected 5, got 4"),
    ((np.ones((5, 1)), np.ones((5, 2)), np.ones(3), np.ones(2)), "Dimension mismatch: expected 2, got 3"),
    ((np.ones((5, 1)), np.ones((5, 2)), np.ones(2), np.ones(2)), "Dimension mismatch: expected 5, got 2"),
])
def test_dimension_checks_in_order(args, text):
    for fn in (m.calibrate, m.calibrate_parallel):
        with pytest.raises(ValueError) as info:
            fn(*args)
        assert str(info.value) == text


# ---- dependent auxiliaries ------------------------------------------------------------------------


def test_collinear_auxiliaries_meet_every_total_with_finite_weights():
    # [1, three level indicators, 2 x the first indicator]: two dependent columns; weights about
    # 1000 and consistent totals 1.1 x the current ones.
    rng = np.random.default_rng(17)
    n = 200
    level = rng.integers(0, 3, size=n)
    ind = (level[:, None] == np.arange(3)).astype(float)
    x = np.column_stack([np.ones(n), ind, 2 * ind[:, 0]])
    w = rng.uniform(900, 1100, size=(n, 4))
    totals = weighted_totals(w[:, :1], x)[:, 0] * 1.1
    out = m.calibrate(w, x, totals)
    assert np.isfinite(out).all()
    np.testing.assert_allclose(weighted_totals(out, x), np.repeat(totals[:, None], 4, 1), rtol=1e-12)


@pytest.mark.parametrize("scale", [1e4, 1e5, 1e7])
def test_an_auxiliary_of_large_values_leaves_the_others_standing(scale):
    # Counts of three regions beside an income: the income's square sums are about scale^2
    # times the counts', yet the system is well posed. Rescaling a column (and its total) leaves
    # the calibrated weights as they are.
    rng = np.random.default_rng(3)
    n = 1000
    region = rng.integers(0, 4, n)
    income = rng.lognormal(0, 0.6, n)
    x1 = np.column_stack([np.ones(n)] + [(region == r).astype(float) for r in range(1, 4)] + [income])
    w = rng.uniform(50, 150, size=(n, 2))
    totals1 = weighted_totals(w[:, :1], x1)[:, 0] * np.array([1.05, 0.9, 1.1, 1.0, 1.02])
    xs, totals_s = x1.copy(), totals1.copy()
    xs[:, 4] *= scale
    totals_s[4] *= scale
    out = m.calibrate(w, xs, totals_s)
    np.testing.assert_allclose(weighted_totals(out, xs), np.repeat(totals_s[:, None], 2, 1), rtol=1e-10)
    np.testing.assert_allclose(out, m.calibrate(w, x1, totals1), rtol=1e-10)


def _controls(x, w, rng):
    """Totals of a population the sample stands for: X'(w v) for row factors v in [0.9, 1.2], so
    they keep every linear relation among the auxiliaries."""
    return x.T @ (w * rng.uniform(0.9, 1.2, len(w)))


def _well_posed(case, rng, n):
    if case == "near collinear":
        # x and x + 5e-4 z: T's condition is about 4e10.
        age = rng.uniform(20, 80, n)
        return np.column_stack([np.ones(n), age, age + 5e-4 * rng.normal(size=n)])
    # Turnover in cents beside a count and a share: T's entries span up to 30 orders of magnitude.
    share = (rng.random(n) < 0.6).astype(float)
    return np.column_stack([np.ones(n), share, 30 * rng.lognormal(0, 0.6, n) * case])


@pytest.mark.parametrize("case", [1e8, 1e9, 1e10, "near collinear"])
def test_well_posed_systems_meet_every_control(case):
    rng = np.random.default_rng(8)
    n = 200
    x = _well_posed(case, rng, n)
    w = rng.uniform(50, 150, size=(n, 3))
    totals = _controls(x, w[:, 0], rng)
    want = np.repeat(totals[:, None], 3, 1)
    for fn in (m.calibrate, m.calibrate_parallel):
        np.testing.assert_allclose(weighted_totals(fn(w, x, totals), x), want, rtol=1e-9)
    domain = np.arange(n, dtype=np.int64) % 2
    controls = {c: _controls(x[domain == c], w[domain == c, 0], rng) for c in (0, 1)}
    out = m.calibrate_by_domain(w, x, domain, {c: list(t) for c, t in controls.items()})
    for c, t in controls.items():
        np.testing.assert_allclose(weighted_totals(out[domain == c], x[domain == c]), np.repeat(t[:, None], 3, 1),
                                   rtol=1e-9)


@pytest.mark.parametrize("fn", ["calibrate", "calibrate_parallel", "calibrate_by_domain"])
def test_dependence_is_judged_alike_at_any_power_of_two_of_an_auxiliary(fn):
    # [1, three level indicators, 2 x the first, an income]: the third indicator (1 less the
    # other two) and the doubled one are dependent whatever the unit of any auxiliary. With
    # consistent totals every control is met and the weights stay as they are; with the two
    # dependent controls moved, exactly two controls are missed.
    rng = np.random.default_rng(23)
    n = 240
    ind = (rng.integers(0, 3, size=n)[:, None] == np.arange(3)).astype(float)
    x = np.column_stack([np.ones(n), ind, 2 * ind[:, 0], rng.lognormal(0, 0.6, n)])
    w = rng.uniform(5, 50, size=(n, 2))
    consistent = _controls(x, w[:, 0], rng)
    moved = consistent + np.array([0, 0, 0, 40.0, 25.0, 0])

    def calibrated(xs, totals):
        if fn == "calibrate_by_domain":
            return m.calibrate_by_domain(w, xs, np.zeros(n, dtype=np.int64), {0: list(totals)})
        return getattr(m, fn)(w, xs, totals)

    base = calibrated(x, consistent)
    for j in range(x.shape[1]):
        for p in range(-40, 41, 10):
            xs = x.copy()
            xs[:, j] *= 2.0**p
            unit = np.ones(x.shape[1])
            unit[j] = 2.0**p
            out = calibrated(xs, consistent * unit)
            np.testing.assert_allclose(weighted_totals(out, xs), np.repeat((consistent * unit)[:, None], 2, 1),
                                       rtol=1e-10)
            np.testing.assert_allclose(out, base, rtol=1e-10)
            out = calibrated(xs, moved * unit)
            assert np.isfinite(out).all()
            missed = np.abs(weighted_totals(out, xs) - (moved * unit)[:, None]) > 1e-9 * np.abs(moved * unit)[:, None]
            assert (missed.sum(0) == 2).all(), (j, p)


def test_small_scale_system_is_solved():
    # T = 1e-11: small, yet no pivot is negligible against the system's own scale.
    x = np.full((10, 1), 1e-6)
    np.testing.assert_allclose(m.calibrate(np.ones((10, 1)), x, np.array([2e-5])), 2.0, rtol=1e-12)


def test_zero_auxiliary_misses_only_its_own_total():
    w, x, totals, _ = data(n=100, r=2)
    x0 = np.column_stack([x, np.zeros(100)])
    out = m.calibrate(w, x0, np.append(totals, 5.0))
    got = weighted_totals(out, x0)
    np.testing.assert_allclose(got[:3], np.repeat(totals[:, None], 2, 1), rtol=1e-12)
    np.testing.assert_array_equal(got[3], 0.0)
    np.testing.assert_allclose(out, m.calibrate(w, x, totals), rtol=1e-12)


# ---- by domain -------------------------------------------------------------------------------------


def _by_domain_reference(w, x, domain, controls, scale=None, additive=False):
    """calibrate on each calibrated domain's rows (in input order); the other rows pass through."""
    out = np.ones_like(w) if additive else w.copy()
    for code, totals in controls.items():
        rows = np.flatnonzero(domain == code)
        if len(rows):
            out[rows] = m.calibrate(w[rows], x[rows], np.array(totals), None if scale is None else scale[rows],
                                    additive)
    return out


@pytest.mark.parametrize("additive", [False, True])
def test_by_domain_is_calibrate_on_each_domains_rows(additive):
    w, x, totals, scale = data(n=400, r=5)
    domain = np.random.default_rng(2).choice(np.array([-1, 3, 8, 12], dtype=np.int64), size=400)
    # -1 is an ordinary (negative) code; 12 has no controls; 99 does not occur, its wrong-length
    # vector is never read.
    controls = {-1: list(totals / 3), 3: list(totals / 4), 8: list(totals / 5), 99: [1.0]}
    for s in (None, scale):
        got = m.calibrate_by_domain(w, x, domain, controls, s, additive)
        assert got.tobytes() == _by_domain_reference(w, x, domain, controls, s, additive).tobytes()


def test_by_domain_interleaved_rows_come_back_in_input_order():
    w = np.array([[1.0], [2.0], [3.0], [4.0]])
    got = m.calibrate_by_domain(w, np.ones((4, 1)), np.array([2, 1, 2, 1]), {1: [12.0], 2: [2.0]})
    np.testing.assert_allclose(got[:, 0], [0.5, 4.0, 1.5, 8.0], rtol=1e-15)


def test_by_domain_without_controls_passes_everything_through():
    w, x, _, _ = data(n=20)
    domain = np.zeros(20, dtype=np.int64)
    assert m.calibrate_by_domain(w, x, domain, {}).tobytes() == w.tobytes()
    np.testing.assert_array_equal(m.calibrate_by_domain(w, x, domain, {}, additive=True), 1.0)
    assert m.calibrate_by_domain(np.ones((0, 2)), np.ones((0, 1)), np.zeros(0, dtype=np.int64), {0: [1.0]}).shape \
        == (0, 2)


def test_by_domain_dependent_auxiliaries_in_one_domain():
    w, x, totals, _ = data(n=120, r=2)
    domain = np.repeat(np.array([0, 1], dtype=np.int64), 60)
    x3 = np.column_stack([x, x[:, 1] + x[:, 2] * np.where(domain == 0, 1.0, x[:, 2])])  # dependent in domain 0
    t0, t1 = weighted_totals(w[:60, :1], x3[:60])[:, 0] * 1.02, weighted_totals(w[60:, :1], x3[60:])[:, 0] * 0.98
    out = m.calibrate_by_domain(w, x3, domain, {0: list(t0), 1: list(t1)})
    assert np.isfinite(out).all()
    np.testing.assert_allclose(weighted_totals(out[:60], x3[:60]), np.repeat(t0[:, None], 2, 1), rtol=1e-12)
    np.testing.assert_allclose(weighted_totals(out[60:], x3[60:]), np.repeat(t1[:, None], 2, 1), rtol=1e-12)


@pytest.mark.parametrize("args,text", [
    # domain length first, before x_matrix is looked at
    ((np.ones((4, 1)), np.ones((2, 1)), np.zeros(3, dtype=np.int64), {0: [1.0]}), "Dimension mismatch: expected 4, got 3"),
    ((np.ones((4, 1)), np.ones((2, 1)), np.zeros(4, dtype=np.int64), {0: [1.0]}), "Dimension mismatch: expected 4, got 2"),
    ((np.ones((4, 1)), np.ones((4, 1)), np.zeros(4, dtype=np.int64), {0: [1.0]}, np.ones(5)),
     "Dimension mismatch: expected 4, got 5"),
    # a calibrated domain's controls must have one total per auxiliary
    ((np.ones((4, 1)), np.ones((4, 2)), np.zeros(4, dtype=np.int64), {0: [1.0, 2.0, 3.0]}),
     "Dimension mismatch: expected 2, got 3"),
])
def test_by_domain_errors(args, text):
    with pytest.raises(ValueError) as info:
        m.calibrate_by_domain(*args)
    assert str(info.value) == text


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_non_finite_totals_flow_into_the_weights(bad):
    w, x, totals, _ = data(n=40, r=2)
    totals[1] = bad
    assert np.isnan(m.calibrate(w, x, totals)).any()


def test_inconsistent_dependent_total_is_left_unmet():
    # x3 = x1 + x2 with a total 50 above the sum of theirs: the system has one equation too many,
    # the elimination leaves one of the three out, and the weights meet the others.
    w, x, totals, _ = data(n=100, r=2)
    x3 = np.column_stack([x, x[:, 1] + x[:, 2]])
    want = np.append(totals, totals[1] + totals[2] + 50.0)
    out = m.calibrate(w, x3, want)
    assert np.isfinite(out).all()
    miss = np.abs(weighted_totals(out, x3) - want[:, None])
    assert ((miss < 1e-12 * np.abs(want[:, None])).sum(0) == 3).all()
    np.testing.assert_allclose(miss.max(0), 50.0, rtol=1e-9)


@pytest.mark.parametrize("offset", range(8))
def test_column_groups_at_any_offset_in_a_row(offset):
    # Columns [offset, offset + 17) of a 32-column matrix: the groups of columns follow the
    # cache lines of the rows, wherever the first column starts.
    w, x, totals, scale = data(n=200, r=32)
    view = w[:, offset:offset + 17]
    out = m.calibrate(view, x, totals, scale)
    for j in range(17):
        assert m.calibrate(np.ascontiguousarray(view[:, [j]]), x, totals, scale).tobytes() == \
            np.ascontiguousarray(out[:, [j]]).tobytes()
