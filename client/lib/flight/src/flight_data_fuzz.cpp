// A DoGet answer as the fetch task sees it: the input is a list of encoded
// FlightData messages, each behind a 32-bit little-endian word whose low 24
// bits are its length and whose top byte says how the transport received it
// (0xFF: one piece; 0: pieces of 4096 bytes; else pieces of that many bytes).
// Split messages are joined as the channel joins them; all are decoded in
// order by one stream decoder; every batch is exported with its schema and
// read whole by the tests' consumer of the export, as fuzz_arrow_ipc's are.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ostrel_zurud/flight/flight.hpp"
#include "oz_test/export_consumer.hpp"

namespace {

namespace pf = protos_common::flight;
namespace rpc = protos_common::rpc;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  arrow_ipc::DecodeOptions options;
  options.max_decompressed_buffer = 1 << 24;
  options.decompression_threads = 1;
  arrow_ipc::StreamDecoder decoder(options);
  const rpc::ReceiveLayout layout{&ostrel_zurud::flight::flight_data_body_offset};
  // One owned copy, so that slices of it stand in for a received buffer.
  auto input = protos_common::Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t pos = 0;
  oz_test::ExportConsumer consumer;
  for (int n = 0; n < 64 && pos + 4 <= size; ++n) {
    uint32_t word = 0;
    std::memcpy(&word, data + pos, 4);
    pos += 4;
    const uint32_t split = word >> 24;
    uint32_t len = word & 0xFFFFFF;
    if (len > size - pos) len = static_cast<uint32_t>(size - pos);
    protos_common::Bytes message = input.slice(pos, len);
    pos += len;
    std::optional<std::size_t> body_at;
    if (split != 0xFF && len > 0) {
      const std::size_t piece = split == 0 ? 4096 : split;
      std::vector<std::span<const uint8_t>> pieces;
      for (std::size_t at = 0; at < len; at += piece)
        pieces.emplace_back(message.data() + at, std::min<std::size_t>(piece, len - at));
      body_at = layout.aligned_offset(pieces);
      message = rpc::join_received(pieces, &layout);
    }
    auto decoded = pf::FlightData::decode(message);
    if (!decoded) continue;
    // Where the layout found the body is where decoding found it, on a boundary.
    if (body_at && !decoded->data_body.empty() &&
        (decoded->data_body.data() != message.data() + *body_at ||
         reinterpret_cast<std::uintptr_t>(decoded->data_body.data()) % rpc::ReceiveLayout::kAlignment != 0))
      std::abort();
    auto r = ostrel_zurud::flight::decode_flight_data(decoder, *decoded);
    if (!r || !*r) continue;
    ArrowSchema schema;
    arrow_ipc::export_schema(*(*r)->schema, &schema);
    ArrowArray array;
    arrow_ipc::export_record_batch(**r, &array);
    consumer.walk(&schema, &array);
    array.release(&array);
    schema.release(&schema);
  }
  volatile uint64_t keep = consumer.sink();
  (void)keep;
  return 0;
}
