/*
 * Reads the start of a response ahead of its consumer and gives it back in order. peek_trailers
 * waits for one frame and, if that is a message, asks for a second without waiting. The frames
 * read are held in the new body, whose read methods drain them before turning to the stored end or
 * the inner body.
 */
#include "grpc_retry/peek_trailers.hpp"

#include "log_env/log.hpp"

namespace grpc_retry {
namespace {
constexpr std::string_view kTarget = "grpc_retry::peek_trailers";
void debug(std::string_view m) { log_env::log::debug(kTarget, m); }
}  // namespace

std::unique_ptr<PeekTrailersBody> PeekTrailersBody::unpeeked(std::unique_ptr<rpc::Body> inner) {
  std::unique_ptr<PeekTrailersBody> b(new PeekTrailersBody);
  b->inner_ = std::move(inner);
  return b;
}

// Points into this body, so it is valid only while the body lives.
const rpc::Status* PeekTrailersBody::peeked_status() const {
  return variant_ == Variant::Trailers && end_ ? &end_->status : nullptr;
}

std::optional<rpc::Frame> PeekTrailersBody::pop_held() {
  if (first_) {
    auto f = std::move(first_);
    // Moving from an optional leaves it engaged; without the reset the emptied frame would be
    // handed out again.
    first_.reset();
    return f;
  }
  if (second_) {
    auto f = std::move(second_);
    second_.reset();
    return f;
  }
  return std::nullopt;
}

asio::awaitable<rpc::Frame> PeekTrailersBody::next() {
  if (auto f = pop_held()) co_return std::move(*f);
  // Copied, not moved, so repeated reads give the same end and peeked_status() stays usable.
  if (end_) co_return *end_;
  if (inner_) co_return co_await inner_->next();
  co_return rpc::Frame::end(rpc::Status{});
}

std::optional<rpc::Frame> PeekTrailersBody::next_received() {
  // The frames held are messages; the trailers come from next().
  if (auto f = pop_held()) return f;
  if (inner_) return inner_->next_received();
  return std::nullopt;
}

std::optional<rpc::Frame> PeekTrailersBody::try_next() {
  if (auto f = pop_held()) return f;
  if (end_) return end_;
  if (inner_) return inner_->try_next();
  return rpc::Frame::end(rpc::Status{});
}

asio::awaitable<rpc::Response> peek_trailers(rpc::Response response) {
  std::unique_ptr<PeekTrailersBody> peeked(new PeekTrailersBody);
  debug("Buffering first data frame");
  rpc::Frame first = co_await response.body->next();
  if (first.is_end()) {
    // Every gRPC answer ends with a status, so the end is the trailers.
    peeked->variant_ = PeekTrailersBody::Variant::Trailers;
    peeked->end_ = std::move(first);
    debug("Buffered trailers frame");
    // The end has been read, so the inner body is released here and later reads are served from
    // end_.
    response.body.reset();
  } else {
    peeked->first_ = std::move(first);
    auto second = response.body->try_next();
    // Nothing at hand: the first message is held and the rest stays with the inner body.
    if (!second) {
      peeked->variant_ = PeekTrailersBody::Variant::Partial;
      peeked->inner_ = std::move(response.body);
    } else if (!second->is_end()) {
      peeked->variant_ = PeekTrailersBody::Variant::Partial;
      peeked->second_ = std::move(second);
      peeked->inner_ = std::move(response.body);
    } else {
      peeked->variant_ = PeekTrailersBody::Variant::Trailers;
      peeked->end_ = std::move(second);
      debug("Buffered trailers frame");
      response.body.reset();
    }
  }
  response.body = std::move(peeked);
  co_return std::move(response);
}

}  // namespace grpc_retry
