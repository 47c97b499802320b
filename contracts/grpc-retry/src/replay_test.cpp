/*
 * Scripted bodies are wrapped in ReplayBody handles to see what a clone can send again once the
 * first handle has read. The main tests wrap a source, clone it before reading, read through the
 * first handle, destroy that handle and then ask the clone. The destruction matters, because the
 * handles share one state and a clone cannot take it while another handle holds it. Further cases
 * cover the byte budget, an empty body and the size hint.
 */
#include <memory>

#include <gtest/gtest.h>

#include "log_env/log.hpp"
#include "grpc_retry/replay.hpp"

using namespace grpc_retry;
namespace {

// A body of scripted frames.
class Script : public BodySource {
 public:
  std::vector<BodyFrame> frames;
  // Set apart from frames and unchanged by reading, so a test can announce one size and deliver
  // another.
  SizeHint hint{0, std::nullopt};
  std::size_t pos = 0;
  // Past the last frame pos stays put and each further poll returns a default frame.
  BodyFrame poll_data() override { return pos < frames.size() ? frames[pos++] : BodyFrame{}; }
  bool is_end_stream() const override { return pos >= frames.size(); }
  SizeHint size_hint() const override { return hint; }
};

BodyFrame data(std::string s) { return BodyFrame{BodyFrame::Kind::Data, protos_common::Bytes::from_string(std::move(s)), {}, {}}; }
BodyFrame trailers() { return BodyFrame{BodyFrame::Kind::Trailers, {}, {{"k", "v"}}, {}}; }

// The frame that stops the loop, be it trailers, end or error, is part of the result, so the count
// is the data frames plus one.
std::vector<BodyFrame> drain(ReplayBody& b) {
  std::vector<BodyFrame> out;
  for (;;) {
    auto f = b.poll_data();
    out.push_back(f);
    if (f.kind != BodyFrame::Kind::Data) return out;
  }
}

// If try_new refuses the hint for this budget, std::get throws std::bad_variant_access; the
// default hint has no upper bound and gets through.
ReplayBody wrap(std::vector<BodyFrame> frames, std::size_t budget, SizeHint hint = {0, std::nullopt}) {
  auto s = std::make_unique<Script>();
  s->frames = std::move(frames);
  s->hint = hint;
  auto r = ReplayBody::try_new(std::move(s), budget);
  return std::move(std::get<ReplayBody>(r));
}

TEST(ReplayBody, HandsBackABodyKnownToBeTooLarge) {
  auto s = std::make_unique<Script>();
  s->hint = {11, 11};
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<BodySource>>(ReplayBody::try_new(std::move(s), 10)));
  auto unbounded = std::make_unique<Script>();
  EXPECT_TRUE(std::holds_alternative<ReplayBody>(ReplayBody::try_new(std::move(unbounded), 10)));
}

TEST(ReplayBody, CloneReplaysKeptDataAndTrailersThenTheRest) {
  auto s = std::make_unique<Script>();
  s->frames = {data("ab"), data("cd"), data("ef"), trailers()};
  // Ownership moves into the ReplayBody next; the script lives on there, so raw can still tell how
  // far it was read.
  Script* raw = s.get();
  auto first = std::get<ReplayBody>(ReplayBody::try_new(std::move(s), 100));
  auto clone = first.clone();
  EXPECT_EQ(first.poll_data().data.view(), "ab");
  EXPECT_EQ(first.poll_data().data.view(), "cd");
  EXPECT_EQ(clone.is_capped(), Capped::Undetermined);  // the first handle holds the state
  { ReplayBody gone = std::move(first); }
  EXPECT_EQ(clone.is_capped(), Capped::NotCapped);
  auto frames = drain(clone);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data.view(), "abcd");  // kept chunks as one frame
  EXPECT_EQ(frames[1].data.view(), "ef");    // then the wrapped body goes on
  EXPECT_EQ(frames[2].kind, BodyFrame::Kind::Trailers);
  EXPECT_EQ(raw->pos, 4u);
  // A second clone replays everything, trailers included, without reading on.
  auto again = clone.clone();
  { ReplayBody gone = std::move(clone); }
  auto all = drain(again);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].data.view(), "abcdef");
  EXPECT_EQ(all[1].trailers, (rpc::Metadata{{"k", "v"}}));
  EXPECT_EQ(again.poll_data().kind, BodyFrame::Kind::End);
}

TEST(ReplayBody, BudgetIsExactAndDiscardIsReported) {
  // Exactly the budget: replayable.
  auto ok = wrap({data("12345"), data("67890")}, 10);
  auto ok_clone = ok.clone();
  drain(ok);
  { ReplayBody gone = std::move(ok); }
  EXPECT_EQ(ok_clone.is_capped(), Capped::NotCapped);
  EXPECT_EQ(drain(ok_clone)[0].data.view(), "1234567890");

  // One byte more: capped, the discard event names the bytes held before.
  auto sink = std::make_shared<log_env::log::CaptureSink>();
  log_env::log::set_output(sink);
  // The second chunk would bring 5 + 6 = 11 bytes against a budget of 10, so the 5 already kept
  // are dropped and the event reports "5".
  auto capped = wrap({data("12345"), data("678901")}, 10);
  auto capped_clone = capped.clone();
  drain(capped);
  { ReplayBody gone = std::move(capped); }
  log_env::log::set_output(nullptr);
  EXPECT_EQ(capped_clone.is_capped(), Capped::Capped);
  auto f = capped_clone.poll_data();
  EXPECT_EQ(f.kind, BodyFrame::Kind::Error);
  EXPECT_EQ(f.error.message, kCappedText);
  // The error is not a one-time frame: a capped clone gives it again on the next poll.
  EXPECT_EQ(capped_clone.poll_data().kind, BodyFrame::Kind::Error);
  int discards = 0;
  for (const auto& e : sink->events())
    if (e.message == "Buffered maximum capacity, discarding buffer") {
      ++discards;
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].value, "5");
      EXPECT_EQ(e.target, "grpc_retry::replay::buffer");
    }
  EXPECT_EQ(discards, 1);
}

TEST(ReplayBody, EmptyBodiesEndForEveryHandle) {
  auto s = std::make_unique<Script>();
  auto first = std::get<ReplayBody>(ReplayBody::try_new(std::move(s), 10));
  auto clone = first.clone();
  // No handle has polled yet, and the clone must see the end although the first handle holds the
  // state.
  EXPECT_TRUE(first.is_end_stream());
  EXPECT_TRUE(clone.is_end_stream());
  EXPECT_EQ(first.size_hint().lower, 0u);
}

TEST(ReplayBody, SizeHintCountsKeptBytes) {
  auto s = std::make_unique<Script>();
  s->frames = {data("abc")};
  s->hint = {3, 3};
  auto first = std::get<ReplayBody>(ReplayBody::try_new(std::move(s), 10));
  auto clone = first.clone();
  EXPECT_EQ(clone.size_hint().lower, 3u);  // without state: the original hint
  first.poll_data();
  EXPECT_EQ(first.size_hint().lower, 6u);  // kept 3 + the script's fixed hint 3
}

}  // namespace
