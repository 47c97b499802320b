/*
 * Lets a request body be sent again by keeping what was read of it. The kept data, the trailers
 * and the unread rest form one state that a single handle owns at a time. A handle takes the state
 * from the shared slot at its first poll and puts it back when it is destroyed or assigned over.
 * So the handle that was reading must be gone before a clone is polled.
 */
#include "grpc_retry/replay.hpp"

#include "contract_utils/broken_invariant.hpp"
#include "log_env/log.hpp"

namespace grpc_retry {
namespace {

using log_env::log::Level;
constexpr std::string_view kTarget = "grpc_retry::replay";
constexpr std::string_view kBufferTarget = "grpc_retry::replay::buffer";

std::string b(bool v) { return v ? "true" : "false"; }

}  // namespace

BodyFrame BytesBody::poll_data() {
  // An empty message goes straight to the end, without an empty data frame.
  if (done_ || bytes_.empty()) {
    done_ = true;
    return BodyFrame{};
  }
  done_ = true;
  return BodyFrame{BodyFrame::Kind::Data, bytes_, {}, {}};
}

SizeHint BytesBody::size_hint() const {
  const std::size_t n = done_ ? 0 : bytes_.size();
  return SizeHint{n, n};
}

std::variant<ReplayBody, std::unique_ptr<BodySource>> ReplayBody::try_new(std::unique_ptr<BodySource> body,
                                                                         std::size_t max_bytes) {
  const SizeHint hint = body->size_hint();
  log_env::log::event(Level::Trace, kTarget, "",
                          {{"body.size_hint", std::to_string(hint.lower)}, {"max_bytes", std::to_string(max_bytes)}});
  // Only the lower bound counts here. A body that turns out larger than it hinted is caught later,
  // in keep_chunk.
  if (hint.lower > max_bytes) return body;
  ReplayBody r;
  r.shared_ = std::make_shared<SharedState>();
  r.shared_->orig_size_hint = hint;
  // Asked before the body is moved away, and kept for all handles, because a handle without the
  // state cannot ask the body itself.
  r.shared_->was_empty = body->is_end_stream();
  BodyState st;
  st.rest = std::move(body);
  // One byte over the budget: a body of exactly max_bytes stays replayable.
  st.max_bytes_remaining = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  r.state_ = std::move(st);
  return r;
}

ReplayBody& ReplayBody::operator=(ReplayBody&& o) noexcept {
  if (this != &o) {
    // Returns the state held so far to its own slot first, so clones of the old body can still go
    // on.
    release();
    state_ = std::move(o.state_);
    o.state_.reset();
    cursor_ = std::move(o.cursor_);
    shared_ = std::move(o.shared_);
    replay_body_ = o.replay_body_;
    replay_trailers_ = o.replay_trailers_;
  }
  return *this;
}

ReplayBody::~ReplayBody() { release(); }

void ReplayBody::release() {
  // A handle moved from by the constructor still has an engaged state_ but a null shared_; the
  // second test keeps it from locking through that null.
  if (!state_ || !shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->body = std::move(state_);
  state_.reset();
}

// Takes no state and no lock, so a clone can be made while another handle is still reading.
ReplayBody ReplayBody::clone() const {
  ReplayBody c;
  c.shared_ = shared_;
  c.replay_body_ = true;
  c.replay_trailers_ = true;
  return c;
}

void ReplayBody::acquire() {
  if (state_) return;
  std::lock_guard lock(shared_->mu);
  // The slot is empty while another handle holds the state, so polling two live handles in turn
  // ends here.
  if (!shared_->body) throw contract_utils::BrokenInvariant("missing body state");
  state_ = std::move(shared_->body);
  shared_->body.reset();
}

Capped ReplayBody::is_capped() const {
  if (state_) return state_->max_bytes_remaining == 0 ? Capped::Capped : Capped::NotCapped;
  std::lock_guard lock(shared_->mu);
  // Another handle holds the state, so the remaining budget cannot be read from here.
  if (!shared_->body) return Capped::Undetermined;
  return shared_->body->max_bytes_remaining == 0 ? Capped::Capped : Capped::NotCapped;
}

void ReplayBody::keep_chunk(const Bytes& chunk) {
  BodyState& st = *state_;
  const std::size_t len = chunk.size();
  const std::size_t old = st.max_bytes_remaining;
  // With a budget of 8 the count starts at 9. A 5-byte chunk leaves 4 and is kept; a 4-byte chunk
  // then brings it to 0 and the buffer is dropped. Once at 0 it stays there, which is how
  // is_capped() knows.
  st.max_bytes_remaining = len >= old ? 0 : old - len;
  if (len <= old && st.max_bytes_remaining > 0) {
    st.buf.push_back(chunk);
    st.buf_bytes += len;
    return;
  }
  if (st.buf_bytes > 0) {
    log_env::log::event(Level::Debug, kBufferTarget, "Buffered maximum capacity, discarding buffer",
                            {{"buf.size", std::to_string(st.buf_bytes)}});
    st.buf.clear();
    st.buf_bytes = 0;
  }
}

// A clone gets the kept data first, then kept trailers, then whatever the wrapped body still has.
// The first handle starts with both replay flags off and goes straight to the wrapped body.
BodyFrame ReplayBody::poll_data() {
  acquire();
  BodyState& st = *state_;
  log_env::log::event(Level::Trace, kTarget, "ReplayBody::poll_data",
                          {{"replay_body", b(replay_body_)},
                           {"buf.has_remaining", b(st.buf_bytes > 0)},
                           {"body.is_completed", b(st.is_completed)},
                           {"body.max_bytes_remaining", std::to_string(st.max_bytes_remaining)}});
  if (replay_body_) {
    // A snapshot of the buffer, taken once. If it is empty it stays so, and chunks this handle
    // reads further down and adds to the buffer are not replayed to it.
    if (!cursor_) cursor_ = st.buf;
    std::size_t total = 0;
    for (const auto& c : *cursor_) total += c.size();
    if (total > 0) {
      BodyFrame f{BodyFrame::Kind::Data, {}, {}, {}};
      // A single chunk is passed on without building a joined copy.
      if (cursor_->size() == 1) {
        f.data = (*cursor_)[0];
      } else {
        std::string joined;
        joined.reserve(total);
        for (const auto& c : *cursor_) joined.append(c.view());
        f.data = Bytes::from_string(std::move(joined));
      }
      replay_body_ = false;
      cursor_.reset();
      return f;
    }
    // The start of the body has been discarded, so reading on would send a truncated request; an
    // error is returned instead.
    if (st.max_bytes_remaining == 0) {
      log_env::log::event(Level::Trace, kTarget, "Cannot replay buffered body, maximum buffer length reached");
      return BodyFrame{BodyFrame::Kind::Error, {}, {}, rpc::Status::error(rpc::code::kUnknown, std::string(kCappedText))};
    }
  }
  if (replay_trailers_) {
    // Cleared before looking, so trailers are replayed at most once and a clone without any moves
    // on to the body.
    replay_trailers_ = false;
    if (st.trailers) {
      log_env::log::event(Level::Trace, kTarget, "Replaying trailers");
      return BodyFrame{BodyFrame::Kind::Trailers, {}, *st.trailers, {}};
    }
  }
  if (st.is_completed) return BodyFrame{};
  log_env::log::event(Level::Trace, kTarget, "Polling initial body");
  if (!st.rest) {
    log_env::log::event(Level::Trace, kTarget, "Initial body completed");
    st.is_completed = true;
    return BodyFrame{};
  }
  BodyFrame f = st.rest->poll_data();
  switch (f.kind) {
    // Neither marks the body completed, so the next poll asks the wrapped body again.
    case BodyFrame::Kind::Pending:
    case BodyFrame::Kind::Error: return f;
    case BodyFrame::Kind::End:
      log_env::log::event(Level::Trace, kTarget, "Initial body completed");
      st.is_completed = true;
      return f;
    // The chunk goes to the reader even when it breaks the budget; only the ability to replay is
    // lost.
    case BodyFrame::Kind::Data: keep_chunk(f.data); return f;
    case BodyFrame::Kind::Trailers:
      log_env::log::event(Level::Trace, kTarget, "Initial body completed");
      st.trailers = f.trailers;
      st.is_completed = true;
      return f;
  }
  return f;
}

bool ReplayBody::is_end_stream() const {
  if (shared_->was_empty) {
    log_env::log::event(Level::Trace, kTarget, "Initial body was empty, stream has ended");
    return true;
  }
  // Without the state the handle cannot tell, so it answers false and leaves the end to be found
  // by polling.
  if (!state_) {
    log_env::log::event(Level::Trace, kTarget, "Inactive replay body is not complete");
    return false;
  }
  // Unspent replay flags mean a clone may still owe data or trailers, even if the wrapped body is
  // finished.
  const bool eos = !replay_body_ && !replay_trailers_ && (!state_->rest || state_->rest->is_end_stream());
  log_env::log::event(Level::Trace, kTarget, "Checked replay body end-of-stream", {{"eos", b(eos)}});
  return eos;
}

SizeHint ReplayBody::size_hint() const {
  if (!state_) return shared_->orig_size_hint;
  if (!state_->rest) return SizeHint{state_->buf_bytes, state_->buf_bytes};
  const SizeHint r = state_->rest->size_hint();
  // Kept bytes count along with those still to come: 5 kept and exactly 4 left give 9 for both
  // bounds. An unknown upper bound stays unknown.
  SizeHint h{state_->buf_bytes + r.lower, std::nullopt};
  if (r.upper) h.upper = state_->buf_bytes + *r.upper;
  return h;
}

}  // namespace grpc_retry
