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

COMMON = (
    "weight_col, strata_col=None, psu_col=None, ssu_col=None, fpc_col=None, fpc_ssu_col=None, "
    "by_col=None, singleton_method=None, deff_ref=None, deff_pop_total=None, calib_kind=None, "
    "calib_cells=None, calib_aux=None, calib_prev_wgt=None, calib_pins_total=None, "
    "calib_new_wgt=None)"
)
SIGNATURES = {
    "taylor_mean": "(data, value_col, " + COMMON,
    "taylor_total": "(data, value_col, " + COMMON,
    "taylor_ratio": "(data, numerator_col, denominator_col, " + COMMON,
    "rake": "(wgt, margin_indices, margin_targets, ll_bound=None, up_bound=None, tol=1e-6, max_iter=100)",
    "adjust_nr": "(wgts, adj_class, resp_status, unknown_to_inelig=True)",
    "normalize": "(wgt, by_arr=None, control=None)",
    "poststratify": "(wgt, by_arr, control)",
    "calibrate": "(wgt, x_matrix, totals, scale=None, additive=False)",
    "calibrate_by_domain": "(wgt, x_matrix, domain, controls_dict, scale=None, additive=False)",
    "calibrate_parallel": "(wgt, x_matrix, totals, scale=None)",
    "trim_weights": "(weights, upper=None, lower=None, redistribute=True, max_iter=10, tol=1e-6)",
    "trim_weights_matrix": "(weights, upper=None, lower=None, redistribute=True, max_iter=10, tol=1e-6)",
}
DOCS: dict[str, str | None] = {name: None for name in SIGNATURES}

METH_FASTCALL, METH_KEYWORDS, METH_STATIC = 0x80, 0x02, 0x20
PY_MOD_EXEC = 2


def test_all_lists_registered_functions_in_order():
    names = _internal.__all__
    assert type(names) is list
    assert set(SIGNATURES) <= set(names)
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


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signature_and_doc(name):
    fn = getattr(_internal, name)
    assert fn.__text_signature__ == SIGNATURES[name]
    assert fn.__doc__ == DOCS[name]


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


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_method_record(name):
    fn = getattr(_internal, name)
    ml = PyCFunctionObject.from_address(id(fn)).m_ml.contents
    assert ml.ml_name.decode() == name
    assert ml.ml_flags == METH_FASTCALL | METH_KEYWORDS | METH_STATIC == 0xA2
    assert ml.ml_doc.decode() == f"{name}{SIGNATURES[name]}\n--\n\n"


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
