// Conversion of a function's arguments in signature order, with the argument groups that the
// linearization and replicate functions share bound by parameter name, so that every entry
// converts them one way.
#pragma once

#include <functional>
#include <vector>

#include "estimation/taylor_api/compute.hpp"
#include "python/binding.hpp"

namespace qel::estimation::taylor_api {

class ArgConverter {
 public:
  ArgConverter(const py::Signature& sig, const std::vector<PyObject*>& args) : sig_(sig), args_(args) {}

  // `conv(object, name, out)` converts the parameter `name` into `out`.
  template <class T, class Conv>
  ArgConverter& bind(const char* name, Conv conv, T& out) {
    slots_.push_back({name, [conv, &out](PyObject* o, const char* n) { return conv(o, n, out); }});
    return *this;
  }
  // `weight_col`, `strata_col`, `psu_col`, `ssu_col`, `fpc_col`, `fpc_ssu_col`, `singleton_method`.
  ArgConverter& bind_design(DesignArgs& d);
  // `calib_kind`, `calib_cells`, `calib_aux`, `calib_prev_wgt`, `calib_pins_total`, `calib_new_wgt`.
  ArgConverter& bind_calib(CalibArgs& c);

  // Converts every parameter in signature order; the first failure stops (its exception set).
  // Every parameter of the signature must have been bound.
  bool run() const;

 private:
  struct Slot {
    const char* name;
    std::function<bool(PyObject*, const char*)> convert;
  };
  const py::Signature& sig_;
  const std::vector<PyObject*>& args_;
  std::vector<Slot> slots_;
};

}  // namespace qel::estimation::taylor_api
