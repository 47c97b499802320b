#pragma once
// Record batch readers over IPC messages already in memory: a list of
// (header, body) pairs as FlightData carries them, or one contiguous IPC
// stream. Both decode lazily, one message per step.

#include <memory>
#include <vector>

#include "arrow_ipc/buffer.hpp"
#include "arrow_ipc/c_export.hpp"
#include "arrow_ipc/decoder.hpp"

namespace arrow_ipc {

struct IpcMessage {
  Buffer header;  // the flatbuffer Message, no prefix; empty for none
  Buffer body;
};

// The first message with a header must be the Schema; it is decoded here so
// that the reader's schema is known before the first batch.
Result<std::unique_ptr<RecordBatchReader>> open_message_reader(std::vector<IpcMessage> messages,
                                                               DecodeOptions options = {});

// An IPC stream: encapsulated messages up to the end of the bytes or an
// end-of-stream marker.
Result<std::unique_ptr<RecordBatchReader>> open_stream_reader(Buffer stream, DecodeOptions options = {});

}  // namespace arrow_ipc
