"""adjust_nr: the weight of nonrespondents and of units of unknown eligibility moves onto the
respondents (and ineligible units) of their class."""

from __future__ import annotations

import math

import numpy as np
import pytest

from qel_rs import _internal as m


def _i64(*v):
    return np.array(v, dtype=np.int64)


def expected(w, classes, status, unknown_to_inelig=True):
    """The class factors written out, column by column."""
    out = np.zeros_like(w)
    for c in np.unique(classes):
        rows = classes == c
        for k in range(w.shape[1]):
            s = [w[rows & (status == v), k].sum() for v in range(4)]
            if unknown_to_inelig:
                known = (s[2] + s[0]) + s[1]
                u = (known + s[3]) / known if known > 1e-10 else 1.0
                resp = (s[0] + s[1]) / s[0] * u if s[0] > 1e-10 else u
                inel = u
            else:
                resp = ((s[0] + s[1]) + s[3]) / s[0] if s[0] > 1e-10 else 1.0
                inel = 1.0
            out[rows & (status == 0), k] = w[rows & (status == 0), k] * resp
            out[rows & (status == 2), k] = w[rows & (status == 2), k] * inel
    return out


@pytest.mark.parametrize("unknown_to_inelig,want", [(True, [8 / 3, 0, 4 / 3, 0]), (False, [3, 0, 1, 0])])
def test_one_class_of_each_status(unknown_to_inelig, want):
    got = m.adjust_nr(np.ones((4, 1)), _i64(0, 0, 0, 0), _i64(0, 1, 2, 3), unknown_to_inelig)
    np.testing.assert_allclose(got[:, 0], want, rtol=1e-15)


@pytest.mark.parametrize("unknown_to_inelig", [True, False])
def test_random_classes_follow_the_formula_and_keep_class_totals(unknown_to_inelig):
    rng = np.random.default_rng(4)
    n = 500
    w = rng.uniform(0.5, 4, size=(n, 3))
    classes = rng.integers(-5, 5, size=n).astype(np.int64)
    status = rng.integers(0, 4, size=n).astype(np.int64)
    status[rng.random(n) < 0.05] = 7  # no status: weight 0, in no sum
    for c in np.unique(classes):
        status[np.flatnonzero(classes == c)[0]] = 0  # every class has a respondent
    got = m.adjust_nr(w, classes, status, unknown_to_inelig)
    np.testing.assert_allclose(got, expected(w, classes, status, unknown_to_inelig), rtol=1e-13)
    if unknown_to_inelig:
        for c in np.unique(classes):
            rows = (classes == c) & (status != 7)
            np.testing.assert_allclose(got[rows].sum(0), w[rows].sum(0), rtol=1e-13)


@pytest.mark.parametrize("unknown_to_inelig,want", [(True, [0, 0, 4, 0]), (False, [0, 0, 2, 0])])
def test_respondents_of_weight_zero(unknown_to_inelig, want):
    # S0 = 0: the respondents keep 0; the ineligible unit gets u (true) or keeps its weight.
    w = np.array([[0.0], [1.0], [2.0], [3.0]])
    got = m.adjust_nr(w, _i64(9, 9, 9, 9), _i64(0, 1, 2, 3), unknown_to_inelig)
    np.testing.assert_array_equal(got[:, 0], want)


def test_unknown_status_codes_get_zero_and_enter_no_sum():
    w = np.array([[1.0], [1.0], [5.0], [6.0]])
    got = m.adjust_nr(w, _i64(0, 0, 0, 0), _i64(0, 1, 4, -1))
    np.testing.assert_array_equal(got[:, 0], [2.0, 0.0, 0.0, 0.0])


def test_columns_are_adjusted_independently():
    w = np.array([[2.0, 0.0], [1.0, 1.0], [1.0, 1.0]])
    got = m.adjust_nr(w, _i64(0, 0, 0), _i64(0, 1, 2))
    np.testing.assert_allclose(got, expected(w, _i64(0, 0, 0), _i64(0, 1, 2)), rtol=1e-15)
    assert got[0, 1] == 0.0 and got[2, 1] == 1.0


def test_a_class_with_nonrespondents_and_no_respondent_is_refused():
    # Class 7 has a nonrespondent but no respondent: its weight would vanish.
    w = np.ones((5, 1))
    with pytest.raises(ValueError, match="^Invalid input: Adjustment class 7 has nonrespondents but no respondents$"):
        m.adjust_nr(w, _i64(1, 1, 7, 7, 7), _i64(0, 1, 1, 3, 2))
    # A class of unknowns and ineligibles only loses nothing (with unknown_to_inelig) and passes.
    got = m.adjust_nr(w, _i64(1, 1, 7, 7, 7), _i64(0, 1, 2, 3, 2))
    np.testing.assert_allclose(got[:, 0], [2, 0, 1.5, 0, 1.5])


@pytest.mark.parametrize("classes,status,unknown_to_inelig,text", [
    (_i64(1, 1, 2, 2), _i64(0, 0, 3, 3), True, "class 2 has units of unknown eligibility but no units of known eligibility"),
    (_i64(1, 1, 2, 2), _i64(0, 0, 3, 3), False, "class 2 has units of unknown eligibility but no respondents"),
    (_i64(1, 1, -6, -6), _i64(0, 0, 3, 4), True, "class -6 has units of unknown eligibility but no units of known eligibility"),
    (_i64(1, 1, 7, 7, 7), _i64(0, 1, 2, 3, 2), False, "class 7 has units of unknown eligibility but no respondents"),
    (_i64(1, 1, 7, 7, 7), _i64(0, 1, 2, 3, 2), True, None),
    (_i64(1, 1, 2, 2), _i64(0, 0, 3, 0), False, None),
    (_i64(1, 1, 2, 2, 2), _i64(0, 3, 3, 0, 2), True, None),
])
def test_a_class_whose_unknowns_have_nobody_to_go_to_is_refused(classes, status, unknown_to_inelig, text):
    w = np.column_stack([np.arange(1.0, len(classes) + 1), np.full(len(classes), 0.5)])
    if text is None:
        got = m.adjust_nr(w, classes, status, unknown_to_inelig)
        assert got.tobytes() == expected(w, classes, status, unknown_to_inelig).tobytes()
        np.testing.assert_allclose(got.sum(0), w[status <= 3].sum(0), rtol=1e-15)  # no weight lost
    else:
        with pytest.raises(ValueError, match=f"^Invalid input: Adjustment {text}$"):
            m.adjust_nr(w, classes, status, unknown_to_inelig)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_weights_are_refused(bad):
    w = np.ones((3, 2))
    w[2, 1] = bad  # even on a row whose status enters no sum
    with pytest.raises(ValueError, match=r"^Invalid input: Non-finite weights found\. Nonresponse adjustment cannot proceed\.$"):
        m.adjust_nr(w, _i64(0, 0, 0), _i64(0, 1, 5))


@pytest.mark.parametrize("classes,status,text", [
    (_i64(0, 0), _i64(0, 0, 0), "Dimension mismatch: expected 3, got 2"),  # classes checked first
    (_i64(0, 0, 0), _i64(0), "Dimension mismatch: expected 3, got 1"),
])
def test_lengths_are_checked_in_order(classes, status, text):
    with pytest.raises(ValueError) as info:
        m.adjust_nr(np.ones((3, 1)), classes, status)
    assert str(info.value) == text
