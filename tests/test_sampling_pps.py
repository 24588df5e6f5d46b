"""PPS selection: the reported inclusion probabilities are the ones each method attains, shown
by exact enumeration of its draws on small frames and by a seeded simulation; and the rules
of the methods (certainty units, units of size 0, Murphy's closed form)."""

from __future__ import annotations

import itertools
import math
from fractions import Fraction
import numpy as np
import pytest

from qel_rs import _internal
from xoshiro import Rng


def select(sizes, n, method, seed, threshold=1.0, frame=None):
    frame = list(range(len(sizes))) if frame is None else frame
    return _internal.select_pps_rs(frame, [float(x) for x in sizes], n_scalar=n, method=method,
                                   certainty_threshold=threshold, seed=seed)


def reported(sizes, n, method, threshold=1.0, seeds=400):
    """unit -> (probability, certain) as the selections of many seeds report them; a unit is
    reported alike in every sample that holds it."""
    seen: dict[int, tuple[float, bool]] = {}
    for seed in range(seeds):
        sel, hits, probs, cert = select(sizes, n, method, seed, threshold)
        for k, p, c in zip(sel, probs, cert):
            assert seen.setdefault(k, (p, c)) == (p, c)
    return seen


def shares(sizes):
    total = 0.0
    for x in sizes:
        total += x
    return [x / total for x in sizes]


# ---- the designs, enumerated ----------------------------------------------------------------------


def systematic_inclusion(q, n_rem):
    """Inclusion probabilities of the systematic points u / n + i / n on the cumulated shares q,
    by the measure of the uniforms u in [0, 1) that put a point in each unit's interval."""
    c = [0.0]
    for x in q:
        c.append(c[-1] + x)
    c[-1] = 1.0

    def drawn(u):
        points = [(u + i) / n_rem for i in range(n_rem)]
        return {j for pt in points for j in range(len(q)) if c[j] < pt <= c[j + 1] and q[j] > 0}

    cuts = sorted({0.0, 1.0, *((n_rem * cj) % 1.0 for cj in c)})
    pi = [0.0] * len(q)
    for a, b in zip(cuts, cuts[1:]):
        for j in drawn((a + b) / 2):
            pi[j] += b - a
    return pi


def brewer_inclusion(p, n_rem):
    """Every draw order of Brewer's method over the shares of the units still available."""
    pi = [0.0] * len(p)

    def walk(available, r, mass):
        if r == 0:
            return
        total = sum(p[k] for k in available)
        weights = {}
        for k in available:
            q = p[k] / total
            d = 1 - r * q
            weights[k] = q * (1 - q) / d if d > 1e-12 else q
        s = sum(weights.values())
        for k, w in weights.items():
            if w > 0:
                pi[k] += mass * w / s
                walk(available - {k}, r - 1, mass * w / s)

    walk(frozenset(range(len(p))), n_rem, 1.0)
    return pi


def sampford_inclusion(q, n_rem):
    """Sequences of one draw by q and n - 1 draws by lambda = q / (1 - n q), kept when all
    units differ."""
    lam = [x / (1 - n_rem * x) for x in q]
    r = [x / sum(lam) for x in lam]
    units = range(len(q))
    pi = [0.0] * len(q)
    accepted = 0.0
    for seq in itertools.product(units, repeat=n_rem):
        if len(set(seq)) < n_rem:
            continue
        mass = q[seq[0]] * math.prod(r[k] for k in seq[1:])
        accepted += mass
        for k in seq:
            pi[k] += mass
    return [x / accepted for x in pi]


def murphy_inclusion(p):
    return [p[i] + sum(p[e] * p[i] / (1 - p[e]) for e in range(len(p)) if e != i) for i in range(len(p))]


def wr_inclusion(p, n):
    pi = [0.0] * len(p)
    for seq in itertools.product(range(len(p)), repeat=n):
        mass = math.prod(p[k] for k in seq)
        for k in set(seq):
            pi[k] += mass
    return pi


CASES = [  # sizes, n, threshold, the certainty units
    ((1, 2, 3, 4, 5, 6), 3, 1.0, set()),
    ((1, 1, 2, 3, 5, 8, 13), 3, 1.0, {6}),
    ((1, 2, 3, 4, 5, 40, 45), 4, 1.0, {5, 6}),
    ((1, 2, 3, 4, 5, 9, 20), 3, 1.0, {6}),   # 9 stays below 1 once 20 has left
    ((4, 3, 2, 1), 2, 0.8, {0}),             # a threshold below 1
    ((0, 2, 3, 5, 1), 2, 1.0, set()),        # a unit of size 0
    ((2, 2, 2, 2, 2), 2, 1.0, set()),        # equal sizes
    # 2 x 2.055 / 4.055 > 1 once the dominant unit has left: the total of the second pass is
    # that of the sizes left, which the total less the dominant share no longer tells
    ((1e15, 2.055, 1, 1), 3, 1.0, {0, 1}),
]


@pytest.mark.parametrize("method", ["sys", "brewer", "rs"])
@pytest.mark.parametrize("sizes,n,threshold,certain", CASES)
def test_enumerated_inclusion_equals_reported(method, sizes, n, threshold, certain):
    seen = reported(sizes, n, method, threshold)
    assert {k for k, (p, c) in seen.items() if c} == certain
    for k in certain:
        assert seen[k] == (1.0, True)
    p = shares(sizes)
    rest = [k for k in range(len(sizes)) if k not in certain]
    g = sum(p[k] for k in rest)
    n_rem = n - len(certain)
    q = [p[k] / g for k in rest]
    exact = {"sys": systematic_inclusion, "brewer": brewer_inclusion, "rs": sampford_inclusion}[method]
    pi = exact(q if method != "brewer" else [p[k] for k in rest], n_rem)
    for j, k in enumerate(rest):
        if sizes[k] == 0:
            assert k not in seen and pi[j] == 0.0
            continue
        assert k in seen, (k, pi[j])
        assert seen[k][0] == pytest.approx(pi[j], abs=1e-12, rel=0)
        assert seen[k][0] == pytest.approx(n_rem * q[j], abs=1e-12, rel=0)


@pytest.mark.parametrize("sizes", [(1, 2, 3, 4, 5, 6), (1, 1, 1), (5, 1, 0, 0), (3, 9, 1, 4, 2, 8, 6)])
def test_murphy_closed_form_is_the_enumerated_inclusion(sizes):
    seen = reported(sizes, 2, "murphy")
    pi = murphy_inclusion(shares(sizes))
    for k, (prob, certain) in seen.items():
        assert not certain
        assert prob == pytest.approx(pi[k], abs=1e-12, rel=0)
    if sizes == (1, 1, 1):
        assert [v[0] for v in seen.values()] == pytest.approx([2 / 3] * 3, abs=1e-15)


@pytest.mark.parametrize("sizes", [(1e9, 1e-9, 1e-9), (1e15, 3, 1), (1e12, 1, 2, 0, 3, 4), (3, 1, 2, 8, 4)])
def test_murphy_with_a_dominant_unit_agrees_with_exact_arithmetic(sizes):
    """1 - p of a unit that holds nearly all the size is the sum of the others' shares, which
    the share itself, rounded towards 1, no longer tells."""
    s = [Fraction(x) for x in sizes]
    p = [x / sum(s) for x in s]
    exact = [p[i] * (1 + sum(p[j] / (1 - p[j]) for j in range(len(p)) if j != i)) for i in range(len(p))]
    seen = reported(sizes, 2, "murphy", seeds=60)
    assert set(seen) == {k for k, x in enumerate(sizes) if x > 0}
    for k, (prob, certain) in seen.items():
        assert not certain
        assert abs(Fraction(prob) - exact[k]) <= 1e-12 * exact[k], (k, prob, float(exact[k]))


@pytest.mark.parametrize("sizes,n", [((1, 2, 3, 4), 3), ((0, 1, 1, 6), 2), ((5, 0, 0), 4)])
def test_with_replacement_inclusion_is_enumerated(sizes, n):
    p = shares(sizes)
    pi = wr_inclusion(p, n)
    for seed in range(100):
        sel, hits, probs, cert = select(sizes, n, "wr", seed)
        assert sum(hits) == n and not any(cert) and all(sizes[k] > 0 for k in sel)
        for k, prob in zip(sel, probs):
            assert prob == pytest.approx(pi[k], abs=1e-12, rel=0)
            assert prob == 1 - (1 - p[k]) ** n


def test_murphy_rows_follow_the_draws():
    orders = {tuple(select((1, 1, 1, 1), 2, "murphy", seed)[0]) for seed in range(60)}
    assert any(a > b for a, b in orders)


def test_output_keeps_position_order_for_draw_by_draw_methods():
    sizes = np.random.default_rng(3).uniform(1, 5, size=40)
    for method in ("sys", "brewer", "rs"):
        for seed in range(20):
            sel = select(sizes, 6, method, seed)[0]
            assert sel == sorted(sel) and len(sel) == 6


def test_certainty_only_when_nothing_remains_to_draw():
    # n = 2 and two units whose n p reach 1: both certain, nothing drawn
    for method in ("sys", "brewer", "rs"):
        assert select((10, 10, 0, 0), 2, method, 1) == ([0, 1], [1, 1], [1.0, 1.0], [True, True])


def test_same_seed_same_sample_across_rejections():
    # large n q makes Rao-Sampford reject many attempts before one is accepted
    sizes = (30, 29, 28, 5, 4, 3, 1)
    assert select(sizes, 3, "rs", 5) == select(sizes, 3, "rs", 5)


def systematic_reference(sizes, n, seed):
    """The systematic method, one plain loop per sum in position order (no certainty unit)."""
    total = 0.0
    for x in sizes:
        total += x
    p = [x / total for x in sizes]
    g = 0.0
    for x in p:
        g += x
    u = Rng(seed).next_f64()
    step = 1.0 / n
    start = u * step
    drawn, c, i = [], 0.0, 0
    for k, pk in enumerate(p):
        c_next = 1.0 if k == len(p) - 1 else c + pk / g
        while i < n and c_next >= start + step * i and c_next > c and pk > 0:
            drawn.append(k)
            i += 1
        c = c_next
    return drawn, [pk * n / g for pk in p]


@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1])
def test_systematic_follows_the_sequential_arithmetic_to_the_bit(seed):
    # sets spanning several blocks of the passes, sizes over four orders of magnitude, some 0,
    # none large enough to be taken with certainty
    rng = np.random.default_rng(seed % 1000)
    sizes = list(10 ** rng.uniform(-3, 1, size=9000) * (rng.random(9000) < 0.9))
    sel, hits, probs, cert = select(sizes, 250, "sys", seed)
    drawn, pi = systematic_reference(sizes, 250, seed)
    assert sel == sorted(set(drawn)) and sum(hits) == 250
    assert [p.hex() for p in probs] == [pi[k].hex() for k in sel]
    # the same units through a stratum (rows gathered through their positions)
    labels = [5] * len(sizes) + [7]
    strat = _internal.select_pps_rs(list(range(len(sizes) + 1)), sizes + [1.0], n_scalar=250, stratum=labels,
                                    method="sys", seed=seed)
    assert strat[0][:len(sel)] == sel


# ---- a seeded simulation ----------------------------------------------------------------------------

SIM_SIZES = (0.5, 1, 1.5, 2, 3, 4, 5, 6, 8, 9, 11, 14)


def simulated(method, n, sizes=SIM_SIZES, replicates=20000):
    """Inclusion frequencies over independent selections: one call, one stratum per replicate,
    each stratum drawing with its own seed."""
    n_units = len(sizes)
    frame = np.arange(n_units * replicates, dtype=np.int64)
    mos = np.tile(np.array(sizes, dtype=float), replicates)
    labels = np.repeat(np.arange(replicates, dtype=np.int64), n_units)
    sel, hits, probs, cert = _internal.select_pps_rs(frame, mos, n_scalar=n, stratum=labels, method=method, seed=99)
    counts = np.bincount(np.asarray(sel) % n_units, minlength=n_units)
    return counts / replicates, np.asarray(hits), np.asarray(probs)


def within_sampling_error(freq, target, replicates):
    sigma = np.sqrt(target * (1 - target) / replicates)
    return np.all(np.abs(freq - target) <= 5 * sigma + 1e-12)


@pytest.mark.parametrize("method,n", [("sys", 4), ("brewer", 4), ("rs", 4), ("murphy", 2), ("wr", 4)])
def test_simulated_inclusion_agrees_with_the_target(method, n):
    freq, hits, probs = simulated(method, n)
    p = np.array(SIM_SIZES) / sum(SIM_SIZES)
    target = 1 - (1 - p) ** n if method == "wr" else n * p
    if method == "murphy":
        target = np.array(murphy_inclusion(list(p)))
    assert within_sampling_error(freq, target, 20000), (freq, target)
    if method != "murphy":
        assert np.allclose(np.sort(np.unique(np.round(probs, 15))), np.sort(np.unique(np.round(target, 15))))
    if method == "wr":
        assert hits.sum() == n * 20000


@pytest.mark.parametrize("sizes,n,target", [
    ((1, 2, 3, 4, 5, 6), 3, [k / 7 for k in range(1, 7)]),
    ((1, 1, 2, 3, 5, 8, 13), 3, [0.1, 0.1, 0.2, 0.3, 0.5, 0.8, 1.0]),
])
def test_brewer_attains_its_targets(sizes, n, target):
    # Weights from shares of the whole set would give 0.8429 for the size-6 unit of the first
    # frame and 0.725 for the size-8 unit of the second.
    freq, _, _ = simulated("brewer", n, sizes, 200_000)
    assert within_sampling_error(freq, np.array(target), 200_000), freq
