"""normalize and poststratify: factor = target / sum per group (or column) and column, the
zero-sum rule, the order of groups, and the checks of post-stratification."""

from __future__ import annotations

import math

import numpy as np
import pytest

from qel_rs import _internal as m


def _codes(*values):
    return np.array(values, dtype=np.int64)


def expected_grouped(w, codes, targets):
    """Every group's weights scaled to its target, column by column (all sums positive)."""
    out = np.empty_like(w)
    for j, g in enumerate(np.unique(codes)):
        rows = codes == g
        out[rows] = w[rows] * (targets[j] / w[rows].sum(0))
    return out


def test_grouped_factors_follow_the_formula():
    rng = np.random.default_rng(3)
    w = rng.uniform(0.5, 3, size=(200, 4))
    codes = rng.choice(_codes(-3, 7, 2, 11), size=200)
    control = np.array([10.0, 20.0, 30.0, 40.0])
    got = m.normalize(w, codes, control)
    np.testing.assert_allclose(got, expected_grouped(w, codes, control), rtol=1e-13)
    assert m.poststratify(w, codes, control).tobytes() == got.tobytes()
    # Without controls each group's weights average 1 in every column.
    counts = np.array([(codes == g).sum() for g in np.unique(codes)], dtype=float)
    np.testing.assert_allclose(m.normalize(w, codes), expected_grouped(w, codes, counts), rtol=1e-13)


def test_ungrouped_targets_are_n_one_control_or_one_per_column():
    w = np.array([[0.5, 2.0], [0.5, 2.0], [0.5, 2.0], [0.5, 2.0]])
    np.testing.assert_array_equal(m.normalize(w), w * [2.0, 0.5])  # columns sum to 2 and 8, n = 4
    np.testing.assert_array_equal(m.normalize(w, control=np.array([8.0])), w * [4.0, 1.0])
    np.testing.assert_array_equal(m.normalize(w, control=np.array([1.0, 16.0])), w * [0.5, 2.0])
    with pytest.raises(ValueError, match="^Dimension mismatch: expected 3, got 2$"):
        m.normalize(np.ones((4, 3)), control=np.array([1.0, 2.0]))


def test_groups_are_numbered_in_ascending_code_order():
    w = np.ones((3, 1))
    codes = _codes(-3, 7, 2)  # groups: 0 is -3, 1 is 2, 2 is 7
    np.testing.assert_array_equal(m.normalize(w, codes, np.array([1.0, 2.0, 3.0]))[:, 0], [1.0, 3.0, 2.0])
    with pytest.raises(ValueError, match=r"^Invalid input: Cannot normalize group 1: current sum is 0 but target is 5$"):
        m.normalize(np.array([[1.0], [1.0], [0.0]]), codes, np.array([1.0, 5.0, 1.0]))


@pytest.mark.parametrize("target,column,want", [
    (0.0, [1e-11, -1e-11], [1e-11, -1e-11]),  # no positive sum, no target: factor 1
    (0.0, [1.0, 3.0], [0.0, 0.0]),        # a positive sum with target 0: all set to 0
    (-2.0, [1.0, 3.0], [-0.5, -1.5]),     # normalize accepts a negative target
    (1e-10, [1e-11, 0.0], [1e-11, 0.0]),  # sum and target both at the threshold: factor 1
    (math.nan, [1e-11, 2e-11], [1e-11, 2e-11]),  # a NaN target counts as not positive
    (math.nan, [1.0, 3.0], [math.nan, math.nan]),
])
def test_zero_sum_rule(target, column, want):
    w = np.array([column, [1.0, 1.0]]).T.copy()
    got = m.normalize(w, _codes(0, 0), np.array([target]))
    np.testing.assert_array_equal(got[:, 0], want)  # NaN equals NaN here


@pytest.mark.parametrize("call,text", [
    (lambda: m.normalize(np.array([[1.0, 0.0], [2.0, 0.0]]), _codes(4, 4), np.array([5.0])),
     "Invalid input: Cannot normalize group 0: current sum is 0 but target is 5"),
    (lambda: m.normalize(np.array([[1.0, np.nan]]), _codes(4), np.array([0.25])),
     "Invalid input: Cannot normalize group 0: current sum is 0 but target is 0.25"),
    (lambda: m.normalize(np.zeros((2, 2)), control=np.array([3.0])),
     "Invalid input: Cannot normalize: current sum is 0 but target is 3"),
    (lambda: m.normalize(np.ones((3, 1)), _codes(1, 2)), "Dimension mismatch: expected 3, got 2"),
    (lambda: m.normalize(np.ones((3, 1)), _codes(1, 2, 2), np.ones(3)), "Dimension mismatch: expected 2, got 3"),
    (lambda: m.normalize(np.ones((0, 2)), _codes(), np.ones(1)), "Dimension mismatch: expected 0, got 1"),
    (lambda: m.poststratify(np.ones((3, 1)), _codes(1, 2), np.ones(2)), "Dimension mismatch: expected 3, got 2"),
    # The stratum count is checked before the signs.
    (lambda: m.poststratify(np.ones((3, 1)), _codes(1, 2, 5), np.array([1.0, -1.0])),
     "Invalid input: Post-stratification requires exact match: 3 strata in data but 2 controls provided"),
    (lambda: m.poststratify(np.ones((3, 1)), _codes(1, 2, 5), np.array([1.0, -2.5, -1.0])),
     "Invalid input: Control total for stratum 1 is negative: -2.5"),
    (lambda: m.poststratify(np.ones((0, 1)), _codes(), np.ones(1)),
     "Invalid input: Post-stratification requires exact match: 0 strata in data but 1 controls provided"),
])
def test_errors(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


def test_poststratify_lets_nan_and_negative_zero_controls_pass():
    w = np.array([[1.0, 0.0], [2.0, 0.0], [1.0, 1.0]])
    got = m.poststratify(w, _codes(0, 0, 1), np.array([math.nan, -0.0]))
    # NaN where the stratum's sum is positive, unchanged where it is 0; -0.0 scales to (-)0.
    assert np.isnan(got[:2, 0]).all()
    np.testing.assert_array_equal(got[:2, 1], [0.0, 0.0])
    np.testing.assert_array_equal(np.abs(got[2]), [0.0, 0.0])


def test_empty_matrix_without_controls():
    for shape in [(0, 3), (4, 0)]:
        assert m.normalize(np.ones(shape)).shape == shape
    assert m.normalize(np.ones((0, 2)), _codes()).shape == (0, 2)
