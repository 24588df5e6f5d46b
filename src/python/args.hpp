// Conversion of a function's matched arguments in the order of its parameter list, and the argument
// groups that design-based functions share (the design and the calibration), bound by
// parameter name so that every entry converts them one way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "estimation/design_args.hpp"
#include "python/signature.hpp"

namespace qel::py {

// Parameters that many signatures share, in the order they take there.
inline constexpr Param kData = required("data");
inline constexpr Param kWeightCol = required_column("weight_col");
inline constexpr auto kDesignCols = params(optional_column("strata_col"), optional_column("psu_col"),
                                           optional_column("ssu_col"), optional_column("fpc_col"),
                                           optional_column("fpc_ssu_col"));
inline constexpr Param kByCol = optional_column("by_col");
inline constexpr Param kSingletonMethod = optional("singleton_method");
inline constexpr auto kCalibParams =
    params(optional("calib_kind"), optional_column("calib_cells"), optional_column("calib_aux"),
           optional_column("calib_prev_wgt"), optional("calib_pins_total"), optional_column("calib_new_wgt"));

// The converter of a parameter whose default is not None: an absent argument leaves `out` at
// the value the caller preset (the default the signature shows); a given one, None included,
// goes through `conv`.
template <class Conv>
constexpr auto or_preset(Conv conv) {
  return [conv](PyObject* o, const char* name, auto& out) { return o == nullptr || conv(o, name, out); };
}

class ArgConverter {
 public:
  ArgConverter(const FunctionSpec& spec, const std::vector<PyObject*>& args) : spec_(spec), args_(args) {}

  // `conv(object, name, out)` converts the parameter `name` into `out`. The frame of a call is
  // bound as a `frame::Frame`; the texts of a parameter that names columns are kept, to load
  // those columns into the frame once every argument is converted.
  template <class T, class Conv>
  ArgConverter& bind(const char* name, Conv conv, T& out) {
    const bool columns = spec_param(name).names_columns;
    if constexpr (std::is_same_v<T, frame::Frame>) {
      frame_ = &out;
      frame_param_ = name;
    }
    if constexpr (kNamesColumns<T>) {
      if (columns) {
        slots_.push_back({name, [this, conv, &out](PyObject* o, const char* n) {
                            if (!conv(o, n, out)) return false;
                            keep_names(out);
                            return true;
                          }});
        return *this;
      }
    } else {
      if (columns) not_column_texts(name);
    }
    slots_.push_back({name, [conv, &out](PyObject* o, const char* n) { return conv(o, n, out); }});
    return *this;
  }
  // `weight_col`, `strata_col`, `psu_col`, `ssu_col`, `fpc_col`, `fpc_ssu_col`, `singleton_method`.
  ArgConverter& bind_design(estimation::DesignArgs& d);
  // `calib_kind`, `calib_cells`, `calib_aux`, `calib_prev_wgt`, `calib_pins_total`, `calib_new_wgt`.
  ArgConverter& bind_calib(estimation::CalibArgs& c);

  // Converts every parameter in the order of the `FunctionSpec`, then imports into the frame every column the
  // converted arguments name; the first failure stops (its exception set). Every parameter of
  // the `FunctionSpec` must have been bound.
  bool run();

 private:
  template <class T>
  static constexpr bool kNamesColumns =
      std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
      std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::optional<std::vector<std::string>>>;

  void keep_names(const std::string& name) { names_.push_back(name); }
  void keep_names(const std::vector<std::string>& names) { names_.insert(names_.end(), names.begin(), names.end()); }
  template <class T>
  void keep_names(const std::optional<T>& v) {
    if (v) keep_names(*v);
  }

  const Param& spec_param(const char* name) const;
  [[noreturn]] void not_column_texts(const char* name) const;

  struct Slot {
    const char* name;
    std::function<bool(PyObject*, const char*)> convert;
  };
  const FunctionSpec& spec_;
  const std::vector<PyObject*>& args_;
  std::vector<Slot> slots_;
  frame::Frame* frame_ = nullptr;
  const char* frame_param_ = nullptr;
  std::vector<std::string> names_;  // the columns to load, in the order of the parameters
};

}  // namespace qel::py
