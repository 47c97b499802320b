// The receive path of a DoGet answer: a message that reaches the transport in
// several pieces is joined once, with its body on a 64-byte boundary, and the
// decoder then hands out batches whose buffers are that very storage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/runtime.hpp"
#include "grpc_transport/scheduler_channel.hpp"
#include "ostrel_zurud/flight/flight.hpp"
#include "oz_test/ipc_writer.hpp"

namespace ostrel_zurud::flight {
namespace {

using namespace arrow_ipc::testing;
using protos_common::Bytes;
namespace rt = client_core::runtime;
using namespace std::chrono_literals;
using Pieces = std::vector<std::span<const std::uint8_t>>;

Bytes bytes_of(const std::vector<uint8_t>& v) {
  return Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// A record batch of int32 values, with the descriptor and metadata the
// caller gives (they move the body further into the message).
pf::FlightData batch_data(const std::vector<int32_t>& values, std::string app_metadata = {},
                          std::optional<std::string> path = std::nullopt) {
  Body body;
  body.add_empty();
  body.add_values(values);
  const auto n = static_cast<int64_t>(values.size());
  pf::FlightData d;
  d.data_header = bytes_of(record_batch_message(n, {fb::FieldNode(n, 0)}, body));
  d.data_body = bytes_of(body.bytes);
  d.app_metadata = Bytes::copy_of(app_metadata);
  if (path) {
    d.flight_descriptor.emplace();
    d.flight_descriptor->type = pf::FlightDescriptor::kPath;
    d.flight_descriptor->path.push_back(*path);
  }
  return d;
}

std::vector<int32_t> iota_values(std::size_t n, int32_t first) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Cuts `s` into pieces of the given sizes in turn (the last one repeats).
Pieces cut(const std::string& s, std::vector<std::size_t> sizes) {
  Pieces out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t pos = 0, k = 0;
  while (pos < s.size()) {
    const std::size_t n = std::min(sizes[std::min(k++, sizes.size() - 1)], s.size() - pos);
    out.emplace_back(p + pos, n);
    pos += n;
  }
  return out;
}

// ---- the layout, without a transport ----

TEST(SplitAnswers, BodyOffsetIsFoundAcrossAnyCut) {
  const std::string body(300, '\xAB');
  auto with_body = [&](pf::FlightData d) {
    d.data_body = Bytes::copy_of(body);
    return d.encode_to_string();
  };
  pf::FlightData plain = batch_data({1, 2, 3});
  pf::FlightData no_body;
  no_body.data_header = plain.data_header;
  const std::string body_tag_first = "\xC2\x3E\xAC\x02" + body + plain.encode_to_string().substr(0, 2);
  struct Case {
    const char* name;
    std::string message;
    bool has_body;
  } cases[] = {
      {"header and body", with_body(batch_data({1, 2, 3})), true},
      {"descriptor, metadata, body", with_body(batch_data({1}, std::string(200, 'm'), "p")), true},
      // A later occurrence replaces the earlier one when decoded.
      {"two bodies", with_body(plain) + with_body(pf::FlightData{}), true},
      {"a field cut short after the body", body_tag_first, false},
      {"no body", no_body.encode_to_string(), false},
      {"truncated body", with_body(plain).substr(0, with_body(plain).size() - 1), false},
      {"group wire type", "\x0B\x0C" + with_body(plain), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // The body's bytes are the only run of 0xAB: the last one is where it starts.
    const std::size_t at = c.message.rfind(body);
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{1}, {2, 7}, {1000000}, {141, 1, 40}}) {
      const auto found = flight_data_body_offset(cut(c.message, sizes));
      if (c.has_body) {
        EXPECT_EQ(found, std::optional<std::size_t>(at)) << c.name << ", cut " << sizes[0];
      } else {
        EXPECT_EQ(found, std::nullopt) << c.name << ", cut " << sizes[0];
      }
    }
  }
  // An empty body still has a place (the message's end).
  pf::FlightData empty_body = plain;
  empty_body.data_body = {};
  const std::string e = empty_body.encode_to_string() + std::string("\xC2\x3E\x00", 3);
  EXPECT_EQ(flight_data_body_offset(cut(e, {3})), std::optional<std::size_t>(e.size()));
}

TEST(SplitAnswers, JoinPutsTheNamedOffsetOnABoundary) {
  std::string s(1000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
  for (std::size_t at : {0u, 1u, 63u, 64u, 142u, 182u, 999u}) {
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{1000}, {1, 500}, {333}}) {
      Bytes joined = Bytes::join(cut(s, sizes), at, 64);
      ASSERT_EQ(joined.view(), s) << at;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(joined.data() + at) % 64, 0u) << at;
    }
  }
  EXPECT_EQ(Bytes::join(cut(s, {10}), 5000, 64).view(), s);  // past the end: no constraint
  EXPECT_EQ(Bytes::join(cut(s, {10})).view(), s);
  EXPECT_TRUE(Bytes::join({}).empty());
}

TEST(SplitAnswers, JoinWritesIntoTheGivenStorageOrFallsBack) {
  std::string s(5000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13);
  std::vector<std::size_t> asked;
  std::weak_ptr<const void> given;
  const Bytes::Allocator from_test = [&](std::size_t size) {
    asked.push_back(size);
    auto block = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size]);
    given = block;
    return Bytes::Storage{block, block.get()};
  };
  {
    Bytes joined = Bytes::join(cut(s, {1000, 7}), 142, 64, from_test);
    ASSERT_EQ(asked, std::vector<std::size_t>{5000 + 63});  // room to move the offset onto a boundary
    ASSERT_EQ(joined.view(), s);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(joined.data() + 142) % 64, 0u);
    EXPECT_FALSE(given.expired());  // the bytes keep the storage alive
  }
  EXPECT_TRUE(given.expired());
  // Storage the allocator cannot give: the join allocates itself.
  const Bytes::Allocator refusing = [](std::size_t) { return Bytes::Storage{}; };
  Bytes fallback = Bytes::join(cut(s, {999}), 182, 64, refusing);
  EXPECT_EQ(fallback.view(), s);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fallback.data() + 182) % 64, 0u);
}

// ---- through a real channel ----

// Answers every call with the same encoded messages, then OK.
class FixedAnswerService : public grpc::CallbackGenericService {
 public:
  explicit FixedAnswerService(std::vector<std::string> messages) : messages_(std::move(messages)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(messages_);
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(const std::vector<std::string>& messages) : messages_(messages) { StartRead(&request_); }
    void OnReadDone(bool) override { write_next(); }
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::CANCELLED);
      write_next();
    }
    void OnDone() override { delete this; }

   private:
    void write_next() {
      if (next_ == messages_.size()) return Finish(grpc::Status::OK);
      grpc::Slice slice(messages_[next_++]);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }
    const std::vector<std::string>& messages_;
    std::size_t next_ = 0;
    grpc::ByteBuffer request_, out_;
  };
  std::vector<std::string> messages_;
};

// Keeps every message frame as the transport delivered it.
class Recorder : public rpc::Service {
 public:
  explicit Recorder(rpc::ServicePtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<rpc::CallResult> call(rpc::Request r) override {
    auto answer = co_await inner_->call(std::move(r));
    if (answer) answer->body = std::make_unique<RecordingBody>(std::move(answer->body), *this);
    co_return answer;
  }
  std::vector<Bytes> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  struct RecordingBody : rpc::Body {
    RecordingBody(std::unique_ptr<rpc::Body> b, Recorder& r) : inner(std::move(b)), rec(r) {}
    asio::awaitable<rpc::Frame> next() override {
      rpc::Frame f = co_await inner->next();
      if (!f.is_end()) {
        std::lock_guard lock(rec.mu_);
        rec.messages_.push_back(f.message);
      }
      co_return f;
    }
    std::optional<rpc::Frame> next_received() override {
      auto f = inner->next_received();
      if (f) {
        std::lock_guard lock(rec.mu_);
        rec.messages_.push_back(f->message);
      }
      return f;
    }
    std::unique_ptr<rpc::Body> inner;
    Recorder& rec;
  };
  rpc::ServicePtr inner_;
  std::mutex mu_;
  std::vector<Bytes> messages_;
};

// A loopback server answering every call with `messages`, and a plaintext
// channel to it as the scheduler client makes it.
struct FixedAnswerServer {
  explicit FixedAnswerServer(std::vector<std::string> messages) : service(std::move(messages)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
    if (!server || port <= 0) return;
    grpc_transport::SchedulerChannelConfig config;
    config.scheme = "http";
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(port);
    config.user_agent = "receive-test";
    auto prepared = grpc_transport::prepare_scheduler_channel(config);
    if (!prepared) return;
    auto connected = *rt::block_on(prepared->connect());
    if (connected) channel = *connected;
  }
  ~FixedAnswerServer() {
    if (server) server->Shutdown();
  }
  FixedAnswerService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  rpc::ServicePtr channel;  // none when the server or the channel did not come up
};

TEST(ReadAhead, MessagesReceivedAreTakenWithoutWaitingAndTheEndComesInItsTurn) {
  std::vector<std::string> wire;
  for (int i = 0; i < 12; ++i) wire.push_back("message " + std::to_string(i) + std::string(100000, 'x'));
  FixedAnswerServer local(wire);
  ASSERT_TRUE(local.channel);
  auto& channel = local.channel;

  struct Seen {
    std::vector<std::string> messages;
    std::size_t taken_ahead = 0;
    std::optional<rpc::Frame> after_the_last;  // what next_received gave once all were taken
    rpc::Frame end;
  };
  auto seen = *rt::block_on([&]() -> asio::awaitable<Seen> {
    Seen out;
    rpc::Request req = rpc::make_request(pf::kServiceName, "DoGet", Bytes::copy_of("t"), {}, true);
    req.extensions.insert(rpc::ReadAhead{});
    auto answer = co_await channel->call(std::move(req));
    if (!answer) co_return out;
    auto& body = *answer->body;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Every message but the first is waited for only through next_received:
    // reading ahead, the transport receives each while the last is held.
    rpc::Frame first = co_await body.next();
    out.messages.push_back(first.message.to_string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (out.messages.size() < wire.size() && std::chrono::steady_clock::now() < deadline) {
      if (auto f = body.next_received()) {
        out.messages.push_back(f->message.to_string());
        ++out.taken_ahead;
        continue;
      }
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The end has arrived by now (the server finished), yet it is next()'s.
    timer.expires_after(200ms);
    co_await timer.async_wait(asio::use_awaitable);
    out.after_the_last = body.next_received();
    out.end = co_await body.next();
    co_return out;
  }());
  EXPECT_EQ(seen.messages, wire);
  EXPECT_EQ(seen.taken_ahead, wire.size() - 1);
  EXPECT_FALSE(seen.after_the_last.has_value());
  EXPECT_TRUE(seen.end.is_end());
  EXPECT_TRUE(seen.end.status.ok()) << seen.end.status.message;
}

// Taken as fast as they come, by turns without waiting and by waiting, many
// small messages still come in the order sent: the transport never lets a
// later message overtake one it is still handing over.
TEST(ReadAhead, MessagesTakenAsTheyArriveKeepTheirOrder) {
  std::vector<std::string> wire;
  for (int i = 0; i < 3000; ++i) wire.push_back(std::to_string(i) + std::string(i % 97, 'y'));
  FixedAnswerServer local(wire);
  ASSERT_TRUE(local.channel);
  auto& channel = local.channel;
  for (int round = 0; round < 4; ++round) {
    auto seen = *rt::block_on([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      rpc::Request req = rpc::make_request(pf::kServiceName, "DoGet", Bytes::copy_of("t"), {}, true);
      req.extensions.insert(rpc::ReadAhead{});
      auto answer = co_await channel->call(std::move(req));
      if (!answer) co_return out;
      auto& body = *answer->body;
      for (;;) {
        if (auto f = body.next_received()) {
          out.push_back(f->message.to_string());
          continue;
        }
        rpc::Frame f = co_await body.next();
        if (f.is_end()) break;
        out.push_back(f.message.to_string());
      }
      co_return out;
    }());
    ASSERT_EQ(seen.size(), wire.size()) << "round " << round;
    for (std::size_t i = 0; i < wire.size(); ++i)
      ASSERT_EQ(seen[i], wire[i]) << "round " << round << ", message " << i;
  }
}

bool inside(const std::uint8_t* p, const Bytes& storage) {
  return p >= storage.data() && p < storage.data() + storage.size();
}

TEST(SplitAnswers, BatchesShareTheOneCopyTheChannelMade) {
  // Bodies of a few hundred KiB to MiBs come in many slices; the metadata
  // and descriptor put them at offsets a plain join would leave unaligned.
  const std::vector<pf::FlightData> batches = {
      batch_data(iota_values(300000, 0)),
      batch_data(iota_values(250001, 7), std::string(33, 'a'), "ticket"),
      batch_data(iota_values(700000, -5), std::string(141, 'b')),
  };
  pf::FlightData schema;
  schema.data_header = bytes_of(schema_message({int_field("x", 32)}));
  std::vector<std::string> wire{schema.encode_to_string()};
  for (const auto& b : batches) wire.push_back(b.encode_to_string());

  FixedAnswerServer local(wire);
  ASSERT_TRUE(local.channel);
  auto recorder = std::make_shared<Recorder>(local.channel);

  struct Seen {
    std::vector<arrow_ipc::RecordBatch> batches;
    std::optional<FlightError> error;
  };
  auto seen = *rt::block_on([&]() -> asio::awaitable<Seen> {
    FlightClient client(recorder);
    Seen out;
    auto stream = co_await client.do_get(pf::Ticket{Bytes::copy_of("t")});
    if (!stream) {
      out.error = std::move(stream.error());
      co_return out;
    }
    for (;;) {
      auto item = co_await stream->next();
      if (!item) {
        out.error = std::move(item.error());
        break;
      }
      if (!*item) break;
      out.batches.push_back(std::move(**item));
    }
    co_return out;
  }());
  ASSERT_FALSE(seen.error) << seen.error->text();
  ASSERT_EQ(seen.batches.size(), batches.size());
  const auto received = recorder->messages();
  ASSERT_EQ(received.size(), wire.size());

  for (std::size_t i = 0; i < batches.size(); ++i) {
    const Bytes& message = received[i + 1];
    ASSERT_EQ(message.view(), wire[i + 1]) << i;
    auto data = pf::FlightData::decode(message);
    ASSERT_TRUE(data);
    // The body sits on a boundary of the joined message ...
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data->data_body.data()) % 64, 0u) << i;
    // ... and the batch's values are read from there, not from a second copy.
    const auto& values = seen.batches[i].columns.at(0)->buffers.at(1);
    // (the values are the body's first buffer).
    EXPECT_TRUE(inside(values.data(), message)) << i;
    EXPECT_EQ(values.data(), data->data_body.data()) << i;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(values.data()), values.size()),
              batches[i].data_body.view().substr(0, static_cast<std::size_t>(values.size())))
        << i;
  }
}

}  // namespace
}  // namespace ostrel_zurud::flight
