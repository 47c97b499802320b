#pragma once
// ReplayBody: a request body that can be sent again. The first handle passes
// the wrapped body's frames on while keeping its data chunks (up to a byte
// budget) and trailers; a clone yields the kept data as one frame and the
// kept trailers, then reads on in the wrapped body where it stopped. The
// state moves between handles only through the shared slot, whose lock is
// held for the hand-over alone. A body that outgrew the budget is capped and
// cannot be replayed.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "protos_common/rpc.hpp"

namespace grpc_retry {

namespace rpc = protos_common::rpc;
using protos_common::Bytes;

struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;
};

struct BodyFrame {
  enum class Kind { Data, Trailers, End, Error, Pending };
  Kind kind = Kind::End;
  Bytes data;
  rpc::Metadata trailers;
  rpc::Status error;
};

// A request body read frame by frame.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual BodyFrame poll_data() = 0;
  virtual bool is_end_stream() const = 0;
  virtual SizeHint size_hint() const = 0;
};

// One encoded message as a body: one data frame, then the end.
class BytesBody : public BodySource {
 public:
  explicit BytesBody(Bytes b) : bytes_(std::move(b)) {}
  BodyFrame poll_data() override;
  bool is_end_stream() const override { return done_ || bytes_.empty(); }
  SizeHint size_hint() const override;

 private:
  Bytes bytes_;
  bool done_ = false;
};

inline constexpr std::string_view kCappedText = "replay body discarded after reaching maximum buffered bytes limit";

enum class Capped { Capped, NotCapped, Undetermined };

class ReplayBody : public BodySource {
 public:
  // Hands the body back when its size hint says it is larger than the budget.
  static std::variant<ReplayBody, std::unique_ptr<BodySource>> try_new(std::unique_ptr<BodySource> body,
                                                                      std::size_t max_bytes);
  ReplayBody(ReplayBody&&) noexcept = default;
  ReplayBody& operator=(ReplayBody&&) noexcept;
  ~ReplayBody() override;

  // A new handle on the same state; it replays what was kept.
  ReplayBody clone() const;
  Capped is_capped() const;

  BodyFrame poll_data() override;
  bool is_end_stream() const override;
  SizeHint size_hint() const override;

 private:
  struct BodyState {
    std::optional<rpc::Metadata> trailers;
    std::vector<Bytes> buf;
    std::size_t buf_bytes = 0;
    std::unique_ptr<BodySource> rest;
    std::size_t max_bytes_remaining = 0;
    bool is_completed = false;
  };
  struct SharedState {
    std::mutex mu;
    std::optional<BodyState> body;
    SizeHint orig_size_hint;
    bool was_empty = false;
  };
  ReplayBody() = default;
  void acquire();
  void release();
  void keep_chunk(const Bytes& chunk);

  std::optional<BodyState> state_;
  std::optional<std::vector<Bytes>> cursor_;
  std::shared_ptr<SharedState> shared_;
  bool replay_body_ = false;
  bool replay_trailers_ = false;
};

}  // namespace grpc_retry
