"""select_srs_rs and select_pps_rs: arguments, checks and their order, strata and their seeds,
output order, reproducibility."""

from __future__ import annotations

import math

import numpy as np
import pytest

from qel_rs import _internal

GOLDEN = 0x9E3779B97F4A7C15
M64 = 2**64 - 1
PPS_METHODS = ["sys", "wr", "brewer", "murphy", "rs"]
FRAME = [10, 11, 12]
MOS = [1.0, 2.0, 3.0]


def srs(*args, **kw):
    return _internal.select_srs_rs(*args, **kw)


def pps(*args, **kw):
    return _internal.select_pps_rs(*args, **kw)


# ---- errors, and the order of the checks --------------------------------------------------------

def too_many_draws(n):
    return f"n={n} is too large for sampling with replacement (at most {2**63 - 1} draws)"


PPS_ERRORS = [
    # an unknown method comes before a conflict of the two sizes
    (dict(method="xx", n_scalar=1, n_map={1: 1}), 'Unknown PPS method "xx". Use: sys, wr, brewer, murphy, rs'),
    (dict(method=" sys", n_scalar=1), 'Unknown PPS method " sys". Use: sys, wr, brewer, murphy, rs'),
    (dict(method='a"b\\\n', n_scalar=1), 'Unknown PPS method "a\\"b\\\\\\n". Use: sys, wr, brewer, murphy, rs'),
    (dict(n_scalar=1, n_map={1: 1}), "Provide either n_scalar or n_map, not both"),
    (dict(), "Provide either n_scalar or n_map"),
    # a bad threshold comes before a length mismatch
    (dict(n_scalar=1, certainty_threshold=0.0, mos=[1.0]), "Invalid input: certainty_threshold must be in (0, 1]"),
    (dict(n_scalar=1, certainty_threshold=-0.5), "Invalid input: certainty_threshold must be in (0, 1]"),
    (dict(n_scalar=1, certainty_threshold=1.0000001), "Invalid input: certainty_threshold must be in (0, 1]"),
    (dict(n_scalar=1, certainty_threshold=math.nan), "Invalid input: certainty_threshold must be in (0, 1]"),
    # a mos length mismatch comes before a missing stratum array
    (dict(n_map={1: 1}, mos=[1.0, 2.0]), "Invalid input: mos length (2) must match frame length (3)"),
    (dict(n_map={1: 1}), "Invalid input: per-stratum n requires stratum array"),
    (dict(n_scalar=1, stratum=[1, 2]), "Invalid input: stratum length (2) must match frame length (3)"),
    (dict(n_scalar=3, method="murphy"),
     "Invalid input: Murphy PPS selects exactly 2 units; got n=3. Use method='wr' or 'rs' for other sample sizes."),
    (dict(n_scalar=2, method="murphy", mos=[5.0, 0.0, 0.0]),
     "Invalid input: Murphy PPS requires at least two units with positive MOS"),
    (dict(n_scalar=1, mos=[1.0, math.nan, 1.0]), "Invalid input: All MOS values must be finite and non-negative"),
    (dict(n_scalar=1, mos=[1.0, math.inf, 1.0]), "Invalid input: All MOS values must be finite and non-negative"),
    (dict(n_scalar=1, mos=[1.0, -1.0, 1.0]), "Invalid input: All MOS values must be finite and non-negative"),
    (dict(n_scalar=1, mos=[0.0, -0.0, 0.0]), "Invalid input: sum(MOS) must be > 0"),
    # n draws with replacement whose hit count could not be held are refused at once
    (dict(n_scalar=2**63, method="wr", mos=[1.0, math.nan, 1.0]), f"Invalid input: {too_many_draws(2**63)}"),
    (dict(n_map={2: M64}, stratum=[1, 2, 2], method="WR"), f"Invalid input: {too_many_draws(M64)}"),
]


@pytest.mark.parametrize("kw,message", PPS_ERRORS)
def test_pps_errors(kw, message):
    kw = dict(kw)
    mos = kw.pop("mos", MOS)
    with pytest.raises(ValueError) as info:
        pps(FRAME, mos, **kw)
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


SRS_ERRORS = [
    (dict(n_scalar=1, n_map={1: 1}), "Provide either n_scalar or n_map, not both"),
    (dict(), "Provide either n_scalar or n_map"),
    (dict(n_map={1: 1}), "Invalid input: per-stratum n requires stratum array"),
    (dict(n_scalar=1, stratum=[1]), "Invalid input: stratum length (1) must match frame length (3)"),
    (dict(n_scalar=4), "Cannot draw n=4 without replacement from population of 3"),
    (dict(n_scalar=0, frame=[]), "Cannot sample from an empty frame"),
    (dict(n_scalar=5, frame=[], wr=True), "Cannot sample from an empty frame"),
    (dict(n_scalar=2**63, wr=True), f"Invalid input: {too_many_draws(2**63)}"),
    (dict(n_map={1: 2, 3: M64}, stratum=[3, 1, 3], wr=True), f"Invalid input: {too_many_draws(M64)}"),
    (dict(n_scalar=2**63), "Cannot draw n=9223372036854775808 without replacement from population of 3"),
]


@pytest.mark.parametrize("kw,message", SRS_ERRORS)
def test_srs_errors(kw, message):
    kw = dict(kw)
    frame = kw.pop("frame", FRAME)
    with pytest.raises(ValueError) as info:
        srs(frame, **kw)
    assert str(info.value) == message


@pytest.mark.parametrize("strata", [2, 6], ids=["in_turn", "parallel"])
def test_failing_strata_report_the_smallest_label(strata):
    # stratum label s holds s + 1 rows and asks for more than that
    labels = [s for s in range(strata, 0, -1) for _ in range(s + 1)]
    frame = list(range(len(labels)))
    with pytest.raises(ValueError, match=r"^Cannot draw n=100 without replacement from population of 2$"):
        srs(frame, n_scalar=100, stratum=labels)
    sizes = [1.0] * len(frame)
    with pytest.raises(ValueError, match=r"got n=3"):
        pps(frame, sizes, n_scalar=3, stratum=labels, method="murphy")


CONVERSION_ERRORS = [
    ("select_srs_rs", dict(frame=FRAME, n_scalar=1, wr=None), TypeError, "wr"),
    ("select_srs_rs", dict(frame=FRAME, n_scalar=-1), OverflowError, "n_scalar"),
    ("select_srs_rs", dict(frame=FRAME, n_scalar=1, seed=-1), OverflowError, "seed"),
    ("select_srs_rs", dict(frame=FRAME, n_scalar=1, seed=2**64), OverflowError, "seed"),
    ("select_srs_rs", dict(frame="123", n_scalar=1), TypeError, "frame"),
    ("select_srs_rs", dict(frame=[1.5], n_scalar=1), TypeError, "frame"),
    ("select_srs_rs", dict(frame=[2**63], n_scalar=1), OverflowError, "frame"),
    ("select_srs_rs", dict(frame=5, n_scalar=1), TypeError, "frame"),
    ("select_srs_rs", dict(frame=FRAME, n_map={1: -1}, stratum=[1, 1, 1]), OverflowError, "n_map"),
    ("select_srs_rs", dict(frame=FRAME, n_map=[(1, 2)], stratum=[1, 1, 1]), TypeError, "n_map"),
    ("select_srs_rs", dict(frame=FRAME, n_map={"a": 1}, stratum=[1, 1, 1]), TypeError, "n_map"),
    ("select_srs_rs", dict(frame=FRAME, n_scalar=1, stratum=[1, None, 1]), TypeError, "stratum"),
    ("select_pps_rs", dict(frame=FRAME, mos=MOS, n_scalar=1, method=None), TypeError, "method"),
    ("select_pps_rs", dict(frame=FRAME, mos=MOS, n_scalar=1, certainty_threshold=None), TypeError,
     "certainty_threshold"),
    ("select_pps_rs", dict(frame=FRAME, mos=["x", 1.0, 2.0], n_scalar=1), TypeError, "mos"),
    ("select_pps_rs", dict(frame=FRAME, mos=None, n_scalar=1), TypeError, "mos"),
]


@pytest.mark.parametrize("fn,kw,exc,arg", CONVERSION_ERRORS)
def test_conversion_errors_name_the_argument(fn, kw, exc, arg):
    with pytest.raises(exc) as info:
        getattr(_internal, fn)(**kw)
    assert f"while processing '{arg}'" in getattr(info.value, "__notes__", [])


# ---- sizes, empty frames and strata -------------------------------------------------------------


def test_empty_frames_and_zero_sizes():
    assert pps([], [], n_scalar=3) == ([], [], [], [])
    assert pps([], [], n_scalar=3, stratum=[]) == ([], [], [], [])
    assert srs([], n_scalar=3, stratum=[]) == ([], [], [])
    labels = [1, 1, 2]
    assert srs(FRAME, n_scalar=0, stratum=labels) == ([], [], [])
    assert srs(FRAME, n_scalar=0) == ([], [], [])
    for method in PPS_METHODS:
        assert pps(FRAME, MOS, n_scalar=0, method=method) == ([], [], [], [])
        assert pps(FRAME, MOS, n_scalar=0, stratum=labels, method=method) == ([], [], [], [])


@pytest.mark.parametrize("method", ["sys", "brewer", "rs"])
def test_take_all_when_n_reaches_the_stratum(method):
    # sizes are not looked at when every unit is taken
    frame, labels, mos = [5, 6, 7, 8, 9], [1, 2, 1, 2, 2], [0.0, math.nan, 1.0, -1.0, 2.0]
    for size in (dict(n_scalar=2**62), dict(n_map={1: 2**62, 2: 2**63})):
        got = pps(frame, mos, stratum=labels, method=method, **size)
        assert got == ([5, 7, 6, 8, 9], [1] * 5, [1.0] * 5, [True] * 5)


def test_murphy_takes_every_unit_of_a_small_frame():
    assert pps([4, 5], [0.0, math.nan], n_scalar=2, method="murphy") == ([4, 5], [1, 1], [1.0, 1.0], [True, True])
    assert pps([4], [1.0], n_scalar=2, method="murphy") == ([4], [1], [1.0], [True])
    with pytest.raises(ValueError, match="got n=3"):
        pps(FRAME, MOS, n_scalar=3, method="murphy")


def test_with_replacement_draws_even_when_n_reaches_the_frame():
    sel, hits, probs, cert = pps(FRAME, MOS, n_scalar=7, method="wr", seed=3)
    assert sum(hits) == 7 and len(sel) == len(set(sel))
    assert not any(cert)
    assert probs == [1 - (1 - p) ** 7 for p, s in zip([1 / 6, 2 / 6, 3 / 6], FRAME) if s in sel]
    sel, hits, probs, cert = pps(FRAME, [0.0, 5.0, 0.0], n_scalar=4, method="wr")
    assert (sel, hits, probs, cert) == ([11], [4], [1.0], [False])


def stratum_rows(frame, labels, label):
    return [f for f, s in zip(frame, labels) if s == label]


@pytest.mark.parametrize("method", [None, *PPS_METHODS])
def test_stratum_seeds_and_order(method):
    rng = np.random.default_rng(5)
    labels = [7, 3, -2] * 6
    frame = list(range(100, 118))
    mos = [float(x) for x in rng.uniform(1, 9, size=18)]
    base = 2**64 - 2

    def run(frame, mos, **kw):
        if method is None:
            return srs(frame, **kw)
        return pps(frame, mos, method=method, **kw)

    got = run(frame, mos, n_scalar=2, stratum=labels, seed=base)
    # strata in ascending label order, each drawn as an unstratified frame with seed base + i * step
    want = [[] for _ in got]
    for i, label in enumerate([-2, 3, 7]):
        rows = [k for k, s in enumerate(labels) if s == label]
        part = run([frame[k] for k in rows], [mos[k] for k in rows], n_scalar=2, seed=(base + i * GOLDEN) & M64)
        for acc, item in zip(want, part):
            acc.extend(item)
    assert got == tuple(want)
    # a skipped stratum keeps the indices, and so the seeds, of the others
    rows7 = [k for k, s in enumerate(labels) if s == 7]
    alone = run([frame[k] for k in rows7], [mos[k] for k in rows7], n_scalar=2, seed=(base + 2 * GOLDEN) & M64)
    assert run(frame, mos, n_map={7: 2, 99: 5}, stratum=labels, seed=base) == alone
    # without strata the single selection uses the seed itself; a missing seed is 0
    assert run(frame, mos, n_scalar=2) == run(frame, mos, n_scalar=2, seed=0)


def test_inputs_as_arrays_or_lists_and_unchanged():
    rng = np.random.default_rng(8)
    frame = np.arange(1000, 1200, dtype=np.int64)
    mos = rng.uniform(0.5, 3.0, size=200)
    labels = rng.integers(-3, 3, size=200)
    copies = frame.copy(), mos.copy(), labels.copy()
    for method in PPS_METHODS:
        n = 2 if method == "murphy" else 5
        a = pps(frame, mos, n_scalar=n, stratum=labels, method=method, seed=4)
        b = pps(frame.tolist(), mos.tolist(), n_scalar=n, stratum=labels.tolist(), method=method, seed=4)
        spaced = np.zeros(400)
        spaced[::2] = mos
        c = pps(frame[::-1][::-1], spaced[::2], n_scalar=n, stratum=labels.astype(np.int32), method=method, seed=4)
        assert a == b == c
    assert srs(frame, n_scalar=9, stratum=labels, seed=2) == srs(list(frame), n_scalar=9, stratum=list(labels), seed=2)
    for x, y in zip((frame, mos, labels), copies):
        assert np.array_equal(x, y)


def test_srs_outputs_in_frame_order_with_common_probability():
    frame = list(range(50, 80))
    sel, hits, probs = srs(frame, n_scalar=7, seed=12)
    assert sel == sorted(sel) and len(sel) == 7 and hits == [1] * 7 and probs == [7 / 30] * 7
    sel, hits, probs = srs(frame, n_scalar=40, wr=True, seed=12)
    assert sel == sorted(sel) and sum(hits) == 40
    assert probs == [1 - (1 - 1 / 30) ** 40] * len(sel)
    assert srs(frame, n_scalar=30, seed=1) == (frame, [1] * 30, [1.0] * 30)
    assert srs([9], n_scalar=5, wr=True) == ([9], [5], [1.0])


def test_method_names_parse_case_insensitively():
    base = pps(list(range(20)), [float(k + 1) for k in range(20)], n_scalar=4, seed=9)
    for text in ("SYS", "Systematic"):
        assert pps(list(range(20)), [float(k + 1) for k in range(20)], n_scalar=4, method=text, seed=9) == base


# ---- certainty units and the sizes they leave --------------------------------------------------


@pytest.mark.parametrize("method", ["sys", "brewer", "rs"])
def test_tiny_sizes_left_by_certain_units_are_judged_on_their_own_total(method):
    # Once the two large units are certain, what is left totals 6e-20, of which the first tiny
    # unit holds 2/3: with n_pass = 2 it is certain too, and one of the last two is drawn with
    # probability 1/2. The total less the large shares reads 0 here and left it uncertain (two
    # hits for it in a systematic sample, and a refusal of the rejective method).
    sizes = [1.0, 1.0, 4e-20, 1e-20, 1e-20]
    for seed in range(6):
        sel, hits, probs, cert = pps(list(range(5)), sizes, n_scalar=4, method=method, seed=seed)
        assert sel[:3] == [0, 1, 2] and sel[3] in (3, 4) and hits == [1] * 4
        assert probs == [1.0, 1.0, 1.0, 0.5] and cert == [True, True, True, False]
        # in a stratum alike, the frame positions shifted
        sel, hits, probs, cert = pps(list(range(8)), [1.0, 1.0, 1.0] + sizes, n_scalar=4,
                                     stratum=[0, 0, 0, 1, 1, 1, 1, 1], method=method, seed=seed)
        assert sel[:6] == [0, 1, 2, 3, 4, 5] and sel[6] in (6, 7) and probs[6] == 0.5
