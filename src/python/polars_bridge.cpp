// Polars DataFrame <-> frame of the column engine, one series export record per column.
//
// Import: the frame knows every column's name (`columns`) and imports a column when the binding
// loads it (the first at once, the others that the call names), through `get_column(name)._s.
// _export(address)`: Polars fills a record in our buffer; `import_series` moves the chunk arrays
// out (their release becomes ours, run when the frame is destroyed, with the lock held) and
// releases the record. Export: we fill a heap record per column and hand its address to
// `Series._import`, which copies it, takes the arrays and releases its copy of the record,
// also when the import fails; our heap block is then only memory.

#include <memory>

#include "python/binding.hpp"

namespace qel::py {
namespace {

struct PolarsClasses {
  PyObject* data_frame = nullptr;
  PyObject* series = nullptr;
};

// The polars module's DataFrame and Series classes, looked up on first use and kept for the
// life of the process. nullptr with an exception set when polars cannot be imported.
const PolarsClasses* polars() {
  static PolarsClasses cached;
  if (cached.data_frame != nullptr) return &cached;
  Ref mod = Ref::steal(PyImport_ImportModule("polars"));
  if (!mod) return nullptr;
  Ref df = Ref::steal(PyObject_GetAttrString(mod.get(), "DataFrame"));
  if (!df) return nullptr;
  Ref series = Ref::steal(PyObject_GetAttrString(mod.get(), "Series"));
  if (!series) return nullptr;
  // The import may have let another thread run this lookup meanwhile: keep the first result.
  if (cached.data_frame == nullptr) {
    cached.series = series.release();
    cached.data_frame = df.release();
  }
  return &cached;
}

// A failure of the source with a Python exception set: the exception is the one to report.
frame::Error python_failure() { return frame::Error::internal("the Polars export raised"); }

// The columns of one DataFrame, imported on request with the interpreter lock held (the binding
// loads every column a call names before the computation starts). A column is asked for by
// name: should Python code run while the call's arguments are converted change the frame, a
// name still gives that name's column (or the frame's own error).
class PolarsColumns final : public frame::ColumnSource {
 public:
  explicit PolarsColumns(Ref frame) : frame_(std::move(frame)) {}

  frame::Result<frame::Column> import(std::size_t, std::string_view name) override {
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return frame::fail(python_failure());
    Ref series = Ref::steal(PyObject_CallMethod(frame_.get(), "get_column", "O", key.get()));
    if (!series) return frame::fail(python_failure());
    Ref native = Ref::steal(PyObject_GetAttrString(series.get(), "_s"));
    if (!native) return frame::fail(python_failure());
    SeriesExport record{};  // 40 bytes, pointer-aligned, written by Polars
    Ref address = Ref::steal(PyLong_FromVoidPtr(&record));
    if (!address) return frame::fail(python_failure());
    Ref done = Ref::steal(PyObject_CallMethod(native.get(), "_export", "O", address.get()));
    if (!done) {
      // A record written before the failure still owns its arrays: consume it.
      if (record.release != nullptr) {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        (void)frame::import_series(record);
        PyErr_Restore(t, v, tb);
      }
      return frame::fail(python_failure());
    }
    return frame::import_series(record);
  }

 private:
  Ref frame_;
};

// The error of a failed import: a pending Python exception, or the column engine's error as
// RuntimeError; with the note naming the parameter.
bool import_failed(const frame::Error& e, const char* name) {
  if (!PyErr_Occurred()) raise_runtime(e);
  return noted(name);
}

}  // namespace

bool to_frame(PyObject* o, const char* name, frame::Frame& out) {
  const PolarsClasses* pl = polars();
  if (pl == nullptr) return noted(name);
  const int is_df = o == nullptr ? 0 : PyObject_IsInstance(o, pl->data_frame);
  if (is_df != 1) {
    if (is_df == 0) refuse_type(o, "DataFrame");
    return noted(name);
  }
  Ref column_names = Ref::steal(PyObject_GetAttrString(o, "columns"));
  if (!column_names) return noted(name);
  std::vector<std::string> names;
  if (!to_text_list(column_names.get(), name, names)) return false;
  auto f = frame::Frame::make_lazy(std::move(names), std::make_unique<PolarsColumns>(Ref::borrow(o)));
  if (!f) return import_failed(f.error(), name);
  out = std::move(*f);
  return true;
}

bool load_columns(frame::Frame& f, const std::vector<std::string>& names, const char* frame_param) {
  for (const std::string& n : names)
    if (frame::Status s = f.load(n); !s) return import_failed(s.error(), frame_param);
  return true;
}

PyObject* frame_to_polars(frame::Frame&& f) {
  const PolarsClasses* pl = polars();
  if (pl == nullptr) return nullptr;
  Ref series_list = Ref::steal(PyList_New(0));
  if (!series_list) return nullptr;
  for (frame::Column& col : std::move(f).take_columns()) {
    auto record = std::make_unique<SeriesExport>();
    // The address first: once the column is exported only Polars may release it.
    Ref address = Ref::steal(PyLong_FromVoidPtr(record.get()));
    if (!address) return nullptr;
    frame::export_series(std::move(col), *record);
    Ref series = Ref::steal(PyObject_CallMethod(pl->series, "_import", "O", address.get()));
    record.reset();
    if (!series) return nullptr;
    if (PyList_Append(series_list.get(), series.get()) < 0) return nullptr;
  }
  return PyObject_CallFunctionObjArgs(pl->data_frame, series_list.get(), nullptr);
}

}  // namespace qel::py
