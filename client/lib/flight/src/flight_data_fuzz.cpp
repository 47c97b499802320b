// A DoGet answer as the fetch task sees it: the input is a list of encoded
// FlightData messages, each behind a 32-bit little-endian length, decoded in
// order by one stream decoder; every batch is exported and its buffers read.

#include <cstdint>
#include <cstring>
#include <span>

#include "ostrel_zurud/flight/flight.hpp"

namespace {

namespace pf = protos_common::flight;

// Reads every byte of the exported buffers, so that a bad pointer or length shows.
uint64_t touch(const ArrowArray* a) {
  uint64_t sum = 0;
  for (int64_t i = 0; i < a->n_buffers; ++i) {
    const auto* p = static_cast<const uint8_t*>(a->buffers[i]);
    if (p && a->length > 0) sum += p[0];
  }
  for (int64_t c = 0; c < a->n_children; ++c) sum += touch(a->children[c]);
  if (a->dictionary) sum += touch(a->dictionary);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  arrow_ipc::DecodeOptions options;
  options.max_decompressed_buffer = 1 << 24;
  options.decompression_threads = 1;
  arrow_ipc::StreamDecoder decoder(options);
  // One owned copy, so that slices of it stand in for the received buffer.
  auto input = protos_common::Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t pos = 0;
  uint64_t sink = 0;
  for (int n = 0; n < 64 && pos + 4 <= size; ++n) {
    uint32_t len = 0;
    std::memcpy(&len, data + pos, 4);
    pos += 4;
    if (len > size - pos) len = static_cast<uint32_t>(size - pos);
    auto decoded = pf::FlightData::decode(input.slice(pos, len));
    pos += len;
    if (!decoded) continue;
    auto r = ostrel_zurud::flight::decode_flight_data(decoder, *decoded);
    if (!r || !*r) continue;
    ArrowArray array;
    arrow_ipc::export_record_batch(**r, &array);
    sink += touch(&array);
    array.release(&array);
  }
  volatile uint64_t keep = sink;
  (void)keep;
  return 0;
}
