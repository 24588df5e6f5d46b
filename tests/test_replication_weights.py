"""The replicate-weight builders and brr_hadamard_size from Python: results, argument checks,
error texts, seeds, memory layouts, the variances the replicates give."""

from __future__ import annotations

import math

import numpy as np
import pytest

from qel_rs import _internal

C = 0.3535533905932738


def design(n_strata=6, psus=(2, 2), rows=(1, 4), seed=3):
    """(w, stratum, psu, y): PSUs numbered 1.. inside each stratum, positive weights."""
    rng = np.random.default_rng(seed)
    w, s, p, y = [], [], [], []
    for h in range(n_strata):
        for j in range(1, int(rng.integers(psus[0], psus[1] + 1)) + 1):
            effect = rng.normal(0, 5)
            for _ in range(int(rng.integers(rows[0], rows[1] + 1))):
                w.append(rng.uniform(1, 10))
                s.append(100 - 7 * h)
                p.append(j)
                y.append(50 + effect + rng.normal(0, 3))
    return np.array(w), np.array(s, dtype=np.int64), np.array(p, dtype=np.int64), np.array(y)


def psu_totals(w, s, p, y):
    out: dict[int, dict[int, float]] = {}
    for wi, si, pi, yi in zip(w, s, p, y):
        out.setdefault(int(si), {}).setdefault(int(pi), 0.0)
        out[int(si)][int(pi)] += wi * yi
    return out


def design_variance(w, s, p, y):
    """The with-replacement variance of the total: sum_h n_h / (n_h - 1) sum_i (t_hi - mean_h)^2."""
    v = 0.0
    for totals in psu_totals(w, s, p, y).values():
        t = np.array(list(totals.values()))
        if len(t) > 1:
            v += len(t) / (len(t) - 1) * ((t - t.mean()) ** 2).sum()
    return v


# ---- results and their shapes -------------------------------------------------------------------


def test_tuples_and_types():
    w, s, p, y = design()
    jk = _internal.create_jk_wgts(w, p, stratum=s)
    assert len(jk) == 3 and type(jk[1]) is float and type(jk[2]) is list
    assert all(type(c) is float for c in jk[2]) and len(jk[2]) == jk[0].shape[1] == 12
    for result in (_internal.create_brr_wgts(w, s, p), _internal.create_sdr_wgts(w, 4),
                   _internal.create_bootstrap_wgts(w, p, 5, stratum=s, seed=1),
                   _internal.create_poisson_bootstrap_wgts(w + 1, 5, seed=1)):
        matrix, df = result
        assert len(result) == 2 and type(df) is float
        assert matrix.dtype == np.float64 and matrix.ndim == 2 and matrix.shape[0] == len(w)
        matrix[0, 0] = 1.0  # owned by the caller, writable
    assert _internal.create_bootstrap_wgts(w, p, 1, stratum=s, seed=1)[1] == 0.0


@pytest.mark.parametrize("strata,order", [(0, 2), (1, 2), (2, 4), (3, 4), (4, 8), (7, 8), (8, 12), (11, 12),
                                          (12, 16), (16, 20), (20, 24), (24, 32), (31, 32), (32, 36), (34, 36),
                                          (36, 40), (39, 40), (40, 44), (10**6, 1000004)])
def test_brr_hadamard_size(strata, order):
    assert _internal.brr_hadamard_size(strata) == order
    if 0 < strata <= 40:
        codes = np.repeat(np.arange(strata, dtype=np.int64), 2)
        psu = np.tile(np.array([1, 2], dtype=np.int64), strata)
        matrix, df = _internal.create_brr_wgts(np.ones(2 * strata), codes, psu)
        assert matrix.shape == (2 * strata, order) and df == float(strata)


@pytest.mark.parametrize("strata", [2**63, 2**64 - 1])
def test_brr_hadamard_size_near_the_64_bit_limit(strata):
    with pytest.raises(ValueError, match=rf"^Invalid input: no Hadamard matrix order above {strata} fits in 64 bits$"):
        _internal.brr_hadamard_size(strata)
    assert _internal.brr_hadamard_size(2**63 - 1) == 2**63
    assert _internal.brr_hadamard_size(2**62) % 4 == 0


# ---- checks -------------------------------------------------------------------------------------

W3 = np.array([1.0, 2.0, 3.0])
I3 = np.array([1, 1, 2], dtype=np.int64)
I2 = np.array([1, 2], dtype=np.int64)
I5 = np.arange(5, dtype=np.int64)

VALUE_ERRORS = [
    ("create_jk_wgts", (W3, I2), {}, "Dimension mismatch: expected 3, got 2"),
    ("create_jk_wgts", (W3, I3), dict(stratum=I2), "Dimension mismatch: expected 3, got 2"),
    ("create_jk_wgts", (W3, np.zeros(3, dtype=np.int64)), {}, "Insufficient PSUs: required 2, got 1"),
    ("create_jk_wgts", (W3, I3), dict(paired=True), "Invalid input: JK2 requires stratum"),
    ("create_jk_wgts", (W3, I3), dict(paired=True, stratum=np.array([7, 8, 8], dtype=np.int64)),
     "Paired JK requires \u22652 PSUs per stratum, stratum 7 has 1"),
    ("create_brr_wgts", (W3, I3, I5), {}, "Dimension mismatch: expected 3, got 5"),
    ("create_brr_wgts", (W3, I2, I2[:1]), {}, "Dimension mismatch: expected 3, got 2"),
    ("create_brr_wgts", (W3, I3, np.array([1, 2, 1], dtype=np.int64)), dict(fay_coef=1.0),
     "Invalid input: fay_coef must be in [0, 1)"),
    ("create_brr_wgts", (W3, I3, np.array([1, 2, 1], dtype=np.int64)), dict(fay_coef=math.nan),
     "Invalid input: fay_coef must be in [0, 1)"),
    ("create_brr_wgts", (W3, I3, np.array([1, 2, 1], dtype=np.int64)), dict(n_reps=100),
     "BRR requires 2 PSUs per stratum, stratum 2 has 1"),
    ("create_brr_wgts", (np.ones(6), np.repeat(np.arange(3), 2), np.tile(I2, 3)), dict(n_reps=5),
     "Invalid input: n_reps=5 exceeds the Hadamard matrix order 4 for 3 strata; BRR supports at most 4 distinct "
     "replicates here (n_reps <= 4, or omit n_reps to use 4)"),
    ("create_sdr_wgts", (W3, 2), {}, "Invalid input: SDR requires \u22653 replicates"),
    ("create_sdr_wgts", (W3, 0), dict(stratum=I2), "Invalid input: SDR requires \u22653 replicates"),
    ("create_sdr_wgts", (W3, 4), dict(order=I2), "Dimension mismatch: expected 3, got 2"),
    ("create_sdr_wgts", (W3, 2**63 + 1), {},
     "Invalid input: no Hadamard matrix order of at least 9223372036854775809 fits in 64 bits"),
    ("create_bootstrap_wgts", (W3, I3, 0), {}, "Invalid input: Bootstrap requires n_reps >= 1"),
    ("create_bootstrap_wgts", (W3, I2, 0), {}, "Dimension mismatch: expected 3, got 2"),
    ("create_bootstrap_wgts", (W3, I3, 2**63), dict(seed=1),
     "Invalid input: replicate weights of 3 rows and 9223372036854775808 replicates do not fit in memory"),
    ("create_poisson_bootstrap_wgts", (np.array([1.0, 0.5]), 3), {},
     "Invalid input: Poisson bootstrap requires weights >= 1 (the adjustment factor is sqrt((w - 1) / w)); "
     "observation 1 has weight 0.5"),
    ("create_poisson_bootstrap_wgts", (np.array([2.0, math.nan]), 3), {},
     "Invalid input: Poisson bootstrap requires weights >= 1 (the adjustment factor is sqrt((w - 1) / w)); "
     "observation 1 has weight NaN"),
    ("create_poisson_bootstrap_wgts", (np.array([]), 0), {}, "Invalid input: Poisson bootstrap requires n_reps >= 1"),
    ("create_poisson_bootstrap_wgts", (np.array([]), 1), {},
     "Invalid input: Poisson bootstrap requires at least one observation"),
]


@pytest.mark.parametrize("name,args,kw,message", VALUE_ERRORS)
def test_value_errors(name, args, kw, message):
    before = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    with pytest.raises(ValueError) as info:
        getattr(_internal, name)(*args, **kw)
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None
    for a, b in zip(args, before):
        if isinstance(a, np.ndarray):
            assert np.array_equal(a, b, equal_nan=True)


TYPE_ERRORS = [
    ("create_jk_wgts", (W3.astype(np.float32), I3), {}, TypeError, "wgt"),
    ("create_jk_wgts", (W3.reshape(3, 1), I3), {}, TypeError, "wgt"),
    ("create_jk_wgts", (list(W3), I3), {}, TypeError, "wgt"),
    ("create_jk_wgts", (W3, I3.astype(np.int32)), {}, TypeError, "psu"),
    ("create_jk_wgts", (W3, I3), dict(paired=None), TypeError, "paired"),
    ("create_jk_wgts", (W3, I3), dict(seed=-1), OverflowError, "seed"),
    ("create_brr_wgts", (W3, I3, I3), dict(fay_coef=None), TypeError, "fay_coef"),
    ("create_brr_wgts", (W3, I3, I3), dict(n_reps=-2), OverflowError, "n_reps"),
    ("create_sdr_wgts", (W3, -4), {}, OverflowError, "n_reps"),
    ("create_sdr_wgts", (W3, None), {}, TypeError, "n_reps"),
    ("create_bootstrap_wgts", (W3, I3, 2**64), {}, OverflowError, "n_reps"),
    ("create_poisson_bootstrap_wgts", (W3, 3), dict(seed=2**64), OverflowError, "seed"),
    ("brr_hadamard_size", (-1,), {}, OverflowError, "n_strata"),
    ("brr_hadamard_size", (2.0,), {}, TypeError, "n_strata"),
]


@pytest.mark.parametrize("name,args,kw,exc,arg", TYPE_ERRORS)
def test_conversion_errors(name, args, kw, exc, arg):
    with pytest.raises(exc) as info:
        getattr(_internal, name)(*args, **kw)
    assert f"while processing '{arg}'" in getattr(info.value, "__notes__", [])


def test_missing_optional_arguments_mean_their_defaults():
    w, s, p, y = design(n_strata=3)
    assert np.array_equal(_internal.create_brr_wgts(w, s, p, n_reps=None)[0], _internal.create_brr_wgts(w, s, p)[0])
    assert np.array_equal(_internal.create_brr_wgts(w, s, p, n_reps=0)[0], _internal.create_brr_wgts(w, s, p)[0])
    assert np.array_equal(_internal.create_jk_wgts(w, p, stratum=s, paired=True)[0],
                          _internal.create_jk_wgts(w, p, stratum=s, paired=True, seed=0)[0])
    a = _internal.create_bootstrap_wgts(w, p, 4, stratum=s)[0]
    b = _internal.create_bootstrap_wgts(w, p, 4, stratum=s)[0]
    assert not np.array_equal(a, b)  # the clock seeds differ
    assert np.array_equal(_internal.create_bootstrap_wgts(w, p, 4, stratum=s, seed=8)[0],
                          _internal.create_bootstrap_wgts(w, p, 4, stratum=s, seed=8)[0])


def test_any_memory_layout_and_inputs_unchanged():
    w, s, p, y = design(n_strata=8)
    n = len(w)

    def spread(a):  # the same values as every second element of a larger array
        big = np.zeros(2 * n, dtype=a.dtype)
        big[::2] = a
        return big[::2]

    def reversed_view(a):
        return a[::-1].copy()[::-1]

    calls = [
        lambda w, s, p: _internal.create_jk_wgts(w, p, stratum=s),
        lambda w, s, p: _internal.create_jk_wgts(w, p, stratum=s, paired=True, seed=2),
        lambda w, s, p: _internal.create_brr_wgts(w, s, p, fay_coef=0.25, seed=3),
        lambda w, s, p: _internal.create_sdr_wgts(w, 6, stratum=s, order=p),
        lambda w, s, p: _internal.create_bootstrap_wgts(w, p, 7, stratum=s, seed=4),
        lambda w, s, p: _internal.create_poisson_bootstrap_wgts(w + 1.0, 7, seed=5),
    ]
    copies = w.copy(), s.copy(), p.copy()
    for call in calls:
        want = call(w, s, p)
        for layout in (spread, reversed_view):
            got = call(layout(w), layout(s), layout(p))
            assert np.array_equal(got[0], want[0]) and got[1:] == want[1:]
    for a, b in zip((w, s, p), copies):
        assert np.array_equal(a, b)


# ---- what the replicates give ---------------------------------------------------------------------


def replicate_totals(matrix, y):
    return matrix.T @ y


def test_jackknife_coefficients_give_the_design_variance():
    w, s, p, y = design(n_strata=5, psus=(2, 5))
    t = w @ y
    matrix, df, coefs = _internal.create_jk_wgts(w, p, stratum=s)
    v = np.sum(np.array(coefs) * (replicate_totals(matrix, y) - t) ** 2)
    assert v == pytest.approx(design_variance(w, s, p, y), rel=1e-12)
    assert df == len(coefs) - 5


def test_brr_and_fay_give_the_design_variance_and_are_balanced():
    for n_strata in (3, 8, 34, 37):
        w, s, p, y = design(n_strata=n_strata, seed=n_strata)
        t = w @ y
        for fay in (0.0, 0.5):
            matrix, df = _internal.create_brr_wgts(w, s, p, fay_coef=fay, seed=1)
            totals = replicate_totals(matrix, y)
            assert totals.mean() == pytest.approx(t, rel=1e-12)
            v = ((totals - totals.mean()) ** 2).sum() / (len(totals) * (1 - fay) ** 2)
            assert v == pytest.approx(design_variance(w, s, p, y), rel=1e-10)
            assert set(np.unique(np.round(matrix / w[:, None], 12))) == {fay, 2 - fay}


def test_sdr_closes_each_stratum_and_uses_a_whole_order():
    rng = np.random.default_rng(4)
    s = np.repeat(np.array([3, 1, 2], dtype=np.int64), [5, 2, 4])
    order = rng.permutation(11).astype(np.int64)
    w = rng.uniform(1, 3, size=11)
    y = rng.normal(10, 2, size=11)
    matrix, df = _internal.create_sdr_wgts(w, 5, stratum=s, order=order)
    assert matrix.shape == (11, 8) and df == 8.0
    # within each stratum, the circular successive differences of its sorted values
    for h in (1, 2, 3):
        rows = np.flatnonzero(s == h)
        v = 4 / 8 * ((replicate_totals(matrix[rows], y[rows]) - w[rows] @ y[rows]) ** 2).sum()
        z = (w * y)[rows[np.argsort(order[rows], kind="stable")]]
        assert v == pytest.approx(0.5 * ((z - np.roll(z, -1)) ** 2).sum(), rel=1e-12)
    factors = matrix / w[:, None]
    assert np.all(np.isclose(factors[..., None], [1 - 2 * C, 1.0, 1 + 2 * C], rtol=1e-15).any(axis=-1))


@pytest.mark.parametrize("sizes,n_reps", [((5,) * 10, 80), ((1, 7, 2, 1, 6, 3, 4, 1, 5), 32)])
def test_sdr_strata_take_rows_of_their_own(sizes, n_reps):
    """With at most d units in all, the variance of a total is the sum of the strata's circular
    successive-difference variances: no two strata share a row of the matrix."""
    rng = np.random.default_rng(len(sizes))
    codes = rng.permutation(len(sizes)) * 3 - 4
    s = rng.permutation(np.repeat(codes, sizes)).astype(np.int64)
    order = rng.integers(0, 1000, len(s)).astype(np.int64)
    w = rng.uniform(1, 3, len(s))
    y = rng.normal(50, 10, len(s))
    matrix, df = _internal.create_sdr_wgts(w, n_reps, stratum=s, order=order)
    assert matrix.shape == (len(s), n_reps) and df == n_reps
    v = 4 / n_reps * ((replicate_totals(matrix, y) - w @ y) ** 2).sum()
    want = 0.0
    for h in codes:
        rows = np.flatnonzero(s == h)
        z = (w * y)[rows[np.argsort(order[rows], kind="stable")]]
        want += 0.5 * ((z - np.roll(z, -1)) ** 2).sum()
    assert v == pytest.approx(want, rel=1e-10)
    # The stratum of the smallest code starts at row 1, as a sample of that stratum alone does.
    first = s == codes.min()
    alone = _internal.create_sdr_wgts(w[first], n_reps, order=order[first])[0]
    assert np.ascontiguousarray(matrix[first]).tobytes() == np.ascontiguousarray(alone).tobytes()


def test_bootstraps_agree_with_the_design_variance_within_sampling_error():
    w, s, p, y = design(n_strata=10, psus=(2, 6), rows=(2, 5), seed=7)
    t = w @ y
    reps = 4000
    totals = replicate_totals(_internal.create_bootstrap_wgts(w, p, reps, stratum=s, seed=11)[0], y)
    v = design_variance(w, s, p, y)
    assert abs(totals.mean() - t) <= 5 * math.sqrt(v / reps)
    assert totals.var() == pytest.approx(v, rel=5 * math.sqrt(2 / reps))

    w1 = w + 1.0
    totals = replicate_totals(_internal.create_poisson_bootstrap_wgts(w1, reps, seed=12)[0], y)
    v = np.sum(w1 * (w1 - 1) * y**2)  # the unbiased variance of a total under Poisson sampling
    assert abs(totals.mean() - w1 @ y) <= 5 * math.sqrt(v / reps)
    assert totals.var() == pytest.approx(v, rel=5 * math.sqrt(2 / reps))


def test_bootstrap_replicate_b_is_replicate_0_of_seed_plus_b():
    w, s, p, y = design()
    many = _internal.create_bootstrap_wgts(w, p, 5, stratum=s, seed=2**64 - 2)[0]
    for b in range(5):
        one = _internal.create_bootstrap_wgts(w, p, 1, stratum=s, seed=(2**64 - 2 + b) % 2**64)[0]
        assert np.array_equal(many[:, b], one[:, 0])
        poisson = _internal.create_poisson_bootstrap_wgts(w + 1, 1, seed=b + 40)[0]
        assert np.array_equal(_internal.create_poisson_bootstrap_wgts(w + 1, 5, seed=40)[0][:, b], poisson[:, 0])
