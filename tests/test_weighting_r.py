"""The weight adjustments against R's survey package, column by column, on a matrix of a
full-sample and 20 replicate weight columns (delete-a-group jackknife weights, so with zeros).

- calibrate: calibrate(design, ~0 + X, population, calfun = "linear"[, variance = scale]); a
  redundant auxiliary (a sum of two others, its total consistent) changes nothing.
- calibrate_by_domain: calibrate on X interacted with the domain indicators.
- rake: rake(design, ..., control = list(maxit = K, epsilon = 0)) with K the number of passes
  our stopping rule took (all columns share them), and, converged, calibrate(calfun = "raking").
- poststratify and grouped normalize: postStratify.
All R work runs in one Rscript call.
"""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from rcheck import RBatch

pytestmark = pytest.mark.r

RTOL = 1e-9
N, GROUPS, REPS = 600, 20, 20
NEAR = 4e-5


def _data():
    rng = np.random.default_rng(20240901)
    d = dict(one=np.ones(N), x1=rng.uniform(0, 10, N), x2=rng.normal(3, 1, N), s=rng.uniform(0.5, 2.0, N),
             dom=rng.integers(0, 3, N), r1=rng.integers(0, 2, N), r2=rng.integers(0, 3, N), ps=rng.integers(0, 4, N))
    w0 = rng.uniform(5, 50, N)
    group = np.arange(N) % GROUPS
    cols = [w0] + [np.where(group == r, 0.0, w0 * GROUPS / (GROUPS - 1)) for r in range(REPS)]
    w = np.column_stack(cols)
    for dom in range(3):  # the auxiliaries within each domain, for R's interacted model
        for a in ("one", "x1", "x2"):
            d[f"{a}_d{dom}"] = d[a] * (d["dom"] == dom)
    d["x3"] = d["x1"] + d["x2"]
    # Nearly x1 (T of [one, x1, x1n] has a condition of about 1e11); its total keeps the relation.
    d["z"] = np.random.default_rng(7).normal(size=N)
    d["x1n"] = d["x1"] + NEAR * d["z"]
    frame = pl.DataFrame(d | {f"w{r}": w[:, r] for r in range(REPS + 1)})
    x = np.column_stack([d["one"], d["x1"], d["x2"]])
    totals = (x * w0[:, None]).sum(0) * np.array([1.06, 0.97, 1.03])
    dom_totals = {dom: (x[d["dom"] == dom] * w0[d["dom"] == dom, None]).sum(0) * (1.0 + 0.03 * (dom - 1))
                  for dom in range(3)}
    n_pop = float(w0.sum()) * 1.04
    margins = [np.array([0.46, 0.54]) * n_pop, np.array([0.3, 0.3, 0.4]) * n_pop]
    post = np.array([0.2, 0.3, 0.1, 0.4]) * n_pop
    return frame, d, w, x, totals, dom_totals, margins, post


def _num(v):
    return repr(float(v))


def _num_vec(v):
    return "c(" + ", ".join(_num(x) for x in v) + ")"


def _margin_frame(var, targets):
    return f"data.frame({var} = 0:{len(targets) - 1}, Freq = {_num_vec(targets)})"


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    from qel_rs import _internal as m

    frame, d, w, x, totals, dom_totals, margins, post = _data()
    idx = [d["r1"].astype(np.int64), d["r2"].astype(np.int64)]
    final = m.rake(w, idx, margins)
    passes = next(k for k in range(1, 100) if m.rake(w, idx, margins, max_iter=k).tobytes() == final.tobytes())

    batch = RBatch(tmp_path_factory.mktemp("rweighting"))
    frame.write_csv(batch.workdir / "w.csv", float_precision=None)
    pop = f"c(one = {_num(totals[0])}, x1 = {_num(totals[1])}, x2 = {_num(totals[2])})"
    dom_pop = ", ".join(f"{a}_d{dom} = {_num(dom_totals[dom][j])}" for dom in range(3)
                        for j, a in enumerate(("one", "x1", "x2")))
    near_total = totals[1] + NEAR * float((d["z"] * w[:, 0]).sum()) * 1.03
    near_pop = f"c(one = {_num(totals[0])}, x1 = {_num(totals[1])}, x1n = {_num(near_total)})"
    dom_terms = " + ".join(f"{a}_d{dom}" for dom in range(3) for a in ("one", "x1", "x2"))
    rake_pop = (f"c(one = {_num(float(margins[0].sum()))}, a1 = {_num(margins[0][1])}, "
                f"b1 = {_num(margins[1][1])}, b2 = {_num(margins[1][2])})")
    batch.add_block("data", ["d <- read.csv('w.csv')", "d$a1 <- as.numeric(d$r1 == 1)",
                             "d$b1 <- as.numeric(d$r2 == 1)", "d$b2 <- as.numeric(d$r2 == 2)",
                             ".num('data.ok', 1)"])
    for r in range(REPS + 1):
        batch.add_block(f"c{r}", [
            f"des <- svydesign(ids = ~1, weights = ~w{r}, data = d)",
            f".num('c{r}.linear', weights(calibrate(des, ~0 + one + x1 + x2, population = {pop}, calfun = 'linear')))",
            f".num('c{r}.scaled', weights(calibrate(des, ~0 + one + x1 + x2, population = {pop}, "
            f"calfun = 'linear', variance = d$s)))",
            f".num('c{r}.near', weights(calibrate(des, ~0 + one + x1 + x1n, population = {near_pop}, "
            f"calfun = 'linear')))",
            f".num('c{r}.domain', weights(calibrate(des, ~0 + {dom_terms}, population = c({dom_pop}), "
            f"calfun = 'linear')))",
            f".num('c{r}.rake', weights(rake(des, list(~r1, ~r2), list({_margin_frame('r1', margins[0])}, "
            f"{_margin_frame('r2', margins[1])}), control = list(maxit = {passes}, epsilon = 0))))",
            f".num('c{r}.raking', weights(calibrate(des, ~0 + one + a1 + b1 + b2, population = {rake_pop}, "
            f"calfun = 'raking', epsilon = 1e-14, maxit = 500)))",
            f".num('c{r}.post', weights(postStratify(des, ~ps, {_margin_frame('ps', post)})))",
        ])
    batch.run()
    return dict(batch=batch, d=d, w=w, x=x, totals=totals, dom_totals=dom_totals, margins=margins, post=post,
                idx=idx, passes=passes, near_total=near_total)


def _r_matrix(batch, what):
    return np.column_stack([batch.numbers(f"c{r}.{what}") for r in range(REPS + 1)])


def _close(got, want, rtol=RTOL):
    scale = np.abs(want).max()
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * scale)


def test_calibrate_matches_r_and_meets_the_totals(setup):
    from qel_rs import _internal as m

    s = setup
    for scale, key in ((None, "linear"), (s["d"]["s"], "scaled")):
        want = _r_matrix(s["batch"], key)
        got = m.calibrate(s["w"], s["x"], s["totals"], scale)
        _close(got, want)
        g = m.calibrate(s["w"], s["x"], s["totals"], scale, additive=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            np.testing.assert_allclose(g[s["w"] > 0], (want / s["w"])[s["w"] > 0], rtol=RTOL)
        np.testing.assert_allclose(s["x"].T @ got, np.repeat(s["totals"][:, None], REPS + 1, 1), rtol=1e-10)
        assert m.calibrate_parallel(s["w"], s["x"], s["totals"], scale).tobytes() == got.tobytes()
    # A redundant auxiliary with a consistent total: the same weights as without it.
    x3 = np.column_stack([s["x"], s["d"]["x3"]])
    got = m.calibrate(s["w"], x3, np.append(s["totals"], s["totals"][1] + s["totals"][2]))
    _close(got, _r_matrix(s["batch"], "linear"))


def test_calibrate_nearly_collinear_auxiliaries_matches_r(setup):
    # Ill-conditioned but regular: every control is met, as R meets it. Rounding in T moves
    # either solver's weights by about 2e-7 of the largest (from the weights of T formed exactly),
    # which bounds how closely the two can agree.
    from qel_rs import _internal as m

    s = setup
    x = np.column_stack([s["x"][:, :2], s["d"]["x1n"]])
    totals = np.array([s["totals"][0], s["totals"][1], s["near_total"]])
    for fn in (m.calibrate, m.calibrate_parallel):
        got = fn(s["w"], x, totals)
        np.testing.assert_allclose(x.T @ got, np.repeat(totals[:, None], REPS + 1, 1), rtol=1e-9)
        _close(got, _r_matrix(s["batch"], "near"), rtol=1e-6)


def test_calibrate_by_domain_matches_r_interacted_model(setup):
    from qel_rs import _internal as m

    s = setup
    domain = s["d"]["dom"].astype(np.int64)
    got = m.calibrate_by_domain(s["w"], s["x"], domain, {k: list(v) for k, v in s["dom_totals"].items()})
    _close(got, _r_matrix(s["batch"], "domain"))
    for dom, totals in s["dom_totals"].items():
        rows = domain == dom
        np.testing.assert_allclose(s["x"][rows].T @ got[rows], np.repeat(totals[:, None], REPS + 1, 1), rtol=1e-10)


def test_rake_matches_r_pass_for_pass_and_converged(setup):
    from qel_rs import _internal as m

    s = setup
    got = m.rake(s["w"], s["idx"], s["margins"])
    _close(got, _r_matrix(s["batch"], "rake"))
    # The last margin is met exactly; the others within the stopping rule.
    for k, (idx, targets) in enumerate(zip(s["idx"], s["margins"])):
        sums = np.array([got[idx == level].sum(0) for level in range(len(targets))])
        rtol = 1e-12 if k == len(s["idx"]) - 1 else 1e-6
        np.testing.assert_allclose(sums, np.repeat(targets[:, None], REPS + 1, 1), rtol=rtol)
    tight = m.rake(s["w"], s["idx"], s["margins"], tol=1e-13, max_iter=500)
    _close(tight, _r_matrix(s["batch"], "raking"))


def test_poststratify_and_grouped_normalize_match_r(setup):
    from qel_rs import _internal as m

    s = setup
    ps = s["d"]["ps"].astype(np.int64)
    want = _r_matrix(s["batch"], "post")
    got = m.poststratify(s["w"], ps, s["post"])
    _close(got, want)
    assert m.normalize(s["w"], ps, s["post"]).tobytes() == got.tobytes()
    for level, target in enumerate(s["post"]):
        np.testing.assert_allclose(got[ps == level].sum(0), target, rtol=1e-12)


# ---- where R has no counterpart: the formulas, on the same matrix ---------------------------------


def test_trimming_nonresponse_and_ungrouped_normalize_follow_their_formulas(setup):
    from qel_rs import _internal as m
    from test_weighting_nonresponse import expected as nonresponse_expected
    from test_weighting_trimming import in_order_trim

    w = setup["w"]
    rng = np.random.default_rng(3)
    status = rng.integers(0, 4, N).astype(np.int64)
    classes = setup["d"]["dom"].astype(np.int64)
    status[:3] = 0
    np.testing.assert_allclose(m.adjust_nr(w, classes, status), nonresponse_expected(w, classes, status), rtol=1e-13)
    cap = 2.5 * w[:, 0].mean()
    got = m.trim_weights_matrix(w, upper=cap, lower=1.0, max_iter=30)
    for j in range(REPS + 1):
        np.testing.assert_allclose(got[:, j], in_order_trim(w[:, j], cap, 1.0, max_iter=30)[0], rtol=1e-12)
    target = np.linspace(1e4, 2e4, REPS + 1)
    np.testing.assert_allclose(m.normalize(w, control=target), w * (target / w.sum(0)), rtol=1e-13)
