#pragma once
// Decoding of IPC messages: the schema of a FlightInfo, and the stream of
// Schema, DictionaryBatch and RecordBatch messages of one DoGet answer.
//
// Every header is run through the flatbuffers verifier before it is read, and
// every array is validated against its type before it is handed out: a
// malformed message is an error of the stream, never an out-of-bounds read.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/buffer.hpp"
#include "arrow_ipc/error.hpp"
#include "arrow_ipc/types.hpp"

namespace arrow_ipc {

struct DecodeOptions {
  // Upper bound of one decompressed buffer, so that a small compressed body
  // cannot claim an allocation of any size.
  int64_t max_decompressed_buffer = int64_t{1} << 32;
  // Nesting depth of types accepted in a schema.
  int max_type_depth = 64;
  // Threads that decompress the buffers of one large message together (the
  // calling thread included); 1 keeps all work on the calling thread, 0
  // means one per processor, at most 8.
  int decompression_threads = 0;
};

// An encapsulated message found in contiguous bytes: the optional
// continuation marker 0xFFFFFFFF, a little-endian int32 length, the flatbuffer
// Message (padded), then the body the Message declares.
struct EncapsulatedMessage {
  std::span<const uint8_t> header;
  Buffer body;
  int64_t size = 0;  // bytes taken from the input, prefix and body included
};

// Decodes a schema held as one encapsulated Schema message (as in
// FlightInfo.schema). Failures are parse errors whose texts name the fault,
// e.g. "The buffer length is less than 4 and missing the continuation marker
// or length of buffer", errors of an invalid schema, and a memory error when
// an allocation fails.
Result<SchemaPtr> decode_encapsulated_schema(std::span<const uint8_t> bytes,
                                             const DecodeOptions& options = {});

// Reads the encapsulated message that starts at `offset` of `data`; nullopt
// at the end of the bytes or at an end-of-stream marker (a zero length).
Result<std::optional<EncapsulatedMessage>> read_encapsulated_message(const Buffer& data, int64_t offset);

// Decodes the messages of one IPC stream, in order. The first must be a
// Schema; dictionary batches update the stream's dictionaries (replacement or
// delta) and record batches come out with the dictionaries in force at that
// point. Each stream has its own dictionaries.
class StreamDecoder {
 public:
  explicit StreamDecoder(DecodeOptions options = {});
  ~StreamDecoder();
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;

  // One message: `header` is the flatbuffer Message without prefix (as in
  // FlightData.data_header), `body` its body (FlightData.data_body). Returns
  // the record batch for a RecordBatch message, nullopt for the others. An
  // empty header carries no message and is skipped. After an error the
  // decoder stays usable; dictionaries keep their last good state.
  Result<std::optional<RecordBatch>> decode(std::span<const uint8_t> header, const Buffer& body);

  // Announces a message that decode() will be given later, so that the
  // helper threads start decompressing its buffers while the current one is
  // finished: a stream reader that knows its next message calls this before
  // decode() of the current one. `body` is kept referenced; `header` is read
  // here only. decode() uses the work done when it is given the same body
  // with the same buffer table, and otherwise decodes as usual; failures are
  // reported by decode(), never here. At most two messages are kept ahead
  // (the one to be decoded next and the one after it); an older one is
  // dropped.
  void prepare(std::span<const uint8_t> header, const Buffer& body);

  // The stream's schema once its Schema message was decoded, else null.
  const SchemaPtr& schema() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace arrow_ipc
