// Handing a column to Polars' `Series._import` through an export record.
#include <string>

#include "frame/frame.hpp"
#include "frame/internal.hpp"

namespace qel::frame {

namespace {

// What the record owns: our schema and the array structs with the pointer array over them.
// Polars moves each ArrowArray out and only borrows the schema, so freeing this never releases
// an array.
struct ExportHolder {
  std::string format;
  std::string name;
  ArrowSchema schema{};
  std::vector<ArrowArray> arrays;
  std::vector<ArrowArray*> pointers;
};

void schema_release(ArrowSchema* s) { s->release = nullptr; }

void record_release(SeriesExport* r) {
  delete static_cast<ExportHolder*>(r->private_data);
  r->private_data = nullptr;
  r->release = nullptr;
}

// An exported array keeps its chunk (an array built by this engine) alive; its release drops
// that reference and so never touches Python.
void exported_release(ArrowArray* a) {
  delete static_cast<Chunk*>(a->private_data);
  a->private_data = nullptr;
  a->release = nullptr;
}

ArrowArray exported_array(const Chunk& c) {
  auto* keep = new Chunk(c);
  ArrowArray a = c.array();
  a.null_count = c.null_count();
  a.release = exported_release;
  a.private_data = keep;
  return a;
}

}  // namespace

void export_series(Column&& col, SeriesExport& out) {
  Column c = std::move(col);
  std::optional<std::string> format = detail::export_format(c.dtype());
  std::vector<Chunk> chunks;
  if (!format) {
    // Not a type this engine writes: the rows go out as missing values of the Null type.
    format = "n";
    chunks.push_back(detail::null_chunk(c.length()));
  } else {
    chunks.reserve(c.n_chunks());
    for (const Chunk& ch : c.chunks()) {
      if (detail::is_owned(ch.array())) {
        chunks.push_back(ch);
      } else {
        // An imported array is copied: its own release must run where the caller holds the
        // interpreter lock, which a Polars thread does not.
        chunks.push_back(*detail::merge_chunks(c.dtype(), std::span<const Chunk>(&ch, 1)));
      }
    }
    if (chunks.empty()) chunks.push_back(*detail::merge_chunks(c.dtype(), {}));
  }

  auto h = std::make_unique<ExportHolder>();
  h->format = std::move(*format);
  h->name = c.name();
  h->schema.format = h->format.c_str();
  h->schema.name = h->name.c_str();
  h->schema.metadata = nullptr;
  h->schema.flags = ARROW_FLAG_NULLABLE;
  h->schema.n_children = 0;
  h->schema.children = nullptr;
  h->schema.dictionary = nullptr;
  h->schema.release = schema_release;
  h->schema.private_data = nullptr;
  h->arrays.reserve(chunks.size());
  h->pointers.reserve(chunks.size());
  for (const Chunk& ch : chunks) h->arrays.push_back(exported_array(ch));
  for (ArrowArray& a : h->arrays) h->pointers.push_back(&a);

  out.field = &h->schema;
  out.arrays = h->pointers.data();
  out.len = h->pointers.size();
  out.release = record_release;
  out.private_data = h.release();
}

void discard_export(SeriesExport& record) {
  if (record.release == nullptr) return;
  for (std::size_t i = 0; i < record.len; ++i)
    if (ArrowArray* a = record.arrays[i]; a != nullptr && a->release != nullptr) a->release(a);
  record.release(&record);
  record.release = nullptr;
}

}  // namespace qel::frame
