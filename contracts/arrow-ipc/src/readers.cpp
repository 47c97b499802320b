#include "arrow_ipc/readers.hpp"

#include <utility>

namespace arrow_ipc {
namespace {

// Pulls (header, body) pairs from a source and runs them through one decoder.
// It reads one message ahead and announces it to the decoder, so that its
// decompression overlaps the end of the current one.
class DecodingReader : public RecordBatchReader {
 public:
  explicit DecodingReader(DecodeOptions options) : decoder_(options) {}

  SchemaPtr schema() const override { return decoder_.schema(); }

  Result<std::optional<RecordBatch>> next() override {
    for (;;) {
      auto message = take_message();
      if (!message) return fail(message.error());
      if (!*message) return std::optional<RecordBatch>();
      look_ahead();
      auto batch = decoder_.decode((*message)->header, (*message)->body);
      if (!batch) return fail(batch.error());
      if (*batch) return batch;
    }
  }

  // Decodes up to the Schema message.
  Status open() {
    while (!decoder_.schema()) {
      auto message = take_message();
      if (!message) return fail(message.error());
      if (!*message) return fail(Error::ipc("expected a Schema message but the stream ended"));
      if ((*message)->header.empty()) continue;
      auto batch = decoder_.decode((*message)->header, (*message)->body);
      if (!batch) return fail(batch.error());
      if (!decoder_.schema()) return fail(Error::ipc("expected a Schema message first"));
    }
    return {};
  }

 protected:
  struct Message {
    std::span<const uint8_t> header;
    Buffer body;
  };
  // The next message, nullopt at the end. Headers and bodies stay valid as
  // long as the reader.
  virtual Result<std::optional<Message>> next_message() = 0;

 private:
  Result<std::optional<Message>> take_message() {
    if (!ahead_) return next_message();
    auto message = std::move(*ahead_);
    ahead_.reset();
    return message;
  }

  // A failure to read the next message is kept for the call that reaches it.
  void look_ahead() {
    ahead_ = next_message();
    if (*ahead_ && **ahead_) decoder_.prepare((**ahead_)->header, (**ahead_)->body);
  }

  StreamDecoder decoder_;
  std::optional<Result<std::optional<Message>>> ahead_;
};

class MessageListReader final : public DecodingReader {
 public:
  MessageListReader(std::vector<IpcMessage> messages, DecodeOptions options)
      : DecodingReader(options), messages_(std::move(messages)) {}

 private:
  Result<std::optional<Message>> next_message() override {
    if (next_ >= messages_.size()) return std::optional<Message>();
    IpcMessage& m = messages_[next_++];
    return std::optional<Message>(Message{m.header.span(), m.body});
  }

  std::vector<IpcMessage> messages_;
  size_t next_ = 0;
};

class StreamBytesReader final : public DecodingReader {
 public:
  StreamBytesReader(Buffer stream, DecodeOptions options) : DecodingReader(options), stream_(std::move(stream)) {}

 private:
  Result<std::optional<Message>> next_message() override {
    if (done_) return std::optional<Message>();
    auto m = read_encapsulated_message(stream_, offset_);
    if (!m) {
      done_ = true;  // the framing is lost; nothing after it can be found
      return fail(m.error());
    }
    if (!*m) {
      done_ = true;
      return std::optional<Message>();
    }
    offset_ += (*m)->size;
    return std::optional<Message>(Message{(*m)->header, (*m)->body});
  }

  Buffer stream_;
  int64_t offset_ = 0;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<RecordBatchReader>> open_message_reader(std::vector<IpcMessage> messages,
                                                               DecodeOptions options) {
  auto reader = std::make_unique<MessageListReader>(std::move(messages), options);
  auto st = reader->open();
  if (!st) return fail(st.error());
  return std::unique_ptr<RecordBatchReader>(std::move(reader));
}

Result<std::unique_ptr<RecordBatchReader>> open_stream_reader(Buffer stream, DecodeOptions options) {
  auto reader = std::make_unique<StreamBytesReader>(std::move(stream), options);
  auto st = reader->open();
  if (!st) return fail(st.error());
  return std::unique_ptr<RecordBatchReader>(std::move(reader));
}

}  // namespace arrow_ipc
