// Polars DataFrame <-> frame of the column engine, one series export record per column.
//
// Import: Polars fills a record in our buffer; `import_series` moves the chunk arrays out
// (their release becomes ours, run when the frame is destroyed, with the lock held) and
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

bool noted_runtime(const frame::Error& e, const char* name) {
  raise_runtime(e);
  add_note_processing(name);
  return false;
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

  Ref series_list = Ref::steal(PyObject_CallMethod(o, "get_columns", nullptr));
  if (!series_list) return noted(name);
  Ref iter = Ref::steal(PyObject_GetIter(series_list.get()));
  if (!iter) return noted(name);
  std::vector<frame::Column> columns;
  while (Ref series = Ref::steal(PyIter_Next(iter.get()))) {
    Ref native = Ref::steal(PyObject_GetAttrString(series.get(), "_s"));
    if (!native) return noted(name);
    SeriesExport record{};  // 40 bytes, pointer-aligned, written by Polars
    Ref address = Ref::steal(PyLong_FromVoidPtr(&record));
    if (!address) return noted(name);
    Ref done = Ref::steal(PyObject_CallMethod(native.get(), "_export", "O", address.get()));
    if (!done) {
      // A record written before the failure still owns its arrays: consume it.
      if (record.release != nullptr) {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        (void)frame::import_series(record);
        PyErr_Restore(t, v, tb);
      }
      add_note_processing(name);
      return false;
    }
    auto col = frame::import_series(record);
    if (!col) return noted_runtime(col.error(), name);
    columns.push_back(std::move(*col));
  }
  if (PyErr_Occurred()) return noted(name);
  auto f = frame::Frame::make(std::move(columns));
  if (!f) return noted_runtime(f.error(), name);
  out = std::move(*f);
  return true;
}

PyObject* frame_to_polars(frame::Frame&& f) {
  const PolarsClasses* pl = polars();
  if (pl == nullptr) return nullptr;
  Ref series_list = Ref::steal(PyList_New(0));
  if (!series_list) return nullptr;
  for (frame::Column& col : f.columns()) {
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
