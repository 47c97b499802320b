#pragma once
// Reading the first frame of a response before the retry decision, so that
// a status that ends an answer without messages is seen; the caller still
// gets every frame. After a first message the peek asks the body for a frame
// at hand without waiting; the gRPC library never has one, so a status after
// a message is met by the reader of the stream, not by the retry decision.

#include <memory>
#include <optional>

#include "protos_common/rpc.hpp"

namespace grpc_retry {

namespace rpc = protos_common::rpc;

class PeekTrailersBody : public rpc::Body {
 public:
  enum class Variant { Unpeeked, Empty, Unary, Trailers, Partial };

  static std::unique_ptr<PeekTrailersBody> unpeeked(std::unique_ptr<rpc::Body> inner);
  Variant variant() const { return variant_; }
  // The status the peek read at the end of the body (Trailers), if any.
  const rpc::Status* peeked_status() const;

  asio::awaitable<rpc::Frame> next() override;
  std::optional<rpc::Frame> try_next() override;
  std::optional<rpc::Frame> next_received() override;

 private:
  friend asio::awaitable<rpc::Response> peek_trailers(rpc::Response response);
  PeekTrailersBody() = default;
  std::optional<rpc::Frame> pop_held();

  Variant variant_ = Variant::Unpeeked;
  std::optional<rpc::Frame> first_, second_;
  std::optional<rpc::Frame> end_;
  std::unique_ptr<rpc::Body> inner_;
};

// The same response with its body peeked.
asio::awaitable<rpc::Response> peek_trailers(rpc::Response response);

}  // namespace grpc_retry
