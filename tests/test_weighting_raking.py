"""rake: passes over the margins until every factor is within tol of 1, the shared passes of
all columns, the zero-sum rule, the bounds test and the checks before any pass."""

from __future__ import annotations

import math

import numpy as np
import pytest

from qel_rs import _internal as m


def _i64(*v):
    return np.array(v, dtype=np.int64)


def passes(w, indices, targets, count):
    """`count` passes of iterative proportional fitting written out (every level present)."""
    w = w.copy()
    for _ in range(count):
        for idx, t in zip(indices, targets):
            sums = np.array([w[idx == level].sum(0) for level in range(len(t))])
            w *= (np.asarray(t)[:, None] / sums)[idx]
    return w


def margins(seed=6, n=400, r=4):
    rng = np.random.default_rng(seed)
    w = rng.uniform(1, 5, size=(n, r))
    idx = [rng.integers(0, 2, size=n).astype(np.int64), rng.integers(0, 3, size=n).astype(np.int64)]
    total = w[:, 0].sum() * 1.1
    targets = [np.array([0.45, 0.55]) * total, np.array([0.2, 0.3, 0.5]) * total]
    return w, idx, targets


def pass_count(w, idx, targets, **kw):
    """The number of passes a call takes: the smallest max_iter that gives the converged result."""
    final = m.rake(w, idx, targets, **kw)
    for k in range(1, 200):
        if m.rake(w, idx, targets, max_iter=k, **kw).tobytes() == final.tobytes():
            return k
    raise AssertionError("no convergence")


def test_passes_follow_the_formula_and_meet_the_margins():
    w, idx, targets = margins()
    for k in (1, 2, 5):
        np.testing.assert_allclose(m.rake(w, idx, targets, tol=0.0, max_iter=k), passes(w, idx, targets, k),
                                   rtol=1e-13)
    out = m.rake(w, idx, targets, tol=1e-13)
    for i, t in zip(idx, targets):
        sums = np.array([out[i == level].sum(0) for level in range(len(t))])
        np.testing.assert_allclose(sums, np.repeat(t[:, None], w.shape[1], 1), rtol=1e-12)


def test_columns_share_the_passes_of_the_slowest():
    w, idx, targets = margins()
    w[:, 2] = w[:, 2] ** 3  # a column far from the margins takes more passes
    k = pass_count(w, idx, targets)
    assert k > pass_count(w[:, :1], idx, targets)
    out = m.rake(w, idx, targets)
    for j in range(w.shape[1]):
        alone = m.rake(w[:, [j]], idx, targets, tol=0.0, max_iter=k)
        assert alone.tobytes() == out[:, [j]].tobytes()


# Many columns are raked side by side in groups of 8, 4, 2 and 1, with the levels in narrow
# copies for up to 256 and 65536 target levels; one column reads them as given. Every column
# must come out with the bits of raking it alone, whatever the group, copy or memory order.
@pytest.mark.parametrize("r,n_targets,order", [(15, 3, "C"), (300, 3, "C"), (300, 300, "F"), (9, 70000, "C")])
def test_every_column_comes_out_as_if_raked_alone(r, n_targets, order):
    rng = np.random.default_rng(r + n_targets)
    w = np.asarray(rng.uniform(1, 5, size=(400, r)), order=order)
    idx = [rng.integers(0, 3, size=400).astype(np.int64), rng.integers(0, 2, size=400).astype(np.int64)]
    targets = [np.zeros(n_targets), np.array([250.0, 350.0])]
    targets[0][:3] = [150.0, 200.0, 250.0]
    out = m.rake(w, idx, targets, tol=0.0, max_iter=3)
    for j in range(r):
        assert m.rake(w[:, [j]], idx, targets, tol=0.0, max_iter=3).tobytes() == out[:, [j]].tobytes(), j


def test_targets_already_met_return_the_weights_unchanged():
    w = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    idx = [_i64(0, 1, 0)]
    assert m.rake(w[:, :1], idx, [np.array([6.0, 3.0])]).tobytes() == w[:, :1].tobytes()
    assert m.rake(w, [_i64(0, 0, 0)], [np.array([9.0])], max_iter=0).tobytes() == w.tobytes()


@pytest.mark.parametrize("kw,text", [
    # no pass: unconverged, and the bound is broken by the unchanged weights (ratio 1 < 1.5)
    (dict(max_iter=0, ll_bound=1.5), "Invalid input: Raking exceeded weight bounds (max_iter reached without convergence)"),
    # one pass with factor 1.5: a deviation equal to tol does not converge
    (dict(max_iter=1, tol=0.5, up_bound=1.2), "Invalid input: Raking exceeded weight bounds (max_iter reached without convergence)"),
    (dict(max_iter=2, tol=0.5, up_bound=1.2), "Invalid input: Raking exceeded weight bounds"),
])
def test_bounds_are_tested_after_the_last_pass(kw, text):
    with pytest.raises(ValueError) as info:
        m.rake(np.ones((2, 1)), [_i64(0, 0)], [np.array([3.0])], **kw)
    assert str(info.value) == text


def test_a_ratio_on_a_bound_is_within_and_zero_cells_are_not_tested():
    w = np.array([[1.0], [1.0], [0.0], [0.0]])
    out = m.rake(w, [_i64(0, 0, 0, 0)], [np.array([4.0])], ll_bound=2.0, up_bound=2.0)
    np.testing.assert_array_equal(out[:, 0], [2.0, 2.0, 0.0, 0.0])
    with pytest.raises(ValueError, match=r"^Invalid input: Raking exceeded weight bounds$"):
        m.rake(np.array([[1.0], [2.0]]), [_i64(0, 1)], [np.array([3.0, 2.0])], up_bound=2.0)


@pytest.mark.parametrize("tol", [0.0, -1.0, math.nan])
def test_tolerance_never_met_runs_every_pass(tol):
    w, idx, targets = margins(r=1)
    assert m.rake(w, idx, targets, tol=tol, max_iter=7).tobytes() == \
        m.rake(w, idx, targets, tol=0.0, max_iter=7).tobytes()
    assert not np.array_equal(m.rake(w, idx, targets, tol=0.0, max_iter=7),
                              m.rake(w, idx, targets, tol=0.0, max_iter=6))


@pytest.mark.parametrize("indices,targets", [
    ([_i64(0, 1, 3, 3)], [np.array([1.0, 1.0, 5.0, 1.0])]),            # skipped level inside the range
    ([_i64(0, 1, 1, 0)], [np.array([1.0, 1.0, 5.0])]),                 # empty top level beyond the indices
    ([_i64(0, 0, 0, 0), _i64(0, 1, 1, 0)], [np.array([4.0]), np.array([2.0, 2.0, 0.5])]),
])
def test_a_positive_target_of_a_level_without_weight_fails_wherever_it_sits(indices, targets):
    with pytest.raises(ValueError, match="^All weights are zero in group 2$"):
        m.rake(np.ones((4, 1)), indices, targets)
    # With a target of 0 the level is left alone.
    zero = [t.copy() for t in targets]
    zero[-1][2] = 0.0
    m.rake(np.ones((4, 1)), indices, zero)


@pytest.mark.parametrize("value", [-1.0, 1e-10, math.nan])
def test_a_level_whose_sum_is_not_positive_fails_in_that_column(value):
    w = np.array([[1.0, 1.0], [1.0, value], [1.0, 1.0], [1.0, 0.0]])
    with pytest.raises(ValueError, match="^All weights are zero in group 1$"):
        m.rake(w, [_i64(0, 1, 0, 1)], [np.array([2.0, 2.0])])


def test_no_rows():
    with pytest.raises(ValueError, match="^All weights are zero in group 0$"):
        m.rake(np.ones((0, 2)), [_i64()], [np.array([1.0])])
    assert m.rake(np.ones((0, 0)), [_i64()], [np.array([1.0])]).shape == (0, 0)


def test_nan_target_makes_its_rows_nan_without_holding_back_convergence():
    w, idx, targets = margins(r=1)
    t = targets[1].copy()
    t[2] = math.nan
    out = m.rake(w, idx[1:], [t], max_iter=2, tol=1e-12)
    assert np.isnan(out[idx[1] == 2]).all() and np.isfinite(out[idx[1] != 2]).all()
    # Converged within the two passes (the bound message says so): the second finds every other
    # factor at 1, and the NaN level, with a NaN sum and a NaN target, gets factor 1.
    with pytest.raises(ValueError, match=r"^Invalid input: Raking exceeded weight bounds$"):
        m.rake(w, idx[1:], [t], max_iter=2, tol=1e-12, ll_bound=1e9)


def test_targets_longer_than_the_levels_are_accepted():
    out = m.rake(np.ones((2, 1)), [_i64(0, 0)], [np.array([4.0, 0.0, 0.0])])
    np.testing.assert_array_equal(out[:, 0], [2.0, 2.0])


@pytest.mark.parametrize("indices,targets,text", [
    ([], [np.ones(2)], "Invalid input: No margins provided"),
    ([_i64(0, 1), _i64(0, 1)], [np.ones(2)] * 3, "Invalid input: Margin count mismatch: 2 indices vs 3 targets"),
    # the first array's length is reported before the second's negative index, and the other way
    ([_i64(0), _i64(0, -1)], [np.ones(2)] * 2, "Dimension mismatch: expected 2, got 1"),
    ([_i64(0, -1), _i64(0)], [np.ones(2)] * 2, "Invalid input: Margin indices must be non-negative"),
    ([_i64(0, 1), _i64(0, 5), _i64(1)], [np.ones(2)] * 3, "Dimension mismatch: expected 2, got 1"),
    ([_i64(0, 1), _i64(0, -1)], [np.ones(1)] * 2, "Invalid input: Margin indices must be non-negative"),
    ([_i64(0, 2)], [np.ones(2)], "Dimension mismatch: expected 3, got 2"),
    # a level count taken from a huge index is checked against the targets, never allocated
    ([_i64(0, 2**63 - 1)], [np.ones(2)], "Dimension mismatch: expected 9223372036854775808, got 2"),
    ([_i64(0, 1)], [np.array([1.0, -3.0])], "Invalid input: Raking target for group 1 is negative: -3"),
    ([_i64(0, 0)], [np.array([1.0, -0.5])], "Invalid input: Raking target for group 1 is negative: -0.5"),
])
@pytest.mark.parametrize("cols", [1, 3])  # levels read in place, and copied narrow
def test_checks_before_any_pass(indices, targets, text, cols):
    with pytest.raises(ValueError) as info:
        m.rake(np.ones((2, cols)), indices, targets)
    assert str(info.value) == text
    # A target of 0 (also -0.0) is not negative.
    m.rake(np.ones((2, cols)), [_i64(0, 0)], [np.array([2.0, -0.0])])


def test_inconsistent_margins_stop_after_max_iter_unconverged():
    # The margins' grand totals differ (10 against 12): raking cannot converge, the last margin is
    # met after every pass, and the result comes back without an error when no bound is set.
    w = np.ones((4, 1))
    idx, targets = [_i64(0, 0, 1, 1), _i64(0, 1, 0, 1)], [np.array([5.0, 5.0]), np.array([6.0, 6.0])]
    out = m.rake(w, idx, targets, max_iter=1000)
    np.testing.assert_allclose(out[:, 0], [3.0, 3.0, 3.0, 3.0])
    with pytest.raises(ValueError, match=r"\(max_iter reached without convergence\)"):
        m.rake(w, idx, targets, max_iter=1000, up_bound=10.0, ll_bound=3.5)
