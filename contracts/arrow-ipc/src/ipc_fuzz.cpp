// Fuzz target: the input is taken as an IPC stream (encapsulated messages) and
// as an encapsulated schema. Everything decoded is exported, read whole by the
// tests' consumer of the export (oz_test/export_consumer.hpp) and released, so
// the sanitizers see every buffer the C interface would hand out.

#include <cstddef>
#include <cstdint>

#include "arrow_ipc/c_export.hpp"
#include "arrow_ipc/decoder.hpp"
#include "arrow_ipc/readers.hpp"
#include "oz_test/export_consumer.hpp"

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
  if (stream.get_schema(&stream, &c_schema) != 0) {
    stream.release(&stream);
    return 0;
  }
  oz_test::ExportConsumer consumer;
  for (int i = 0; i < 64; ++i) {
    ArrowArray array;
    if (stream.get_next(&stream, &array) != 0) continue;
    if (!array.release) break;
    consumer.walk(&c_schema, &array);
    array.release(&array);
  }
  c_schema.release(&c_schema);
  stream.release(&stream);
  volatile uint64_t keep = consumer.sink();
  (void)keep;
  return 0;
}
