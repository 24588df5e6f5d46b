"""Cross-checks against R's `survey` package, run as a subprocess.

A test collects designs and estimates in an `RBatch`, runs them all in one `Rscript` call
(starting R and loading the package costs about a second, the estimates almost nothing) and
reads the numbers back from a tab-separated file written with 17 significant digits.

Conventions that differ between the two sides and are bridged here:
- our FPC columns hold the factor 1 - f, R takes the sampling fraction f;
- our integer PSU codes are nested within strata, R's `nest = TRUE` does the same;
- our "wor" design effect is R's `deff = TRUE`, our "wr" is `deff = "replace"`;
- R sorts the groups of `svyby` by label; callers match rows by label.
"""

from __future__ import annotations

import functools
import math
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import polars as pl

RSCRIPT = shutil.which("Rscript")


@functools.cache
def r_survey_available() -> bool:
    if RSCRIPT is None:
        return False
    probe = subprocess.run(
        [RSCRIPT, "-e", 'quit(status = !requireNamespace("survey", quietly = TRUE))'],
        capture_output=True,
    )
    return probe.returncode == 0


@dataclass(frozen=True)
class DesignSpec:
    """Design columns by their names in the frame; None where the design has no such column."""

    weight: str = "w"
    strata: str | None = None
    psu: str | None = None
    ssu: str | None = None
    fpc: str | None = None  # factor 1 - f, as the module takes it
    fpc_ssu: str | None = None
    lonely: str = "remove"  # R's survey.lonely.psu; "adjust" pairs with our "adjust"

    def module_kwargs(self) -> dict:
        kw = dict(
            weight_col=self.weight,
            strata_col=self.strata,
            psu_col=self.psu,
            ssu_col=self.ssu,
            fpc_col=self.fpc,
            fpc_ssu_col=self.fpc_ssu,
        )
        if self.lonely == "adjust":
            kw["singleton_method"] = "adjust"
        return kw


@dataclass(frozen=True)
class PostStratify:
    cell: str  # integer post-stratum codes
    population: dict[int, float]  # code -> population count


@dataclass(frozen=True)
class LinearCalibration:
    aux: tuple[str, ...]  # auxiliary columns, without the intercept
    totals: dict[str, float]  # population totals of the aux columns
    intercept_total: float | None = None  # population size when the model has an intercept


@dataclass(frozen=True)
class Rake:
    cells: tuple[str, ...]
    populations: tuple[dict[int, float], ...]
    maxit: int = 200
    epsilon: float = 1e-14


@dataclass
class REstimate:
    """One R estimate; lists of one value when ungrouped, of K values (R's label order) when grouped."""

    labels: list[str] | None
    est: list[float]
    var: list[float]
    cov: list[float] | None  # K x K, row-major (symmetric)
    deff_wor: list[float]
    deff_wr: list[float]
    df: list[float]

    def by_label(self) -> dict[str, dict[str, float]]:
        assert self.labels is not None
        return {
            lab: dict(est=self.est[i], var=self.var[i], deff_wor=self.deff_wor[i],
                      deff_wr=self.deff_wr[i], df=self.df[i])
            for i, lab in enumerate(self.labels)
        }

    def cov_between(self, a: str, b: str) -> float:
        assert self.labels is not None and self.cov is not None
        k = len(self.labels)
        return self.cov[self.labels.index(a) * k + self.labels.index(b)]


def r_str(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _r_num(x: float) -> str:
    return repr(float(x))


def _r_int_vec(values) -> str:
    return "c(" + ", ".join(f"{int(v)}L" for v in values) + ")"


def _r_num_vec(values) -> str:
    return "c(" + ", ".join(_r_num(v) for v in values) + ")"


def _col_class(dtype: pl.DataType) -> str:
    if dtype == pl.String:
        return "character"
    if dtype.is_integer():
        return "integer" if dtype in (pl.Int8, pl.Int16, pl.Int32, pl.UInt8, pl.UInt16) else "numeric"
    if dtype.is_float():
        return "numeric"
    if dtype == pl.Boolean:
        return "logical"
    raise TypeError(f"no R column class for {dtype}")


_PRELUDE = r"""
suppressPackageStartupMessages(library(survey))
.out <- file("out.tsv", open = "w")
.num <- function(key, v) writeLines(paste(c(key, sprintf("%.17g", as.numeric(v))), collapse = "\t"), .out)
.str <- function(key, v) writeLines(paste(c(key, as.character(v)), collapse = "\t"), .out)
.try <- function(key, expr) tryCatch(suppressWarnings(expr), error = function(e)
  .str(paste0(key, ".error"), gsub("[\t\r\n]", " ", conditionMessage(e))))
.deffcol <- function(b) as.numeric(b[[grep("^DEff", names(b))[1]]])
.domain_df <- function(des, by, labels)
  sapply(labels, function(l) degf(des[des$variables[[by]] == l, ]))
.domain_cov <- function(des, kind, y, x, by, labs) {
  v <- des$variables
  k <- length(labs)
  for (i in seq_len(k)) {
    m <- as.numeric(v[[by]] == labs[i])
    v[[paste0("q_y", i)]] <- v[[y]] * m
    v[[paste0("q_x", i)]] <- if (kind == "ratio") v[[x]] * m else m
  }
  des$variables <- v
  fy <- reformulate(paste0("q_y", seq_len(k)))
  if (kind == "total") return(as.matrix(vcov(svytotal(fy, des))))
  V <- as.matrix(vcov(svyratio(fy, reformulate(paste0("q_x", seq_len(k))), des, covmat = TRUE)))
  idx <- (seq_len(k) - 1) * k + seq_len(k)  # ratio of numerator j over denominator i sits at (i-1)k + j
  V[idx, idx, drop = FALSE]
}
"""


def cell_population(frame: pl.DataFrame, cell: str, scale: float) -> dict[int, float]:
    """Population counts of the cells: their weight sums in the sample times `scale`."""
    sums = frame.group_by(cell).agg(pl.col("w").sum()).sort(cell)
    return {int(c): float(s) * scale for c, s in zip(sums[cell], sums["w"])}


def calib_kwargs(cal) -> dict:
    """The module's calibration arguments for a calibration R is given, its weights in w_cal."""
    if cal is None:
        return {}
    common = dict(weight_col="w_cal", calib_prev_wgt="w")
    if isinstance(cal, PostStratify):
        return common | dict(calib_kind="poststratification", calib_cells=[cal.cell])
    if isinstance(cal, LinearCalibration):
        aux = (["one"] if cal.intercept_total is not None else []) + list(cal.aux)
        return common | dict(calib_kind="calibration", calib_aux=aux)
    if isinstance(cal, Rake):
        return common | dict(calib_kind="raking", calib_cells=list(cal.cells))
    raise TypeError(cal)


WOR, WR = "TRUE", '"replace"'  # R's deff arguments for our "wor" and "wr" references


class RBatch:
    """Designs and estimates to be computed in one Rscript run."""

    def __init__(self, workdir: Path):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self._lines: list[str] = [_PRELUDE]
        self._designs: dict[str, DesignSpec] = {}
        self._n = 0
        self._results: dict[str, list[str]] | None = None

    # ---- designs ----------------------------------------------------------------------------

    def add_design(self, frame: pl.DataFrame, spec: DesignSpec, calibration=None) -> str:
        """Register a design on `frame` (complete data only); returns its name."""
        name = f"D{len(self._designs) + 1}"
        self._designs[name] = spec
        csv = self.workdir / f"{name}.csv"
        # Float columns in repr form (shortest round-trip), so R reads the same doubles.
        frame.write_csv(csv, null_value="NA", float_precision=None)
        classes = ", ".join(f"{r_str(c)} = {r_str(_col_class(t))}" for c, t in frame.schema.items())
        d = f"d_{name}"
        lines = [f"{d} <- read.csv({r_str(csv.name)}, colClasses = c({classes}), na.strings = \"NA\")"]
        ids = [spec.psu] if spec.psu else ["1"]
        fpcs = []
        if spec.fpc:
            lines.append(f"{d}$r_f1 <- 1 - {d}[[{r_str(spec.fpc)}]]")
            fpcs.append("r_f1")
        if spec.ssu:
            if not (spec.psu and spec.fpc and spec.fpc_ssu):
                raise ValueError("two-stage comparisons need psu, fpc and fpc_ssu (R needs both fractions)")
            ids.append(spec.ssu)
            lines.append(f"{d}$r_f2 <- 1 - {d}[[{r_str(spec.fpc_ssu)}]]")
            fpcs.append("r_f2")
        args = [f"ids = ~{' + '.join(ids)}", f"weights = ~{spec.weight}", f"data = {d}"]
        if spec.strata:
            args += [f"strata = ~{spec.strata}", "nest = TRUE"]
        if fpcs:
            args.append(f"fpc = ~{' + '.join(fpcs)}")
        lines.append(f"{name} <- svydesign({', '.join(args)})")
        lines += self._calibration_lines(name, calibration)
        self._lines.append(f'.try("{name}", {{\n' + "\n".join(lines) + f'\n.num("{name}.weights", weights({name}))\n}})')
        return name

    def add_rep_design(self, frame: pl.DataFrame, weight: str, rep_cols: list[str], rep_coefs: list[float],
                       full_sample_center: bool) -> str:
        """Register a replicate-weight design: the replicate columns are the final weights of
        each replicate (combined.weights = TRUE), each squared deviation scaled by its
        coefficient (scale = 1, rscales = rep_coefs), centred on the full-sample estimate when
        `full_sample_center` (mse = TRUE) or on the replicate mean. Complete data only; for a
        domain, zero its full-sample and replicate weights outside it before registering."""
        name = f"D{len(self._designs) + 1}"
        self._designs[name] = DesignSpec(weight=weight)
        csv = self.workdir / f"{name}.csv"
        frame.write_csv(csv, null_value="NA", float_precision=None)
        classes = ", ".join(f"{r_str(c)} = {r_str(_col_class(t))}" for c, t in frame.schema.items())
        d = f"d_{name}"
        reps = "c(" + ", ".join(r_str(c) for c in rep_cols) + ")"
        lines = [
            f"{d} <- read.csv({r_str(csv.name)}, colClasses = c({classes}), na.strings = \"NA\")",
            f"{name} <- svrepdesign(data = {d}, weights = ~{weight}, repweights = as.matrix({d}[, {reps}, drop = FALSE]), "
            f"type = \"other\", scale = 1, rscales = {_r_num_vec(rep_coefs)}, combined.weights = TRUE, "
            f"mse = {'TRUE' if full_sample_center else 'FALSE'})",
        ]
        self._lines.append(f'.try("{name}", {{\n' + "\n".join(lines) + f'\n.num("{name}.weights", weights({name}, "sampling"))\n}})')
        return name

    @staticmethod
    def _calibration_lines(name: str, cal) -> list[str]:
        if cal is None:
            return []
        if isinstance(cal, PostStratify):
            codes = sorted(cal.population)
            pop = (f"data.frame({cal.cell} = {_r_int_vec(codes)}, "
                   f"Freq = {_r_num_vec(cal.population[c] for c in codes)})")
            return [f"{name} <- postStratify({name}, ~{cal.cell}, {pop})"]
        if isinstance(cal, LinearCalibration):
            terms = " + ".join(cal.aux)
            pop = [f"{a} = {_r_num(cal.totals[a])}" for a in cal.aux]
            if cal.intercept_total is not None:
                pop.insert(0, f"`(Intercept)` = {_r_num(cal.intercept_total)}")
                formula = f"~{terms}"
            else:
                formula = f"~{terms} - 1"
            return [f'{name} <- calibrate({name}, {formula}, population = c({", ".join(pop)}), calfun = "linear")']
        if isinstance(cal, Rake):
            margins = ", ".join(f"~{c}" for c in cal.cells)
            pops = []
            for c, p in zip(cal.cells, cal.populations):
                codes = sorted(p)
                pops.append(f"data.frame({c} = {_r_int_vec(codes)}, Freq = {_r_num_vec(p[k] for k in codes)})")
            ctrl = f"list(maxit = {cal.maxit}, epsilon = {_r_num(cal.epsilon)}, verbose = FALSE)"
            return [f"{name} <- rake({name}, list({margins}), list({', '.join(pops)}), control = {ctrl})"]
        raise TypeError(f"unknown calibration {cal!r}")

    # ---- estimates --------------------------------------------------------------------------

    def key(self) -> str:
        self._n += 1
        return f"k{self._n}"

    def options(self, design: str) -> str:
        spec = self._designs[design]
        return (f'options(survey.lonely.psu = {r_str(spec.lonely)}, '
                f'survey.ultimate.cluster = FALSE, survey.adjust.domain.lonely = FALSE)')

    def estimate(self, kind: str, design: str, y: str, x: str | None = None, by: str | None = None) -> str:
        """Queue svymean / svytotal / svyratio (kind "mean", "total", "ratio"); returns its key."""
        key = self.key()
        fun = {"mean": "svymean", "total": "svytotal", "ratio": "svyratio"}[kind]
        if (kind == "ratio") != (x is not None):
            raise ValueError("a ratio needs x, the other estimators take none")
        body = [self.options(design)]
        if by is None:
            call = (f"svyratio(~{y}, ~{x}, {design}, deff = {{deff}})" if kind == "ratio"
                    else f"{fun}(~{y}, {design}, deff = {{deff}})")
            body += [
                f"r <- {call.format(deff=WOR)}",
                f'.num("{key}.est", coef(r)); .num("{key}.var", vcov(r)); .num("{key}.deff_wor", deff(r))',
                f"r <- {call.format(deff=WR)}",
                f'.num("{key}.deff_wr", deff(r))',
                f'.num("{key}.df", degf({design}))',
            ]
        else:
            extra = f", denominator = ~{x}" if kind == "ratio" else ""
            call = f"svyby(~{y}, ~{by}, {design}, {fun}{extra}, deff = {{deff}})"
            cov_call = f"svyby(~{y}, ~{by}, {design}, {fun}{extra}, covmat = TRUE)"
            body += [
                f"b <- {call.format(deff=WOR)}",
                f"labs <- as.character(b[[{r_str(by)}]])",
                f'.str("{key}.labels", labs)',
                f'.num("{key}.est", coef(b)); .num("{key}.var", SE(b)^2); .num("{key}.deff_wor", .deffcol(b))',
                # R 4.1-1's svyby(covmat = TRUE) fails on calibrated designs; the covariance is
                # then taken from the same domain estimates written as totals or ratios of
                # domain-indicator columns, the route svyby itself takes.
                f"V <- tryCatch(as.matrix(vcov({cov_call})), error = function(e) "
                f".domain_cov({design}, {r_str(kind)}, {r_str(y)}, {r_str(x or '')}, {r_str(by)}, labs))",
                f'.num("{key}.cov", as.vector(V))',
                f"b <- {call.format(deff=WR)}",
                f'.num("{key}.deff_wr", .deffcol(b))',
                f'.num("{key}.df", .domain_df({design}, {r_str(by)}, labs))',
            ]
        self.add_block(key, body)
        return key

    def add_block(self, key: str, body: list[str]) -> None:
        """Queue R lines under `key`: an error in them is written as `key.error`, not raised."""
        self._lines.append(f'.try("{key}", {{\n' + "\n".join(body) + "\n})")

    # ---- running ----------------------------------------------------------------------------

    def script(self) -> str:
        return "\n".join(self._lines) + "\nclose(.out)\n"

    def run(self, timeout: float = 300) -> "RBatch":
        if not r_survey_available():
            raise RuntimeError("Rscript with the survey package is missing (scripts/setup.sh installs it)")
        path = self.workdir / "check.R"
        path.write_text(self.script())
        proc = subprocess.run([RSCRIPT, "--vanilla", path.name], cwd=self.workdir,
                              capture_output=True, text=True, timeout=timeout)
        if proc.returncode != 0:
            raise RuntimeError(f"Rscript failed ({proc.returncode}):\n{proc.stderr[-4000:]}")
        self._results = {}
        for line in (self.workdir / "out.tsv").read_text().splitlines():
            key, *values = line.split("\t")
            self._results[key] = values
        return self

    def _values(self, key: str) -> list[str]:
        if self._results is None:
            raise RuntimeError("RBatch.run() has not been called")
        stem = key.split(".")[0]
        if f"{stem}.error" in self._results:
            raise RuntimeError(f"R failed on {stem}: {' '.join(self._results[stem + '.error'])}")
        return self._results[key]

    def numbers(self, key: str) -> list[float]:
        return [math.nan if v == "NA" else float(v) for v in self._values(key)]

    def weights(self, design: str) -> list[float]:
        """The design's (calibrated) weights as R holds them, in row order."""
        return self.numbers(f"{design}.weights")

    def with_weights(self, frame: pl.DataFrame, design: str, name: str = "w_cal") -> pl.DataFrame:
        """`frame` with the design's weights as R holds them in a Float64 column `name`."""
        return frame.with_columns(pl.Series(name, self.weights(design), dtype=pl.Float64))

    def result(self, key: str) -> REstimate:
        have = self._results or {}
        return REstimate(
            labels=self._values(f"{key}.labels") if f"{key}.labels" in have else None,
            est=self.numbers(f"{key}.est"),
            var=self.numbers(f"{key}.var"),
            cov=self.numbers(f"{key}.cov") if f"{key}.cov" in have else None,
            deff_wor=self.numbers(f"{key}.deff_wor"),
            deff_wr=self.numbers(f"{key}.deff_wr"),
            df=self.numbers(f"{key}.df"),
        )


def rel_close(a: float, b: float, rtol: float = 1e-10, atol: float = 0.0) -> bool:
    """|a - b| <= rtol * max(|a|, |b|) + atol; NaN only equals NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= rtol * max(abs(a), abs(b)) + atol


def rel_diff(a: float, b: float) -> float:
    if a == b or (math.isnan(a) and math.isnan(b)):
        return 0.0
    scale = max(abs(a), abs(b))
    return abs(a - b) / scale if scale > 0 else math.inf
