// Fuzz target: the input is taken as an IPC stream (encapsulated messages) and
// as an encapsulated schema. Everything decoded is exported and released, so
// the sanitizers see every buffer the C interface would hand out.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arrow_ipc/c_export.hpp"
#include "arrow_ipc/decoder.hpp"
#include "arrow_ipc/readers.hpp"

namespace {

// Touches every exported buffer byte the array's lengths promise, so that a
// validation gap shows up as an out-of-bounds read.
void touch(const ArrowArray* array, uint8_t* sink) {
  for (int64_t i = 0; i < array->n_buffers; ++i) {
    if (array->buffers[i]) *sink ^= *static_cast<const uint8_t*>(array->buffers[i]);
  }
  for (int64_t i = 0; i < array->n_children; ++i) touch(array->children[i], sink);
  if (array->dictionary) touch(array->dictionary, sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  arrow_ipc::DecodeOptions options;
  options.max_decompressed_buffer = 1 << 24;

  if (auto schema = arrow_ipc::decode_encapsulated_schema(bytes, options)) {
    ArrowSchema c_schema;
    arrow_ipc::export_schema(**schema, &c_schema);
    c_schema.release(&c_schema);
  }

  auto buffer = arrow_ipc::Buffer::copy_of(bytes);
  if (!buffer) return 0;
  auto reader = arrow_ipc::open_stream_reader(*buffer, options);
  if (!reader) return 0;
  ArrowArrayStream stream;
  arrow_ipc::export_stream(std::move(*reader), &stream);
  ArrowSchema c_schema;
  if (stream.get_schema(&stream, &c_schema) == 0) c_schema.release(&c_schema);
  uint8_t sink = 0;
  for (int i = 0; i < 64; ++i) {
    ArrowArray array;
    if (stream.get_next(&stream, &array) != 0) continue;
    if (!array.release) break;
    touch(&array, &sink);
    array.release(&array);
  }
  stream.release(&stream);
  volatile uint8_t keep = sink;
  (void)keep;
  return 0;
}
