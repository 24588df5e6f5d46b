"""A short demonstration on a generated survey sample.

A stratified cluster sample: 4 regions (strata), 6 schools (PSUs) sampled in each from a
known number of schools, every pupil of a sampled school (8 to 15) observed. Estimated: the mean score, the total of
pupils' study hours, and the ratio of score points to study hours, for the whole population
and by school type, each with its linearised standard error, degrees of freedom and design
effect; then the mean score and the median again with stratified jackknife replicate weights
(one replicate per school left out); then a two-way table with its Rao-Scott test, a t-test of
the score by school type, a regression of the score on study hours, the weights calibrated to
known population totals, the jackknife weights built by the module, and a PPS sample of schools
drawn from a frame.
"""

from __future__ import annotations

import numpy as np
import polars as pl

from qel_rs import _internal as qel

pl.Config.set_tbl_cols(12)
pl.Config.set_tbl_width_chars(140)


def sample(seed: int = 2024) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    rows = []
    regions = {"north": 40, "south": 55, "east": 30, "west": 70}  # schools in the population
    for region, n_schools in regions.items():
        for school in range(1, 7):  # numbered 1..6 inside each region
            kind = "public" if rng.random() < 0.6 else "private"
            level = rng.normal(0.0, 6.0)
            pupils = int(rng.integers(8, 16))
            for _ in range(pupils):
                hours = float(rng.uniform(2.0, 12.0))
                rows.append({
                    "region": region,
                    "school": school,
                    "type": kind,
                    # school sampled with probability 6 / n_schools, then all its pupils
                    "weight": n_schools / 6.0,
                    "fpc": 1.0 - 6.0 / n_schools,  # the factor 1 - f of the stratum
                    "score": 60.0 + level + 1.5 * hours + rng.normal(0.0, 8.0),
                    "hours": hours,
                })
    return pl.DataFrame(rows)


def main() -> None:
    data = sample()
    design = dict(strata_col="region", psu_col="school", fpc_col="fpc")
    print(f"sample: {data.height} pupils in {data.select('region', 'school').n_unique()} schools\n")
    print(data.head(5), "\n")

    mean, _ = qel.taylor_mean(data, "score", "weight", **design)
    print("mean score")
    print(mean, "\n")

    total, _ = qel.taylor_total(data, "hours", "weight", **design)
    print("total study hours")
    print(total)
    total_wr, _ = qel.taylor_total(data, "hours", "weight", deff_ref="wr", **design)
    print(f"design effect against SRS with replacement: {total_wr['deff'][0]:.3f}\n")

    ratio, _ = qel.taylor_ratio(data, "score", "hours", "weight", **design)
    print("score points per study hour")
    print(ratio, "\n")

    by_type, cov = qel.taylor_mean(data, "score", "weight", by_col="type", **design)
    print("mean score by school type")
    print(by_type)
    k = by_type.height
    labels = by_type["type"].to_list()
    print("covariance of the group means:")
    for i, a in enumerate(labels):
        print(f"  {a:>8}: " + "  ".join(f"{cov[i * k + j]:10.4f}" for j in range(k)))
    if k == 2:
        diff = by_type["est"][0] - by_type["est"][1]
        se = (cov[0] + cov[3] - 2 * cov[1]) ** 0.5
        print(f"difference {labels[0]} - {labels[1]}: {diff:.3f} (se {se:.3f})")

    # Stratified jackknife: replicate (h, j) drops school j of region h and reweights the
    # region's other schools by n_h / (n_h - 1); coefficient (n_h - 1) / n_h.
    psus = data.select("region", "school").unique(maintain_order=True).rows()
    reps, coefs = {}, []
    for r, (region, school) in enumerate(psus):
        n_h = sum(1 for g, _ in psus if g == region)
        factor = (
            pl.when((pl.col("region") == region) & (pl.col("school") == school)).then(0.0)
            .when(pl.col("region") == region).then(n_h / (n_h - 1))
            .otherwise(1.0)
        )
        reps[f"rep{r}"] = (pl.col("weight") * factor).alias(f"rep{r}")
        coefs.append((n_h - 1) / n_h)
    with_reps = data.with_columns(list(reps.values()))
    df = len(psus) - data["region"].n_unique()  # schools minus regions
    rep_mean, _ = qel.replicate_mean(with_reps, "score", "weight", list(reps), coefs, degrees_of_freedom=df)
    print(f"\nmean score, jackknife with {len(coefs)} replicates (no finite-population correction)")
    print(rep_mean)
    rep_median = qel.replicate_median(with_reps, "score", "weight", list(reps), coefs, center="full_sample",
                                      degrees_of_freedom=df)
    print("median score, jackknife, centred on the full-sample estimate")
    print(rep_median)

    # Tests, tables and a regression with the same design.
    data = data.with_columns(passed=pl.when(pl.col("score") >= 70.0).then(pl.lit("yes")).otherwise(pl.lit("no")))
    table, test = qel.tabulate_rs(data, "type", "weight", colvar_col="passed", **design)
    print("\nshare of pupils by school type and pass, with the Rao-Scott tests of independence")
    print(table)
    print(test)
    ttest = qel.ttest_rs(data, "score", "weight", group_col="type", **design)
    print("mean score by school type: two-sample design-based t-test")
    print(ttest)
    glm = qel.fit_glm_rs("score", ["one", "hours"], "weight", stratum_name="region", psu_name="school",
                         fpc_name="fpc", family="gaussian", data=data.with_columns(one=pl.lit(1.0)))
    # One tuple per fit: (level, coefficients, sandwich covariance (row-major), X'WX inverse,
    # dispersion, design df, deviance, null deviance, iterations, rows, converged, theta).
    (_, coef, vcov, _, _, dof, *_rest) = glm[0]
    print("score on study hours (gaussian, identity link)")
    for j, name in enumerate(["intercept", "hours"]):
        print(f"  {name:>9}: {coef[j]:8.4f}  (design-based se {vcov[j * 2 + j] ** 0.5:.4f}, df {dof:g})")

    # Weighting on NumPy arrays: calibrate the weights to known totals of pupils by region.
    w = data["weight"].to_numpy().reshape(-1, 1)
    regions = data["region"].to_list()
    names = sorted(set(regions))
    x = np.array([[1.0 if r == g else 0.0 for g in names] for r in regions])
    register = {"east": 410.0, "north": 560.0, "south": 780.0, "west": 1000.0}  # pupils per region
    known = np.array([register[g] for g in names])
    calibrated = qel.calibrate(w, x, known)
    print("\nweights calibrated to the register's pupils per region:")
    print("  regions", names)
    print("  before", np.round(x.T @ w[:, 0], 1), " after", np.round(x.T @ np.asarray(calibrated)[:, 0], 1))

    # The module's own jackknife weights give the replicate mean of above.
    psu_codes = np.array([names.index(r) * 10 + s for r, s in zip(regions, data["school"].to_list())], dtype=np.int64)
    strata = np.array([names.index(r) for r in regions], dtype=np.int64)
    jk = qel.create_jk_wgts(data["weight"].to_numpy(), psu_codes, strata)
    print(f"create_jk_wgts: {np.asarray(jk[0]).shape[1]} replicate columns, degrees of freedom {jk[1]}")

    # A PPS sample of 6 schools out of a frame of 40, sizes the number of pupils.
    rng = np.random.default_rng(7)
    frame = np.arange(40, dtype=np.int64)
    sizes = rng.integers(20, 400, size=40).astype(float)
    chosen = qel.select_pps_rs(frame, sizes, n_scalar=6, method="brewer", seed=11)
    print("six schools drawn by Brewer's method (frame rows, hits, inclusion probabilities):")
    print(" ", chosen[0], chosen[1], [round(p, 4) for p in chosen[2]])


if __name__ == "__main__":
    main()
