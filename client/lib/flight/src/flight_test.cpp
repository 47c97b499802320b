/*
 * Tests a Flight client and its batch reader against a scripted service that runs in the same
 * process. Helpers build real IPC messages, wrap them as protobuf frames and queue them as answers
 * by ticket or for the polls. A scan starts the reader over that stub; its background tasks take
 * the answers, and the test drains the reader into short strings to compare with the expected
 * items. The stub also logs its calls and a fake sleeper logs the pauses, so order and retries can
 * be checked without waiting. Answers are scripted before a scan starts, because its tasks may
 * call the stub from then on.
 */
#include "ostrel_zurud/flight/flight.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "client_core/runtime.hpp"
#include "oz_test/ipc_writer.hpp"
#include "oz_test/run.hpp"

namespace ostrel_zurud::flight {
namespace {

using namespace std::chrono_literals;
using namespace arrow_ipc::testing;
using protos_common::Bytes;
namespace rt = client_core::runtime;
using oz_test::run;

// ---- IPC pieces ----

std::vector<uint8_t> int_schema(const std::string& name = "x", int bits = 32) {
  // The defaults give the schema that info_with announces. An answer built with other arguments,
  // such as 16 bits, therefore disagrees with the result it belongs to.
  return schema_message({int_field(name, bits)});
}

// One FlightData holding a record batch of int32 values.
pf::FlightData batch_data(const std::vector<int32_t>& values) {
  Body body;
  body.add_empty();  // no nulls
  // The values are the second buffer, after validity, which is why the readers below take
  // buffers.at(1).
  body.add_values(values);
  pf::FlightData d;
  // The row count goes both into the message and into the column's node, whose null count of 0
  // agrees with the empty validity buffer. The finished body is passed in, so both buffers have to
  // be added first.
  auto header = record_batch_message(static_cast<int64_t>(values.size()),
                                     {fb::FieldNode(static_cast<int64_t>(values.size()), 0)}, body);
  d.data_header = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  d.data_body = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size()));
  return d;
}

// A message with a header and no body, which is how a schema travels in the stream.
pf::FlightData schema_data(const std::vector<uint8_t>& header) {
  pf::FlightData d;
  d.data_header = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  return d;
}

// Encodes the message to its wire form, so the client under test has to do its own protobuf
// decoding.
rpc::Frame frame_of(const pf::FlightData& d) { return rpc::Frame::of_message(Bytes::from_string(d.encode_to_string())); }
rpc::Frame ok_end() { return rpc::Frame::end(rpc::Status{}); }
rpc::Frame status_end(int code, std::string m) { return rpc::Frame::end(rpc::Status::error(code, std::move(m))); }

// A served endpoint: its schema, then one batch per list of values.
std::vector<rpc::Frame> served(const std::vector<std::vector<int32_t>>& batches) {
  // served({{1, 2}, {3}}) gives four frames: schema, two batches, an OK end. served({}) still
  // gives the schema and the end, an answer without rows.
  std::vector<rpc::Frame> f{frame_of(schema_data(int_schema()))};
  for (const auto& b : batches) f.push_back(frame_of(batch_data(b)));
  f.push_back(ok_end());
  return f;
}

// No location is set, since the reader refuses an endpoint that has one; a test that wants the
// refusal adds it.
pf::FlightEndpoint endpoint(const std::string& ticket) {
  pf::FlightEndpoint e;
  e.ticket = pf::Ticket{Bytes::copy_of(ticket)};
  return e;
}

pf::FlightInfo info_with(std::vector<std::string> tickets, bool ordered = false) {
  pf::FlightInfo info;
  // Here the schema is an encapsulated message, unlike the bare one that schema_data puts into a
  // data header.
  info.schema = Bytes::from_string([] {
    auto m = encapsulate(int_schema());
    return std::string(m.begin(), m.end());
  }());
  for (const auto& t : tickets) info.endpoint.push_back(endpoint(t));
  info.ordered = ordered;
  return info;
}

// The name goes into cmd because the stub logs that field, so a poll made with descriptor("d1")
// shows up as "PollFlightInfo d1".
pf::FlightDescriptor descriptor(const std::string& name) {
  pf::FlightDescriptor d;
  d.type = pf::FlightDescriptor::kCmd;
  d.cmd = Bytes::copy_of(name);
  return d;
}

// ---- a scripted Flight service ----

// Frames given only as the reader waits for them, as a slow transport would.
class OneAtATime : public rpc::FixedBody {
 public:
  using FixedBody::FixedBody;
  // Both look-ahead calls report nothing at hand, which leaves the reader the awaited read
  // inherited from FixedBody. This is how the path without messages taken ahead gets tested.
  std::optional<rpc::Frame> try_next() override { return std::nullopt; }
  std::optional<rpc::Frame> next_received() override { return std::nullopt; }
};

// The reader's tasks call the stub while the test thread scripts it or reads its log, so each
// access to the shared state takes mu_. The answer queues and the log are the whole state; the
// stub does not check what a call asks for beyond its method and name.
class FlightStub : public rpc::Service {
 public:
  struct Answer {
    std::vector<rpc::Frame> frames;
    bool hang = false;  // never answers; records its cancellation
    std::exception_ptr raise = nullptr;  // thrown by the call, as an allocation failure would be
    bool one_at_a_time = false;  // no message is ever at hand ahead of the reader
  };

  // DoGet answers per ticket, in turn; the last one repeats.
  void on_do_get(const std::string& ticket, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    // Replaces whatever was scripted for this ticket; answers for other tickets stay as they are.
    do_get_[ticket] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // PollFlightInfo answers in turn; the last one repeats.
  void on_poll(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    polls_ = std::deque<Answer>(answers.begin(), answers.end());
  }

  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so the caller can look at it while tasks go on adding
    // calls.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits (bounded) until n calls or cancellations were recorded.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mu_);
    // The count covers the "cancelled" entries as well as the calls. The result is false if n
    // entries have not come within ten seconds, so a test fails instead of hanging.
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

  asio::awaitable<rpc::CallResult> call(rpc::Request r) override {
    // The answer is copied out under the lock and acted on after the lock is gone. Holding the
    // mutex across a co_await would block the test thread, and the destructor of Note below, which
    // locks it again, would deadlock.
    Answer a;
    {
      std::lock_guard lock(mu_);
      times_.push_back(std::chrono::steady_clock::now());
      std::deque<Answer>* q = nullptr;
      if (r.method == "DoGet") {
        auto t = pf::Ticket::decode(r.message);
        // A ticket that does not decode is logged as "?", so it shows up as a wrong entry in the
        // call list.
        const std::string ticket = t ? t->ticket.to_string() : "?";
        calls_.push_back("DoGet " + ticket);
        cv_.notify_all();
        // For a ticket nobody scripted, operator[] creates an empty queue, which is answered below
        // with "not scripted".
        q = &do_get_[ticket];
      } else {
        // Any method other than DoGet is read as carrying a descriptor and answered from the poll
        // queue.
        auto d = pf::FlightDescriptor::decode(r.message);
        calls_.push_back(r.method + " " + (d ? d->cmd.to_string() : "?"));
        cv_.notify_all();
        q = &polls_;
      }
      if (q->empty()) {
        a.frames = {status_end(rpc::code::kInternal, "not scripted")};
      } else {
        a = q->front();
        // The last answer stays in the queue and so repeats. With {migrating, migrating, served},
        // the first two calls get the migration status and the third and later ones get the data.
        if (q->size() > 1) q->pop_front();
      }
    }
    // Thrown from inside the coroutine, so it reaches the caller where it awaits the call, past
    // the ordinary error result.
    if (a.raise) std::rethrow_exception(a.raise);
    if (a.hang) {
      // Its destructor runs when the waiting coroutine is torn down, and that is what records the
      // cancellation. It holds a bare pointer, so the stub has to outlive the call.
      struct Note {
        FlightStub* s;
        ~Note() {
          std::lock_guard lock(s->mu_);
          s->calls_.push_back("cancelled");
          s->cv_.notify_all();
        }
      } note{this};
      auto never = rt::make_unbounded_channel<int>();
      co_await never.second.recv();  // its sender outlives the wait: no answer
    }
    // The frames are moved out of the local copy, so an answer that repeats is still whole in its
    // queue.
    if (a.one_at_a_time) co_return rpc::Response{{}, std::make_unique<OneAtATime>(std::move(a.frames))};
    co_return rpc::Response{{}, std::make_unique<rpc::FixedBody>(std::move(a.frames))};
  }

 private:
  // Guards all the members below; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> do_get_;
  std::deque<Answer> polls_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A poll is answered with one message and then an OK end.
FlightStub::Answer poll_answer(const pf::PollInfo& p) {
  return {{rpc::Frame::of_message(Bytes::from_string(p.encode_to_string())), ok_end()}};
}

// Without a next descriptor the result is complete and polling stops; without info the answer is
// an error to the poll task.
pf::PollInfo poll_of(std::optional<pf::FlightInfo> info, std::optional<pf::FlightDescriptor> next) {
  pf::PollInfo p;
  p.info = std::move(info);
  p.flight_descriptor = std::move(next);
  return p;
}

// Stands in for the clock: a pause is noted and over at once, so backoffs of many seconds cost the
// tests nothing.
struct Sleeps {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> list;
  grpc_retry::Sleeper sleeper() {
    // The sleeper keeps a pointer to this object, which must therefore outlive every client and
    // reader it was given to. The lock is needed because the pauses are taken on the tasks' side
    // and read by the test.
    return [this](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      std::lock_guard lock(mu);
      list.push_back(d);
      co_return true;
    };
  }
  std::vector<std::chrono::nanoseconds> taken() {
    std::lock_guard lock(mu);
    return list;
  }
};

// What a reader yields, item by item: "[1,2]" for a batch, the error's
// text for an error, "end" last.
std::vector<std::string> drain(FlightBatchIter& it, std::size_t limit = 100) {
  // The limit stops a reader that would yield errors without end; the result then lacks its "end"
  // and the comparison fails.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < limit; ++i) {
    auto r = it.next();
    if (!r) {
      out.push_back(r.error().text());
      // An error is one item among others here, and what follows it belongs to the result too, so
      // reading goes on.
      continue;
    }
    // A success that holds no batch marks the end.
    if (!*r) {
      out.push_back("end");
      break;
    }
    // Reads the first column as int32 without looking at validity, which fits the batches
    // batch_data makes.
    const auto& col = (*r)->columns.at(0);
    const auto* v = reinterpret_cast<const int32_t*>(col->buffers.at(1).data());
    std::string s = "[";
    for (int64_t k = 0; k < (*r)->length; ++k) s += (k ? "," : "") + std::to_string(v[k]);
    out.push_back(s + "]");
  }
  return out;
}

// Owns what a reader leans on. The reader's sleeper points into sleeps, so a Scan is declared
// before its reader and is destroyed after it.
struct Scan {
  std::shared_ptr<FlightStub> stub = std::make_shared<FlightStub>();
  Sleeps sleeps;
  FlightBatchIter start(pf::FlightInfo info, std::optional<pf::FlightDescriptor> next = std::nullopt) {
    FlightStart s;
    // The factory hands out the same stub that the client below uses, so the calls of both tasks
    // land in one log and draw on one script.
    s.service = [stub = stub] { return stub; };
    s.sleeper = sleeps.sleeper();
    auto it = start_flight(FlightClient(stub, sleeps.sleeper()), poll_of(std::move(info), std::move(next)), s);
    EXPECT_TRUE(it.has_value()) << (it ? "" : it.error().text());
    return std::move(*it);
  }
};

// ---- the retry policy ----

// The failure of a DoGet call, none when it was answered.
asio::awaitable<std::optional<FlightError>> do_get_failure(FlightClient& c, const std::string& ticket) {
  // The client is taken by reference and has to live until the coroutine is done; the callers see
  // to that by blocking in run().
  auto r = co_await c.do_get(pf::Ticket{Bytes::copy_of(ticket)});
  if (r) co_return std::nullopt;
  co_return std::move(r.error());
}

TEST(FlightRetry, UnavailableIsRetriedFiveTimesWithGrowingPauses) {
  auto stub = std::make_shared<FlightStub>();
  // A single scripted answer repeats, so every attempt fails the same way and the client has to
  // give up by itself.
  stub->on_do_get("A", {{{status_end(rpc::code::kUnavailable, "try later")}}});
  Sleeps sleeps;
  FlightClient client(stub, sleeps.sleeper());
  auto failure = run(do_get_failure(client, "A"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status.code, rpc::code::kUnavailable);
  // One first attempt and five retries.
  EXPECT_EQ(stub->calls().size(), 6u);
  auto taken = sleeps.taken();
  ASSERT_EQ(taken.size(), 5u);
  for (std::size_t k = 0; k < taken.size(); ++k) {
    // The bases are 1, 2, 4, 8 and 16 seconds. Jitter may only add, and at most a twentieth: the
    // third pause lies between 4 s and 4.2 s.
    const auto base = std::chrono::nanoseconds(std::chrono::seconds(1 << k));
    EXPECT_GE(taken[k], base) << k;
    EXPECT_LE(taken[k], base + base / 20) << k;
  }
}

TEST(FlightRetry, MigratingPartitionEndsADoGetAtOnceButNotAPoll) {
  const auto migrating = status_end(rpc::code::kUnavailable, std::string(kMigratingPartition));
  auto stub = std::make_shared<FlightStub>();
  stub->on_do_get("A", {{{migrating}}});
  // The first poll meets the same status that ends the DoGet, the second one succeeds, so a poll
  // that was not retried would return a failure.
  stub->on_poll({{{migrating}}, poll_answer(poll_of(info_with({}), std::nullopt))});
  Sleeps sleeps;
  FlightClient client(stub, sleeps.sleeper());
  auto failure = run(do_get_failure(client, "A"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status.message, kMigratingPartition);
  EXPECT_EQ(stub->calls().size(), 1u);
  // Nothing was slept so far, which is what lets the count below be put down to the poll alone.
  EXPECT_TRUE(sleeps.taken().empty());

  // The lambda is a coroutine that captures by reference. It lives until the end of this full
  // expression, and run() finishes within it, so the captures stay valid for the whole call.
  auto polled = run([&]() -> asio::awaitable<bool> {
    co_return (co_await client.poll_flight_info(descriptor("d"))).has_value();
  }());
  EXPECT_TRUE(polled);
  // The one DoGet from before plus two polls.
  EXPECT_EQ(stub->calls().size(), 3u);
  ASSERT_EQ(sleeps.taken().size(), 1u);
  EXPECT_GE(sleeps.taken()[0], 1s);

  // A message that differs in case is an ordinary UNAVAILABLE.
  stub->on_do_get("B", {{{status_end(rpc::code::kUnavailable, "migrating Partition")}}});
  EXPECT_TRUE(run(do_get_failure(client, "B")));
  // The three calls so far, then a first attempt and five retries for B.
  EXPECT_EQ(stub->calls().size(), 3u + 6u);
}

TEST(FlightRetry, PolicyPerRequestWithItsOwnJitter) {
  // Records the policy each request arrives with.
  struct Capture : rpc::Service {
    std::vector<grpc_retry::PolicyPtr> seen;
    asio::awaitable<rpc::CallResult> call(rpc::Request r) override {
      // Taking the policy removes it from the request. That nothing is found right after shows
      // that the request carried a single policy.
      auto p = r.extensions.take<grpc_retry::PolicyPtr>();
      seen.push_back(p ? *p : nullptr);
      EXPECT_FALSE(r.extensions.get<grpc_retry::PolicyPtr>());
      co_return rpc::Response{{}, std::make_unique<rpc::FixedBody>(std::vector<rpc::Frame>{ok_end()})};
    }
  };
  auto capture = std::make_shared<Capture>();
  RetryPolicyService svc(capture);
  for (const char* method : {"DoGet", "PollFlightInfo", "DoGet"}) {
    rpc::Request r;
    r.service = std::string(pf::kServiceName);
    r.method = method;
    // The request arrives with a policy of its own that excludes no message. The service must put
    // its own in its place: the DoGet calls reach the inner service with the migration message
    // excluded.
    r.extensions.insert<grpc_retry::PolicyPtr>(std::make_shared<FlightRetryPolicy>(std::nullopt,
                                                                                   grpc_retry::RetryUnavailable{}));
    run(svc.call(std::move(r)));
  }
  ASSERT_EQ(capture->seen.size(), 3u);
  EXPECT_EQ(capture->seen[0]->excluded_message(), std::optional<std::string>("Migrating Partition"));
  EXPECT_EQ(capture->seen[1]->excluded_message(), std::nullopt);
  const auto& params = capture->seen[1]->retry_unavailable().params;
  EXPECT_EQ(params.max_retries, 5u);
  EXPECT_EQ(params.max_request_bytes, 4u * 1024 * 1024);
  // rfind from position 0 tests for a prefix; the text that follows it depends on the parameters
  // and is left open.
  EXPECT_EQ(capture->seen[1]->debug().rfind("FlightRetryPolicy { excluded_message: None, inner: RetryUnavailable", 0),
            0u);
  // Two policies draw different jitter.
  auto b1 = capture->seen[0]->retry_unavailable().params.backoff;
  auto b2 = capture->seen[2]->retry_unavailable().params.backoff;
  ASSERT_TRUE(b1 && b2);
  // Compares the first draw of the two DoGet policies. Generators with the same seed would give
  // equal values, and calls that failed together would then retry together.
  EXPECT_NE(b1->rng.next_u64(), b2->rng.next_u64());
}

// ---- the fetch task, through the reader ----

TEST(FlightFetch, EndpointsInOrderEachWhole) {
  Scan scan;
  scan.stub->on_do_get("A", {{served({{1, 2}, {3}})}});
  scan.stub->on_do_get("B", {{served({{4}})}});
  scan.stub->on_do_get("C", {{served({})}});  // a schema and no batch: nothing
  auto it = scan.start(info_with({"A", "B", "C"}));
  // The schema comes from the FlightInfo and is there before any batch has been read.
  EXPECT_EQ(it.schema()->fields.at(0).name, "x");
  EXPECT_EQ(drain(it), (std::vector<std::string>{"[1,2]", "[3]", "[4]", "end"}));
  EXPECT_EQ(scan.stub->calls(), (std::vector<std::string>{"DoGet A", "DoGet B", "DoGet C"}));
}

TEST(FlightFetch, MigratingPartitions) {
  const FlightStub::Answer migrating{{status_end(rpc::code::kUnavailable, std::string(kMigratingPartition))}};
  // A is migrating for two calls and served on the third. In an ordered result A is asked again in
  // its place, after a pause each time, while B and C wait. In an unordered one A goes behind the
  // endpoints still queued, so B and C are read first and no pause is taken.
  struct Case {
    bool ordered;
    std::vector<std::string> calls;
    std::size_t pauses;
  } cases[] = {
      {true, {"DoGet A", "DoGet A", "DoGet A", "DoGet B", "DoGet C"}, 2},
      {false, {"DoGet A", "DoGet B", "DoGet C", "DoGet A", "DoGet A"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ordered);
    Scan scan;
    scan.stub->on_do_get("A", {migrating, migrating, {served({{1}})}});
    scan.stub->on_do_get("B", {{served({{2}})}});
    scan.stub->on_do_get("C", {{served({{3}})}});
    auto it = scan.start(info_with({"A", "B", "C"}, c.ordered));
    auto items = drain(it);
    EXPECT_EQ(scan.stub->calls(), c.calls);
    auto pauses = scan.sleeps.taken();
    ASSERT_EQ(pauses.size(), c.pauses);
    // These pauses are exactly one second, without the jitter of the retry policy.
    for (auto p : pauses) EXPECT_EQ(p, std::chrono::nanoseconds(1s));
    if (c.ordered) EXPECT_EQ(items, (std::vector<std::string>{"[1]", "[2]", "[3]", "end"}));
    else EXPECT_EQ(items, (std::vector<std::string>{"[2]", "[3]", "[1]", "end"}));
  }
}

TEST(FlightFetch, FailuresAreItemsAndTheResultGoesOn) {
  const std::string multiple = "Ipc error: Unexpectedly saw multiple Schema messages in FlightData stream";
  auto two_schemas = served({{1}});
  // Inserting before the last frame keeps the OK end in its place. end() is asked for anew each
  // time, since an insert invalidates iterators. The answer becomes schema, [1], schema, [9], end.
  two_schemas.insert(two_schemas.end() - 1, frame_of(schema_data(int_schema())));
  two_schemas.insert(two_schemas.end() - 1, frame_of(batch_data({9})));
  auto broken_after_two = served({{1}, {2}});
  // The OK end gives way to a failure, so the stream breaks after both batches were delivered.
  broken_after_two.back() = status_end(rpc::code::kInternal, "lost");
  pf::FlightEndpoint located = endpoint("L");
  located.location.push_back(pf::Location{"grpc://elsewhere:1"});
  pf::FlightEndpoint no_ticket;
  // The stream says 16 bits where the FlightInfo said 32. The mismatch is found at the schema, so
  // the batch behind it yields no item.
  std::vector<rpc::Frame> other_types{frame_of(schema_data(int_schema("x", 16))), frame_of(batch_data({1})),
                                      ok_end()};

  struct Case {
    const char* name;
    std::vector<std::vector<rpc::Frame>> answers;  // tickets A, B in turn
    std::vector<std::string> items;
    std::vector<std::string> calls;
  } cases[] = {
      {"stream broken after two batches",
       {broken_after_two, served({{3}})},
       {"[1]", "[2]", "Io error: Internal error, lost", "[3]", "end"},
       {"DoGet A", "DoGet B"}},
      {"two schemas", {two_schemas, served({{3}})}, {"[1]", multiple, "[3]", "end"}, {"DoGet A", "DoGet B"}},
      {"mismatched schema",
       {other_types, served({{3}})},
       {"Ipc error: Flight endpoint's data does not match the result's schema", "[3]", "end"},
       {"DoGet A", "DoGet B"}},
      {"no message at all",
       {{ok_end()}, served({{3}})},
       {"Ipc error: Server never sent a data message", "[3]", "end"},
       {"DoGet A", "DoGet B"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scan scan;
    scan.stub->on_do_get("A", {{c.answers[0]}});
    scan.stub->on_do_get("B", {{c.answers[1]}});
    auto it = scan.start(info_with({"A", "B"}));
    // A's call was answered and failed only while its stream was read. That costs the rest of A,
    // such as the [9] behind the second schema, but B is still fetched.
    EXPECT_EQ(drain(it), c.items);
    EXPECT_EQ(scan.stub->calls(), c.calls);
  }

  // A failed call or a refused endpoint leaves the queue waiting for new
  // endpoints; the channel closes, so C is never asked for.
  for (auto refused : {std::optional<pf::FlightEndpoint>{}, std::optional(located), std::optional(no_ticket)}) {
    Scan scan;
    scan.stub->on_do_get("A", {{served({{1}})}});
    scan.stub->on_do_get("B", {{{status_end(rpc::code::kNotFound, "no such ticket")}}});
    auto info = info_with({"A", "B", "C"});
    std::string error = "Io error: Some requested entity was not found, no such ticket";
    if (refused) {
      // Only the second endpoint changes. A is read before it and shows that earlier batches are
      // kept, and C after it shows where fetching stops.
      info.endpoint[1] = *refused;
      error = refused->ticket ? "Ipc error: Flight endpoint has a location; only this service's endpoints are read"
                              : "Ipc error: Flight endpoint did not contain a ticket";
    }
    SCOPED_TRACE(error);
    auto it = scan.start(std::move(info));
    EXPECT_EQ(drain(it), (std::vector<std::string>{"[1]", error, "end"}));
    auto calls = scan.stub->calls();
    // The list is not compared whole, because what lies between A and C depends on how the second
    // endpoint fails.
    EXPECT_EQ(calls.front(), "DoGet A");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DoGet C"), 0);
  }
}

// ---- one answer ----

// Reads one DoGet answer to its end: "[1,2]" per batch, the display of the
// error that ends it, or "end".
std::vector<std::string> read_answer(FlightStub& stub) {
  return run([&]() -> asio::awaitable<std::vector<std::string>> {
    // The deleter does nothing because the stub belongs to the caller, typically on its stack.
    // This holds because run() returns only after the coroutine, and the client in it, are gone.
    FlightClient client(std::shared_ptr<FlightStub>(&stub, [](FlightStub*) {}));
    std::vector<std::string> out;
    auto stream = co_await client.do_get(pf::Ticket{Bytes::copy_of("A")});
    if (!stream) {
      out.push_back(stream.error().text());
      co_return out;
    }
    for (;;) {
      auto item = co_await stream->next();
      if (!item) {
        out.push_back(item.error().text());
        // Unlike drain, this stops at the first error: within a single answer nothing comes after
        // it.
        co_return out;
      }
      if (!*item) break;
      const auto& col = (**item).columns.at(0);
      const auto* v = reinterpret_cast<const int32_t*>(col->buffers.at(1).data());
      std::string text = "[";
      for (int64_t k = 0; k < (**item).length; ++k) text += (k ? "," : "") + std::to_string(v[k]);
      out.push_back(text + "]");
    }
    out.push_back("end");
    co_return out;
  }());
}

struct AnswerCase {
  const char* name;
  std::vector<rpc::Frame> frames;
  std::vector<std::string> items;  // as read_answer gives them
};

// Each answer read as a transport gives it with every frame at hand, and one
// frame at a time.
template <std::size_t N>
void expect_read_each_way(const AnswerCase (&cases)[N]) {
  for (const auto& c : cases) {
    for (bool one_at_a_time : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_at_a_time ? ", one at a time" : ", all at hand"));
      // A fresh stub for each read, so no script or log carries over; the frames are copied from
      // the case, which serves both ways of reading.
      FlightStub stub;
      FlightStub::Answer answer{c.frames};
      answer.one_at_a_time = one_at_a_time;
      stub.on_do_get("A", {answer});
      EXPECT_EQ(read_answer(stub), c.items);
    }
  }
}

TEST(FlightAnswer, MessagesTakenAheadComeOutInTheirTurn) {
  // While a batch is decoded, the next message already received is taken
  // ahead; what that message holds, failures included, still comes out in
  // order, exactly as when each message arrives only once asked for.
  auto with = [](std::vector<rpc::Frame> middle, rpc::Frame end) {
    // Puts a schema and [1] in front of the given frames. While [1] is being decoded, the first of
    // those frames is the one that may be taken ahead.
    std::vector<rpc::Frame> f{frame_of(schema_data(int_schema())), frame_of(batch_data({1}))};
    f.insert(f.end(), middle.begin(), middle.end());
    f.push_back(std::move(end));
    return f;
  };
  pf::FlightData bad_header = batch_data({5});
  bad_header.data_header = Bytes::copy_of("not a flatbuffer");
  // A batch's body whose header was lost on the way, and a message that
  // carries app metadata alone.
  pf::FlightData headerless = batch_data({5, 6});
  // The two int32 values leave a body of 8 bytes, the size the error names.
  headerless.data_header = {};
  pf::FlightData metadata_only;
  metadata_only.app_metadata = Bytes::copy_of("progress");
  // One byte over the limit: 4194305 against 4194304.
  const auto oversized = rpc::Frame::of_message(Bytes::from_string(std::string(kMaxReceivedMessage + 1, '\0')));
  // In every case [1] must come out before whatever follows it. Where a message is faulty, a good
  // batch stands behind it and must not appear, since the error ends the answer.
  const AnswerCase cases[] = {
      {"batches", with({frame_of(batch_data({2})), frame_of(batch_data({3, 4}))}, ok_end()),
       {"[1]", "[2]", "[3,4]", "end"}},
      {"a message without a header between batches", with({frame_of(pf::FlightData{}), frame_of(batch_data({2}))}, ok_end()),
       {"[1]", "[2]", "end"}},
      {"app metadata alone between batches", with({frame_of(metadata_only), frame_of(batch_data({2}))}, ok_end()),
       {"[1]", "[2]", "end"}},
      {"a body without its header", with({frame_of(headerless), frame_of(batch_data({2}))}, ok_end()),
       {"[1]", "Arrow error: Ipc error: a message body of 8 bytes came without its header"}},
      {"the status after the last batch", with({}, status_end(rpc::code::kInternal, "lost")),
       {"[1]", "Internal error, lost"}},
      {"a message that is no FlightData",
       with({rpc::Frame::of_message(Bytes::copy_of("\xFF\xFF")), frame_of(batch_data({2}))}, ok_end()),
       {"[1]", "Internal error, failed to decode Protobuf message: invalid varint"}},
      {"an oversized message", with({oversized, frame_of(batch_data({2}))}, ok_end()),
       {"[1]", "Operation was attempted past the valid range, Error, decoded message length too large: found 4194305 "
               "bytes, the limit is: 4194304 bytes"}},
      {"a header that does not decode", with({frame_of(bad_header), frame_of(batch_data({2}))}, ok_end()),
       {"[1]", "Arrow error: Ipc error: the message header (16 bytes) is no valid flatbuffer Message"}},
  };
  expect_read_each_way(cases);
}

TEST(FlightAnswer, AnAnswerWithoutADataMessageIsAnError) {
  // An answer that ends well before any message with an IPC header has no
  // schema to read its rows by: the Flight client's error, not an empty
  // answer. A schema alone is an answer without rows.
  pf::FlightData metadata_only;
  metadata_only.app_metadata = Bytes::copy_of("progress");
  const std::vector<std::string> never = {"Protocol error: Server never sent a data message"};
  // The missing-message error is for answers that end with OK. A failing status is reported as
  // itself, even when no message came before it.
  const AnswerCase cases[] = {
      {"no message", {ok_end()}, never},
      {"app metadata alone", {frame_of(metadata_only), frame_of(metadata_only), ok_end()}, never},
      {"an empty message", {frame_of(pf::FlightData{}), ok_end()}, never},
      {"a status and no message", {status_end(rpc::code::kInternal, "lost")}, {"Internal error, lost"}},
      {"a schema alone", {frame_of(schema_data(int_schema())), ok_end()}, {"end"}},
      {"app metadata, then a schema", {frame_of(metadata_only), frame_of(schema_data(int_schema())), ok_end()},
       {"end"}},
  };
  expect_read_each_way(cases);
}

// ---- the poll task ----

TEST(FlightPoll, ForwardsOnlyNewEndpointsAskingWithTheLastDescriptor) {
  Scan scan;
  const std::vector<std::string> five{"A", "B", "C", "D", "E"};
  // The lists are cumulative, and the second one is shorter. The poll with d1 adds D and E to the
  // A, B and C known from the start; those with d2 and d3 bring nothing new, and the last carries
  // no descriptor, so polling stops. Neither a repeated nor a vanished endpoint may change what is
  // fetched.
  scan.stub->on_poll({
      poll_answer(poll_of(info_with({"A", "B", "C", "D", "E"}), descriptor("d2"))),
      poll_answer(poll_of(info_with({"A", "B"}), descriptor("d3"))),
      poll_answer(poll_of(info_with({"A", "B", "C", "D", "E"}), std::nullopt)),
  });
  // The value is the character code of the ticket, 65 for A up to 69 for E, so each batch tells
  // which endpoint it came from.
  for (const auto& t : five) scan.stub->on_do_get(t, {{served({{static_cast<int32_t>(t[0])}})}});
  auto it = scan.start(info_with({"A", "B", "C"}), descriptor("d1"));
  EXPECT_EQ(drain(it), (std::vector<std::string>{"[65]", "[66]", "[67]", "[68]", "[69]", "end"}));
  auto calls = scan.stub->calls();
  std::vector<std::string> polls, gets;
  // Polls and fetches run in separate tasks and may interleave in any way, so the two kinds are
  // split and only the order within each is checked.
  for (const auto& c : calls) (c.rfind("Poll", 0) == 0 ? polls : gets).push_back(c);
  EXPECT_EQ(polls, (std::vector<std::string>{"PollFlightInfo d1", "PollFlightInfo d2", "PollFlightInfo d3"}));
  EXPECT_EQ(gets, (std::vector<std::string>{"DoGet A", "DoGet B", "DoGet C", "DoGet D", "DoGet E"}));
}

TEST(FlightPoll, AFailedPollIsOneItemAfterTheQueuedBatches) {
  struct Case {
    FlightStub::Answer answer;
    std::string error;
  } cases[] = {
      {{{status_end(rpc::code::kPermissionDenied, "no")}}, "Io error: The caller does not have permission to execute the specified operation, no"},
      {poll_answer(poll_of(std::nullopt, descriptor("d2"))), "Ipc error: PollInfo.info missing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    Scan scan;
    scan.stub->on_poll({c.answer});
    scan.stub->on_do_get("A", {{served({{1}, {2}})}});
    auto it = scan.start(info_with({"A"}), descriptor("d1"));
    auto items = drain(it);
    // The error may come between A's batches, never before those queued ahead of it.
    ASSERT_EQ(items.size(), 4u);
    // Two batches, one error and the end: wherever the error falls, the end must come after it.
    EXPECT_EQ(items.back(), "end");
    EXPECT_EQ(std::count(items.begin(), items.end(), c.error), 1);
    // With the error taken out, the batches must still be in order.
    std::vector<std::string> batches;
    for (const auto& s : items)
      if (s[0] == '[') batches.push_back(s);
    EXPECT_EQ(batches, (std::vector<std::string>{"[1]", "[2]"}));
  }
}

TEST(FlightPoll, ThePollIsAbandonedWhenNobodyFetches) {
  Scan scan;
  // An answer without frames whose hang flag is set: the poll stays open until it is cancelled.
  scan.stub->on_poll({{{}, true}});
  {
    auto it = scan.start(info_with({}), descriptor("d1"));
    // Makes sure the poll is under way before the reader goes. Otherwise the task could be
    // cancelled before it calls, and there would be no open call to abandon.
    ASSERT_TRUE(scan.stub->wait_calls(1));
  }  // the reader goes: both tasks are cancelled
  // The second entry is the note written as the waiting call is torn down.
  ASSERT_TRUE(scan.stub->wait_calls(2));
  EXPECT_EQ(scan.stub->calls(), (std::vector<std::string>{"PollFlightInfo d1", "cancelled"}));
}

// ---- an exception that escapes a task ----

TEST(FlightTasks, AnEscapedExceptionIsOneErrorItemThenTheEnd) {
  // No frames, no hang, only the exception, which escapes the call instead of becoming a status.
  const FlightStub::Answer out_of_memory{{}, false, std::make_exception_ptr(std::bad_alloc())};
  const FlightStub::Answer broken{{}, false, std::make_exception_ptr(std::logic_error("broken invariant"))};
  const std::string fetch_memory = "Memory error: the Flight fetch task ran out of memory";
  struct Case {
    const char* name;
    std::optional<FlightStub::Answer> poll;  // none: the first FlightInfo is complete
    FlightStub::Answer b;
    std::vector<std::string> items;
  } cases[] = {
      // As after a failed call: C, still queued, is never fetched.
      {"fetch task, bad_alloc", std::nullopt, out_of_memory, {"[1]", fetch_memory, "end"}},
      {"fetch task, logic_error", std::nullopt, broken,
       {"[1]", "External error: the Flight fetch task failed: broken invariant", "end"}},
      // As after a failed poll: the fetch task still reads the endpoints it has.
      {"poll task, bad_alloc", out_of_memory, {served({{2}})},
       {"[1]", "[2]", "[3]", "Memory error: the Flight poll task ran out of memory", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scan scan;
    scan.stub->on_do_get("A", {{served({{1}})}});
    scan.stub->on_do_get("B", {c.b});
    scan.stub->on_do_get("C", {{served({{3}})}});
    if (c.poll) scan.stub->on_poll({*c.poll});
    // The descriptor decides whether there is anything to poll; without one no poll is made, and
    // none is scripted.
    auto it = scan.start(info_with({"A", "B", "C"}), c.poll ? std::optional(descriptor("d1")) : std::nullopt);
    auto items = drain(it);
    if (c.poll) {
      // The poll's error may come between the fetch task's items.
      std::sort(items.begin(), items.end() - 1);
      // Both lists are sorted except for their last item, so "end" must still come last while the
      // error may sit anywhere before it.
      auto want = c.items;
      std::sort(want.begin(), want.end() - 1);
      EXPECT_EQ(items, want);
    } else {
      EXPECT_EQ(items, c.items);
    }
  }
}

// ---- the reader and the C stream ----

TEST(FlightReader, NoEndpointsIsTheSchemaThenTheEnd) {
  Scan scan;
  auto it = std::make_unique<FlightBatchIter>(scan.start(info_with({})));
  ArrowArrayStream stream;
  // The stream takes ownership of the reader, and from here on it is reached and ended through the
  // C callbacks alone.
  arrow_ipc::export_stream(std::move(it), &stream);
  ArrowSchema schema;
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  // In the Arrow C data interface "+s" is a struct: the batch's columns are exported as the
  // children of one struct.
  EXPECT_STREQ(schema.format, "+s");
  schema.release(&schema);
  ArrowArray array;
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  // A return of 0 with no release callback is how the C stream interface says that the stream is
  // over.
  EXPECT_EQ(array.release, nullptr);
  stream.release(&stream);
}

TEST(FlightReader, ErrorCodesOfTheStream) {
  Scan scan;
  scan.stub->on_do_get("A", {{{status_end(rpc::code::kNotFound, "gone")}}});
  scan.stub->on_do_get("C", {{served({{5}})}});
  auto info = info_with({"A", "B", "C"});
  // B has no ticket, but the failure of A stops the fetching before B is looked at, so its error
  // never shows and C is not read.
  info.endpoint[1].ticket.reset();
  auto it = std::make_unique<FlightBatchIter>(scan.start(std::move(info)));
  ArrowArrayStream stream;
  arrow_ipc::export_stream(std::move(it), &stream);
  ArrowArray array;
  // A failed call is an I/O error, 5 (EIO), while an endpoint that cannot be used, as in the
  // second scan, is 22 (EINVAL).
  EXPECT_EQ(stream.get_next(&stream, &array), 5);
  EXPECT_EQ(std::string(stream.get_last_error(&stream)), "Io error: Some requested entity was not found, gone");
  // After the failure the queue waits for new endpoints; none come.
  EXPECT_EQ(stream.get_next(&stream, &array), 0);
  EXPECT_EQ(array.release, nullptr);
  stream.release(&stream);

  Scan second;
  auto info2 = info_with({"B"});
  info2.endpoint[0].ticket.reset();
  auto it2 = std::make_unique<FlightBatchIter>(second.start(std::move(info2)));
  // The struct was released above, so it can be filled again for the second reader.
  arrow_ipc::export_stream(std::move(it2), &stream);
  EXPECT_EQ(stream.get_next(&stream, &array), 22);
  EXPECT_EQ(std::string(stream.get_last_error(&stream)), "Ipc error: Flight endpoint did not contain a ticket");
  stream.release(&stream);
}

// A result that could not start for want of memory: get_schema and the one
// item answer the memory error (ENOMEM), then the stream ends.
TEST(FlightReader, AFailedStartIsTheMemoryErrorOfItsStream) {
  auto it = std::make_unique<FlightBatchIter>(
      FlightBatchIter::failed(arrow_ipc::Error::memory("out of memory while decoding the schema")));
  // There is no schema to give, so callers must be ready for a null pointer here.
  EXPECT_EQ(it->schema(), nullptr);
  ArrowArrayStream stream;
  arrow_ipc::export_stream(std::move(it), &stream);
  const std::string text = "Memory error: out of memory while decoding the schema";
  ArrowSchema schema;
  EXPECT_EQ(stream.get_schema(&stream, &schema), 12);
  EXPECT_EQ(std::string(stream.get_last_error(&stream)), text);
  ArrowArray array;
  EXPECT_EQ(stream.get_next(&stream, &array), 12);
  EXPECT_EQ(std::string(stream.get_last_error(&stream)), text);
  EXPECT_EQ(stream.get_next(&stream, &array), 0);
  EXPECT_EQ(array.release, nullptr);
  // The error was used up as an item, but the schema is still missing, so asking for it fails
  // again even after the end.
  EXPECT_EQ(stream.get_schema(&stream, &schema), 12);
  stream.release(&stream);
}

TEST(FlightReader, AdvanceAndNth) {
  Scan scan;
  scan.stub->on_do_get("A", {{served({{1}, {2}, {3}, {4}})}});
  auto it = scan.start(info_with({"A"}));
  // advance_by returns how many steps it could not take, so 0 means that it skipped [1]. nth(1)
  // then skips [2] and returns [3], which leaves [4] for drain.
  EXPECT_EQ(it.advance_by(1), 0u);
  auto third = it.nth(1);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->length, 1);
  EXPECT_EQ(drain(it), (std::vector<std::string>{"[4]", "end"}));
  // The reader is at its end, so none of the three steps can be taken.
  EXPECT_EQ(it.advance_by(3), 3u);
  auto past = it.nth(2);
  ASSERT_TRUE(past);
  // Going past the end is a success without a batch, not an error.
  EXPECT_FALSE(*past);
}

TEST(FlightReader, RefusedOnARuntimeThread) {
  Scan scan;
  auto it = scan.start(info_with({}));
  auto r = rt::block_on([&]() -> asio::awaitable<int> {
    // next() blocks its thread, and on a runtime thread that could hold up the very tasks that
    // feed the reader. It has to refuse with an error; a result of 0 here would mean that it went
    // ahead.
    auto n = it.next();
    co_return n ? 0 : n.error().errno_code();
  }());
  EXPECT_EQ(r, 22);
}

// The signal check of the wait: a fake interpreter whose handler raises once.
class FakeInterrupt : public client_core::PyErrHandle {
 public:
  std::string text() const override { return "KeyboardInterrupt: "; }
  std::string debug() const override { return text(); }
};
// Global because the checker is a plain function without state of its own; atomic because it need
// not run on the thread that sets the count.
std::atomic<int> g_interrupts{0};
client_core::PyErrBox interrupt_once() {
  // fetch_sub returns the value before the subtraction. Starting from 1, the first check raises,
  // and later ones see 0 or less and report nothing.
  if (g_interrupts.fetch_sub(1) > 0) return std::make_unique<FakeInterrupt>();
  return nullptr;
}

TEST(FlightReader, AnInterruptIsAnErrorItemAndTheBatchComesNext) {
  // The batch channel is fed by hand: the item arrives after the interrupt.
  auto tx_rx = rt::make_channel<BatchItem>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  auto schema = arrow_ipc::decode_encapsulated_schema(encapsulate(int_schema()));
  ASSERT_TRUE(schema);
  // With an empty task set nothing feeds the channel, so the first next() can only be ended by the
  // signal check.
  FlightBatchIter it(rt::TaskSet(), *schema, std::move(rx));
  g_interrupts = 1;
  rt::set_signal_checker(&interrupt_once);
  auto first = it.next();
  // The checker is removed before the first assertion: a fatal one returns at once and would leave
  // it installed for the tests that follow.
  rt::set_signal_checker(nullptr);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().errno_code(), 22);
  EXPECT_EQ(first.error().text(), "External error: KeyboardInterrupt: ");
  arrow_ipc::StreamDecoder d;
  auto h = int_schema();
  // The decoder has to see the schema before it can read a batch, so the header is given to it
  // without a body first.
  ASSERT_TRUE(d.decode(h, arrow_ipc::Buffer()));
  auto data = batch_data({42});
  auto batch = decode_flight_data(d, data);
  ASSERT_TRUE(batch && *batch);
  // The channel has room for one item and is empty, so the send is accepted and hands nothing
  // back.
  EXPECT_FALSE(tx.try_send(BatchItem(std::move(**batch))));
  // Dropping the sender closes the channel. Without this, drain would get [42] and then wait for
  // an item that never comes.
  tx.reset();
  EXPECT_EQ(drain(it), (std::vector<std::string>{"[42]", "end"}));
}

TEST(FlightReceiveMemory, ThresholdsTheEnvironmentSetsAreLeftAlone) {
  struct Case {
    std::map<std::string, std::string> env;
    bool set_by_environment;
  };
  // What counts is whether a threshold is set, not its value: "0" counts too. GLIBC_TUNABLES
  // counts only if one of its colon-separated entries names such a threshold, so an arena limit
  // alone does not.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"MALLOC_TRIM_THRESHOLD_", "1000000"}}, true},
      {{{"MALLOC_MMAP_THRESHOLD_", "0"}}, true},
      {{{"MALLOC_TOP_PAD_", "0"}}, true},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}, false},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=1"}}, true},
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536"}}, true},
      {{{"MALLOC_ARENA_MAX", "2"}}, false},
  };
  for (const auto& c : cases) {
    // Takes the place of getenv, null for an unset name included, so the process's own environment
    // is neither read nor changed. The pointer stays valid because the map outlives the call.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(malloc_thresholds_from_environment(lookup), c.set_by_environment)
        << (c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
  // Once per process, from any thread.
  std::thread other([] { keep_receive_memory(); });
  // This call may overlap with the one in the other thread. The join comes before the test
  // returns, as destroying a thread that is still joinable ends the process.
  keep_receive_memory();
  other.join();
}

}  // namespace
}  // namespace ostrel_zurud::flight
