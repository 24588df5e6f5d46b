"""The module object: its definition, registration order, text signatures and exec step."""

from __future__ import annotations

import ctypes
import types

import pytest

from qel_rs import _internal

# The fixed registration order of every function the module can hold.
ORDER = [
    "taylor_mean", "taylor_mean_multi", "taylor_total", "taylor_total_multi", "taylor_ratio",
    "taylor_ratio_multi", "taylor_assoc", "taylor_prop", "taylor_prop_multi", "taylor_median",
    "taylor_median_multi", "taylor_quantile", "taylor_quantile_multi", "weighted_quantile_at",
    "replicate_mean", "replicate_total", "replicate_ratio", "replicate_assoc", "replicate_prop",
    "replicate_median", "replicate_quantile", "fit_glm_rs", "design_vcov_rs", "ttest_rs",
    "ranktest_rs", "tabulate_rs", "rake", "adjust_nr", "normalize", "poststratify", "calibrate",
    "calibrate_by_domain", "calibrate_parallel", "trim_weights", "trim_weights_matrix",
    "brr_hadamard_size", "create_brr_wgts", "create_jk_wgts", "create_bootstrap_wgts",
    "create_poisson_bootstrap_wgts", "create_sdr_wgts", "select_srs_rs", "select_pps_rs",
]

# The text signature and the docstring (None: registered without one) of every function, as
# registered; a function joins the module with its row here.
DESIGN = "weight_col, strata_col=None, psu_col=None, ssu_col=None, fpc_col=None, fpc_ssu_col=None, "
DEFF = "deff_ref=None, deff_pop_total=None"
CALIB = ("calib_kind=None, calib_cells=None, calib_aux=None, calib_prev_wgt=None, calib_pins_total=None, "
         "calib_new_wgt=None")
LINEAR = DESIGN + "by_col=None, singleton_method=None, " + DEFF + ", " + CALIB + ")"
MULTI = DESIGN + "singleton_method=None, " + DEFF + ")"
QUANTILE_DESIGN = "strata_col=None, psu_col=None, ssu_col=None, fpc_col=None, fpc_ssu_col=None, "
REPLICATE = 'rep_weight_cols, rep_coefs, center="rep_mean", degrees_of_freedom=None, by_col=None, '
TEXTS: dict[str, tuple[str, str | None]] = {
    "taylor_mean": ("(data, value_col, " + LINEAR, None),
    "taylor_mean_multi": ("(data, value_cols, " + MULTI,
                          "Batched whole-sample mean over many variables sharing one design; returns one row per "
                          "variable, in input order."),
    "taylor_total": ("(data, value_col, " + LINEAR, None),
    "taylor_total_multi": ("(data, value_cols, " + MULTI,
                           "Batched whole-sample total over many variables sharing one design build."),
    "taylor_ratio": ("(data, numerator_col, denominator_col, " + LINEAR, None),
    "taylor_ratio_multi": ("(data, numerator_cols, denominator_cols, " + MULTI,
                           "Batched whole-sample ratio over paired numerator and denominator columns sharing one "
                           "design build; the two lists must have the same length."),
    "taylor_assoc": ("(data, y_cols, x_cols, kind, " + DESIGN + "by_col=None, singleton_method=None, " + DEFF + ")",
                     "Covariance or correlation of one or more column pairs sharing one design. Pairs are always "
                     "given as two lists, so this one function covers the batched and the grouped cases; with "
                     "by_col the result has one row per (group, pair). y and x are named positionally and carry no "
                     "direction, since both statistics are symmetric."),
    "taylor_prop": ("(data, value_col, " + LINEAR, None),
    "taylor_prop_multi": ("(data, value_cols, " + MULTI,
                          "Batched whole-sample proportions over several category columns sharing one design build; "
                          "one row per (variable, level), grouped by variable in input order."),
    "taylor_median": ("(data, value_col, weight_col, " + QUANTILE_DESIGN +
                      "by_col=None, singleton_method=None, quantile_method=None, " + CALIB + ")", None),
    "taylor_median_multi": ("(data, value_cols, weight_col, " + QUANTILE_DESIGN +
                            "singleton_method=None, quantile_method=None, " + CALIB + ")",
                            "Batched whole-sample median; returns one row per variable, in input order."),
    "taylor_quantile": ("(data, value_col, weight_col, probs, " + QUANTILE_DESIGN +
                        "by_col=None, singleton_method=None, quantile_method=None, " + CALIB + ")",
                        "Woodruff quantiles for one variable: one row per probability (and per domain when `by_col` "
                        "is set), with the probability in a `prob` column."),
    "taylor_quantile_multi": ("(data, value_cols, weight_col, probs, " + QUANTILE_DESIGN +
                              "singleton_method=None, quantile_method=None, " + CALIB + ")",
                              "Batched whole-sample quantiles over many variables, run in parallel; rows are ordered "
                              "variable-major and then by probability, following the input order of both."),
    "weighted_quantile_at": ("(values_sorted, cdf, probs, quantile_method=None)",
                             "Evaluate the weighted quantile rule at arbitrary probabilities, given a pre-sorted "
                             "variable and its normalised weighted CDF.\n\nExposed so that the Python side can invert "
                             "the CDF for Woodruff confidence limits with the same interpolation rule as the point "
                             "estimate, keeping the rule in one place so that the two cannot drift apart."),
    "replicate_mean": ("(data, value_col, weight_col, " + REPLICATE + "domain_mask_col=None)", None),
    "replicate_total": ("(data, value_col, weight_col, " + REPLICATE + "domain_mask_col=None)", None),
    "replicate_ratio": ("(data, numerator_col, denominator_col, weight_col, " + REPLICATE + "domain_mask_col=None)",
                        None),
    "replicate_assoc": ("(data, y_cols, x_cols, kind, weight_col, " + REPLICATE + "domain_mask_col=None)",
                        "Covariance or correlation of column pairs with replicate-weight variances. Every replicate "
                        "re-centres on its own weighted means, while the count in the covariance's n/(n - 1) factor "
                        "stays at its full-sample value. The weight-independent products of each pair are formed "
                        "once, so each replicate costs six dot products."),
    "replicate_prop": ("(data, value_col, weight_col, " + REPLICATE + "domain_mask_col=None)", None),
    "replicate_median": ("(data, value_col, weight_col, " + REPLICATE + "quantile_method=None)", None),
    "replicate_quantile": ("(data, value_col, weight_col, rep_weight_cols, rep_coefs, probs, "
                           'center="rep_mean", degrees_of_freedom=None, by_col=None, quantile_method=None)',
                           "Replicate-weight quantiles for one variable: one row per probability (and per group "
                           "when `by_col` is set), with the probability in a `prob` column."),
    "fit_glm_rs": ("(y_name, x_names, weight_name, stratum_name=None, psu_name=None, fpc_name=None, "
                   "offset_name=None, by_col=None, where_col=None, family=..., link=..., theta=None, tol=1e-8, "
                   "max_iter=100, data=None, calib_kind=None, calib_cells=None, calib_aux=None, "
                   "calib_prev_wgt=None, calib_pins_total=None, calib_new_wgt=None)", None),
    "design_vcov_rs": ("(data, value_cols, strata_col=None, psu_col=None, fpc_col=None)",
                       "Design-based variance-covariance matrix of the totals of several\n"
                       "already-weighted columns.\n"
                       "\n"
                       "Returns the full symmetric `p x p` matrix, row-major. The columns are\n"
                       "influence functions, so the weights are already folded into them; this\n"
                       "computes only the design part (PSU totals centred within stratum, the\n"
                       "with-replacement factor, the stratum FPC).\n"
                       "\n"
                       "The GLM sandwich computes its meat with this same code. It is exposed so\n"
                       "that estimators built outside the module can get design-based covariances\n"
                       "from their own influence functions."),
    "ttest_rs": ("(data, y_col, weight_col, group_col=None, " + QUANTILE_DESIGN + "singleton_method=None, "
                 "null_value=0.0, domain_col=None, domain_val=None, by_col=None, " + CALIB + ")", None),
    "ranktest_rs": ("(data, y_col, group_col, weight_col, " + QUANTILE_DESIGN + "score_method=None, "
                    "singleton_method=None, domain_col=None, domain_val=None, by_col=None)", None),
    "tabulate_rs": ("(data, rowvar_col, weight_col, colvar_col=None, " + QUANTILE_DESIGN + "singleton_method=None, "
                    "compute_totals=False, " + CALIB + ", domain_col=None)", None),
    "rake": ("(wgt, margin_indices, margin_targets, ll_bound=None, up_bound=None, tol=1e-6, max_iter=100)", None),
    "adjust_nr": ("(wgts, adj_class, resp_status, unknown_to_inelig=True)", None),
    "normalize": ("(wgt, by_arr=None, control=None)", None),
    "poststratify": ("(wgt, by_arr, control)", None),
    "calibrate": ("(wgt, x_matrix, totals, scale=None, additive=False)", None),
    "calibrate_by_domain": ("(wgt, x_matrix, domain, controls_dict, scale=None, additive=False)", None),
    "calibrate_parallel": ("(wgt, x_matrix, totals, scale=None)", None),
    "trim_weights": ("(weights, upper=None, lower=None, redistribute=True, max_iter=10, tol=1e-6)", None),
    "trim_weights_matrix": ("(weights, upper=None, lower=None, redistribute=True, max_iter=10, tol=1e-6)", None),
    "brr_hadamard_size": ("(n_strata)",
                          "The Hadamard matrix order that create_brr_wgts uses for a sample with `n_strata` distinct "
                          "strata, which is also the largest number of distinct replicates it can build. The Python "
                          "layer checks a requested `n_reps` against it, and raises its own error, before it builds "
                          "the weights."),
    "create_brr_wgts": ("(wgt, stratum, psu, n_reps=None, fay_coef=0.0, seed=None)", None),
    "create_jk_wgts": ("(wgt, psu, stratum=None, paired=False, seed=None)", None),
    "create_bootstrap_wgts": ("(wgt, psu, n_reps, stratum=None, seed=None)", None),
    "create_poisson_bootstrap_wgts": ("(wgt, n_reps, seed=None)", None),
    "create_sdr_wgts": ("(wgt, n_reps, stratum=None, order=None)", None),
    "select_srs_rs": ("(frame, n_scalar=None, n_map=None, stratum=None, wr=False, seed=None)", "\n".join([
        "Simple Random Sampling.", "", "Parameters", "----------",
        "frame    : row index values (qel_row_index column as i64 array)",
        "n_scalar : sample size when unstratified or scalar broadcast",
        "n_map    : per-stratum {stratum_label: n} \u2014 mutually exclusive with n_scalar",
        "stratum  : stratum label per row (None for unstratified)",
        "wr       : sampling with replacement", "seed     : RNG seed (None \u2192 0)", "",
        "Returns", "-------", "(selected_indices, hits, probs) as Python lists"])),
    "select_pps_rs": ('(frame, mos, n_scalar=None, n_map=None, stratum=None, method="sys", '
                      "certainty_threshold=1.0, seed=None)", "\n".join([
                          "Probability Proportional to Size sampling.", "", "Parameters", "----------",
                          "frame               : row index values (i64)",
                          "mos                 : measure of size per row (f64)",
                          "n_scalar            : sample size (scalar or broadcast)",
                          "n_map               : per-stratum {stratum_label: n}",
                          "stratum             : stratum label per row (None for unstratified)",
                          'method              : "sys" | "wr" | "brewer" | "murphy" | "rs"',
                          "certainty_threshold : units with pi >= threshold selected with certainty",
                          "seed                : RNG seed", "", "Returns", "-------",
                          "(selected_indices, hits, probs, certainty_flags)"])),
}

METH_FASTCALL, METH_KEYWORDS, METH_STATIC = 0x80, 0x02, 0x20
PY_MOD_EXEC = 2


def test_all_lists_registered_functions_in_order():
    names = _internal.__all__
    assert type(names) is list
    assert set(TEXTS) == set(names)
    assert len(set(names)) == len(names)
    assert names == [n for n in ORDER if n in names]
    assert names[0] == "taylor_mean"


def test_module_holds_nothing_but_its_functions():
    own = {k for k in vars(_internal) if not (k.startswith("__") and k.endswith("__"))}
    assert own == set(_internal.__all__)
    for name in _internal.__all__:
        fn = getattr(_internal, name)
        assert isinstance(fn, types.BuiltinFunctionType)
        assert fn.__name__ == name
        assert fn.__module__ == "qel_rs._internal"
        assert fn.__self__ is None


def test_module_doc_is_empty_string():
    assert _internal.__doc__ == ""


@pytest.mark.parametrize("name", list(TEXTS))
def test_text_signature_and_doc(name):
    fn = getattr(_internal, name)
    assert (fn.__text_signature__, fn.__doc__) == TEXTS[name]


# ---- the definition records, read through the C API -------------------------------------------

class PyModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class PyMethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]


class PyModuleDef(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p), ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(PyModuleDefSlot)),
        ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p), ("m_free", ctypes.c_void_p),
    ]


class PyCFunctionObject(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_ml", ctypes.POINTER(PyMethodDef))]


def module_def() -> PyModuleDef:
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.argtypes = [ctypes.py_object]
    get_def.restype = ctypes.POINTER(PyModuleDef)
    return get_def(_internal).contents


def slots(d: PyModuleDef) -> list[tuple[int, int | None]]:
    out = []
    i = 0
    while True:
        s = d.m_slots[i]
        out.append((s.slot, s.value))
        if s.slot == 0:
            return out
        i += 1


def exec_address() -> int:
    (slot, address), _ = slots(module_def())
    assert slot == PY_MOD_EXEC
    return address


def exec_step():
    # PYFUNCTYPE: called with the lock held; a -1 with an exception set raises it.
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(exec_address())


def test_module_definition_record():
    d = module_def()
    assert d.m_name == b"_internal"
    assert d.m_doc == b""
    assert d.m_size == 0
    assert not d.m_methods
    assert not (d.m_traverse or d.m_clear or d.m_free)
    s = slots(d)
    assert len(s) == 2 and s[0][0] == PY_MOD_EXEC and s[0][1] and s[1] == (0, None)


@pytest.mark.parametrize("name", list(TEXTS))
def test_method_record(name):
    fn = getattr(_internal, name)
    ml = PyCFunctionObject.from_address(id(fn)).m_ml.contents
    assert ml.ml_name.decode() == name
    assert ml.ml_flags == METH_FASTCALL | METH_KEYWORDS | METH_STATIC == 0xA2
    signature, doc = TEXTS[name]
    assert ml.ml_doc.decode() == f"{name}{signature}\n--\n\n{doc or ''}"


# ---- the exec step ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj,type_name",
    [(42, "int"), (types.SimpleNamespace(), "SimpleNamespace"), ("m", "str")],
    ids=["int", "namespace", "str"],
)
def test_exec_step_refuses_non_module(obj, type_name):
    before = dict(vars(obj)) if hasattr(obj, "__dict__") else None
    with pytest.raises(TypeError) as info:
        exec_step()(obj)
    assert str(info.value) == f"'{type_name}' object is not an instance of 'module'"
    if before is not None:
        assert vars(obj) == before


def test_exec_step_without_module_reports_system_error():
    fn = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(exec_address())
    with pytest.raises(SystemError, match="^attempted to fetch exception but none was set$"):
        fn(None)


class ModuleSubtype(types.ModuleType):
    pass


@pytest.mark.parametrize("make", [types.ModuleType, ModuleSubtype], ids=["module", "subtype"])
def test_exec_step_registers_on_a_fresh_module(make):
    fresh = make("fresh")
    assert exec_step()(fresh) == 0
    assert fresh.__all__ == _internal.__all__
    for name in fresh.__all__:
        fn = getattr(fresh, name)
        assert fn.__module__ == "fresh"
        assert fn.__text_signature__ == getattr(_internal, name).__text_signature__


def test_exec_step_appends_to_existing_all():
    fresh = types.ModuleType("fresh")
    fresh.__all__ = ["before"]
    exec_step()(fresh)
    assert fresh.__all__ == ["before", *_internal.__all__]


def test_exec_step_refuses_all_that_is_not_a_list():
    fresh = types.ModuleType("fresh")
    fresh.__all__ = ("before",)
    with pytest.raises(TypeError, match="^'tuple' object is not an instance of 'list'$"):
        exec_step()(fresh)
    # Registration stopped at the first function, before setting it.
    assert not hasattr(fresh, "taylor_mean")
