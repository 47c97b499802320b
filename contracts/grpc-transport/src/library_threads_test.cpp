// The watch of the library's thread starts. A failed library stays failed for
// its process, and the watch is put in place once per process, so each case
// runs in a process of its own (gtest's re-executed child), bounded by an
// alarm: a child that hangs ends with SIGALRM, which its parent reports.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "grpc_transport/channel.hpp"
#include "grpc_transport/scheduler_channel.hpp"
#include "library_threads.hpp"
#include "oz_test/in_child.hpp"
#include "oz_test/no_room_for_threads.hpp"
#include "oz_test/peer_test.hpp"
#include "oz_test/test_io.hpp"
#include "protos_client_compute/client.hpp"

namespace rpc = protos_common::rpc;
namespace detail = grpc_transport::detail;
using namespace std::chrono_literals;

namespace {

using oz_test::run;

// Runs a case's body in the child, within a bound, and ends the child with
// its outcome as its status. The child's failed expectations reach the
// parent only through its standard error (oz_test::exit_code_of writes
// them), which the parent shows; nothing of a failed library is torn down on
// the way out. The child is gtest's re-executed one, not a fork: the watch
// and a failed library must be the child's own, and so must its service.
template <class Body>
[[noreturn]] void in_child(Body body) {
  ::alarm(60);
  std::_Exit(oz_test::exit_code_of(body));
}

// What a thread start answers when it does not pass through the watch.
int plain_start() {
  pthread_t thread;
  const int r = ::pthread_create(&thread, nullptr, [](void* arg) { return arg; }, nullptr);
  if (r == 0) ::pthread_join(thread, nullptr);
  return r;
}

// This build's watch finds the library's thread start: were it blind, a
// thread of the library that cannot start would leave calls waiting for ever.
TEST(LibraryThreadStarts, TheWatchFindsTheLibrarysThreadStart) {
  if (!detail::kThreadStartsWatched) GTEST_SKIP() << "the watch is not built for this architecture";
  EXPECT_GE(detail::watch_thread_starts(), 1) << "no entry of the library's objects leads to pthread_create";
}

// An object the watch meets: how it is named, linked and loaded (see
// CMakeLists.txt), and whether it is the copy of the library in which the
// module's own references resolve; else this test's own gRPC is that copy,
// and the object is someone else's.
struct LoadedObject {
  const char* name;
  const char* file;
  int mode;
  bool bound;
};

std::string object_path(const char* file) {
  return std::filesystem::canonical(std::string(OZ_THREAD_START_OBJECTS) + "/" + file);
}

// Its object's lines of /proc/self/maps: their ranges and protections.
std::vector<std::string> mappings(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      lines.push_back(line);
  return lines;
}

void PrintTo(const LoadedObject& object, std::ostream* out) { *out << object.file; }

class WatchedObjectTest : public ::testing::TestWithParam<LoadedObject> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In the child: the object loaded, the watch put in place, then its thread
// starts, the last after one that failed.
void observe(const LoadedObject& object) {
  const std::string path = object_path(object.file);
  void* handle = ::dlopen(path.c_str(), object.mode | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto start = reinterpret_cast<int (*)()>(::dlsym(handle, "fixture_start_thread"));
  auto write = reinterpret_cast<int (*)(int)>(::dlsym(handle, "fixture_write"));
  ASSERT_TRUE(start && write);
  const auto pages = mappings(path);
  ASSERT_FALSE(pages.empty());

  if (object.bound) {
    const void* const bound[] = {::dlsym(handle, "gpr_log")};
    ASSERT_NE(bound[0], nullptr);
    detail::watch_thread_starts_of(bound);
  } else {
    detail::watch_thread_starts();
  }
  EXPECT_EQ(mappings(path), pages) << "a page of the object changed its protection";
  EXPECT_EQ(write(1), 2) << "its writable data is writable";
  ASSERT_FALSE(detail::library_failure());
  {
    oz_test::NoRoomForThreads no_room;
    ASSERT_TRUE(no_room.ok());
    const int refused = plain_start();
    ASSERT_NE(refused, 0);
    EXPECT_EQ(start(), refused) << "the C library's answer, unchanged";
  }
  EXPECT_EQ(detail::library_failure().has_value(), object.bound) << "whether the watch saw the failed start";
  EXPECT_EQ(start(), 0) << "a start after a failed one reaches the C library";
  EXPECT_EQ(mappings(path), pages);
}

// The watch takes the copy of the library that the module is bound to,
// whatever its file is called, and no other, whatever that one defines or is
// called: a failed start in another copy leaves the module's gRPC sound. What
// it takes, it only observes: every start reaches the C library and its
// answer comes back unchanged, also after one failed, and every page of the
// object keeps its protection.
TEST_P(WatchedObjectTest, TheWatchObservesTheCopyOfTheLibraryTheModuleIsBoundTo) {
  if (!detail::kThreadStartsWatched) GTEST_SKIP() << "the watch is not built for this architecture";
  const LoadedObject& object = GetParam();
  EXPECT_EXIT(in_child([&object] { observe(object); }), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Objects, WatchedObjectTest,
    ::testing::Values(
        LoadedObject{"NamedAsTheLibrarysButDefiningNothingOfIt", "libgpr.so.1", RTLD_LAZY, false},
        LoadedObject{"AnotherCopyThatDefinesTheLibrarysFunctions", "libgpr-0d3c9b41.so.29.0.0", RTLD_LAZY, false},
        LoadedObject{"ARenamedCopyBoundLazily", "libgpr-5e2f1a70.so.29.0.0", RTLD_LAZY, true},
        LoadedObject{"BoundAtLoadInsideTheRegionMadeReadOnly", "libgpr.so.2", RTLD_NOW, true},
        // A slot in the region's last page, which the loader leaves writable
        // beside the object's writable data (64 KiB pages, a link for 4 KiB).
        LoadedObject{"BoundAtLoadInTheRegionsLastPartialPage", "libgpr.so.3", RTLD_NOW, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An object that holds the watch and is the one it is asked to take (the
// library linked into the module): its own start reaches pthread_create
// through that object's entries, which would then lead back to itself.
TEST(LibraryThreadStarts, TheWatchLeavesTheEntriesOfTheObjectThatHoldsIt) {
  if (!detail::kThreadStartsWatched) GTEST_SKIP() << "the watch is not built for this architecture";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(in_child([] {
                void* handle = ::dlopen(object_path("libholder.so").c_str(), RTLD_NOW | RTLD_LOCAL);
                ASSERT_NE(handle, nullptr) << ::dlerror();
                auto watch = reinterpret_cast<int (*)()>(::dlsym(handle, "fixture_watch_itself"));
                auto start = reinterpret_cast<int (*)()>(::dlsym(handle, "fixture_start_thread"));
                ASSERT_TRUE(watch && start);
                EXPECT_EQ(watch(), 0) << "entries of the watch's own object taken";
                EXPECT_EQ(start(), 0);
              }),
              ::testing::ExitedWithCode(0), "");
}

// Where the environment already holds glibc's malloc arenas to two or fewer,
// the failure's text does not advise it: MALLOC_ARENA_MAX, and the tunable,
// which glibc takes over it, the last of several it can read.
TEST(LibraryThreadStarts, TheArenaAdviceIsTakenWhereTheEnvironmentHoldsArenasToTwo) {
  struct Case {
    std::optional<std::string_view> malloc_arena_max, tunables;
    bool held;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"2", std::nullopt, true},
      {"1", std::nullopt, true},
      {"3", std::nullopt, false},
      {"", std::nullopt, false},
      {"0", std::nullopt, false},  // below glibc's least: not read
      {"two", std::nullopt, false},
      {"99999999999999999999", std::nullopt, false},
      {std::nullopt, "glibc.malloc.arena_max=2", true},
      {std::nullopt, "glibc.malloc.trim_threshold=1:glibc.malloc.arena_max=1", true},
      {std::nullopt, "glibc.malloc.arena_max=8", false},
      {std::nullopt, "glibc.malloc.arena_max=2:glibc.malloc.arena_max=8", false},
      {std::nullopt, "glibc.malloc.arena_max=8:glibc.malloc.arena_max=2", true},
      {std::nullopt, "glibc.malloc.arena_max=2:glibc.malloc.arena_max=0", true},
      {std::nullopt, "glibc.malloc.arena_max_x=2", false},
      {std::nullopt, "xglibc.malloc.arena_max=2", false},
      {"2", "glibc.malloc.arena_max=8", false},
      {"8", "glibc.malloc.arena_max=2", true},
      {"2", "glibc.malloc.arena_max=0", true},
      {"2", "glibc.malloc.trim_threshold=1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::arenas_held_to_two(c.malloc_arena_max, c.tunables), c.held)
        << "MALLOC_ARENA_MAX=" << c.malloc_arena_max.value_or("(unset)")
        << " GLIBC_TUNABLES=" << c.tunables.value_or("(unset)");
}

// A thread the library begins while its start holds them runs its own code
// only once the hold ends: its first allocation may take a descriptor for a
// moment, which the start's pollers could then not find. One begun with no
// hold runs at once.
TEST(LibraryThreadStarts, AThreadBegunWhileTheStartHoldsThemRunsOnceTheHoldEnds) {
  if (!detail::kThreadStartsWatched) GTEST_SKIP() << "the watch is not built for this architecture";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(in_child([] {
                void* handle = ::dlopen(object_path("libgpr.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
                ASSERT_NE(handle, nullptr) << ::dlerror();
                auto start = reinterpret_cast<int (*)()>(::dlsym(handle, "fixture_start_thread"));
                const void* const bound[] = {::dlsym(handle, "gpr_log")};
                ASSERT_TRUE(start && bound[0]);
                ASSERT_GT(detail::watch_thread_starts_of(bound), 0);
                std::atomic<bool> released{false};
                std::future<bool> ran;
                {
                  detail::LibraryStartsHeld held;
                  // The fixture joins the thread it begins: it returns once the thread's body ran.
                  ran = std::async(std::launch::async, [&] { return start() == 0 && released.load(); });
                  // Time for a thread that is not held to run.
                  EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
                  released = true;
                }
                ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
                EXPECT_TRUE(ran.get()) << "the thread ran while the start held them";
                EXPECT_EQ(start(), 0);
              }),
              ::testing::ExitedWithCode(0), "");
}

// The library's default event engine is made as the library starts and kept
// for the process: a channel made after the last one ended finds it and
// makes no poller of its own (two descriptors more than the start counted).
// Made again with each such channel, one made while the last one's engine
// was being destroyed held both pollers, and with no descriptor left for the
// second the library ended the process.
TEST(LibraryThreadStarts, TheDefaultEventEngineLivesAsLongAsTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(in_child([] {
                ASSERT_EQ(detail::start_library(), std::nullopt);
                const std::weak_ptr<grpc_event_engine::experimental::EventEngine> made =
                    grpc_event_engine::experimental::GetDefaultEventEngine();
                EXPECT_FALSE(made.expired()) << "the start's engine went with the last use that held it";
                {
                  auto channel = grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials());
                  channel->GetState(true);
                }
                EXPECT_EQ(grpc_event_engine::experimental::GetDefaultEventEngine(), made.lock())
                    << "a channel made after the last one ended made another engine";
              }),
              ::testing::ExitedWithCode(0), "");
}

constexpr const char* kFailed = "gRPC could not start a thread of its own: Resource temporarily unavailable (os error 11)";

// A thread of the library that cannot start, as a process meets it: what
// waited on the library ends at once, and so does every later call, with a
// text that says why.
class LibraryThreadsTest : public oz_test::PeerTest {
 protected:
  static void SetUpTestSuite() { start_service("grpc"); }
  void SetUp() override {
    oz_test::PeerTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  static rpc::ServicePtr plain_channel() {
    // A plain scheduler port reached through make_channel's TLS would fail
    // the handshake: the TLS port, trusted through SSL_CERT_FILE.
    auto made = grpc_transport::make_channel(
        {"https://127.0.0.1:" + std::to_string(service_->port("grpc", "port")), std::string("localhost"),
         std::nullopt, std::string("t/1")},
        oz_test::test_io().get_executor());
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  static void expect_refused(const rpc::Status& s) {
    EXPECT_EQ(s.code, rpc::code::kResourceExhausted);
    EXPECT_EQ(s.message.rfind(kFailed, 0), 0u) << s.message;
    EXPECT_NE(s.message.find("; no gRPC call can complete in this process any more: only a new process can make them"),
              std::string::npos)
        << s.message;
  }
  // In the child, with its own service (the re-executed child started one),
  // which it stops at the end: its exit runs no destructor that would
  // remove the service's state.
  template <class Body>
  static void with_own_service(Body body) {
    body();
    stop_service();
  }

  static void fails_at_first_use() {
    // Making the channel starts nothing of the library's.
    auto channel = plain_channel();
    ASSERT_TRUE(channel);
    protos_client_compute::ClientServiceClient client(channel);
    {
      oz_test::NoRoomForThreads no_room;
      ASSERT_TRUE(no_room.ok());
      auto r = run(client.get_compute_versions({}));
      ASSERT_FALSE(r);
      expect_refused(r.error());
    }
    ASSERT_TRUE(detail::library_failure());
    EXPECT_TRUE(service_->log("grpc").empty()) << "nothing reached the peer";

    grpc_transport::SchedulerChannelConfig config;
    config.scheme = "http";
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(service_->port("grpc", "plain_port"));
    config.user_agent = "t/1";
    auto prepared = grpc_transport::prepare_scheduler_channel(config);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().cause.value_or("").rfind(kFailed, 0), 0u) << prepared.error().text();
    EXPECT_TRUE(prepared.error().own_hint) << "a retry or a new query cannot mend it";
  }

  static void fails_during_a_call() {
    auto channel = plain_channel();
    ASSERT_TRUE(channel);
    protos_client_compute::ClientServiceClient client(channel);
    service_->script("grpc", "*", {{{"never", true}}});
    auto pending =
        asio::co_spawn(asio::make_strand(oz_test::test_io()), client.get_compute_versions({}), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service_->log("grpc").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service_->log("grpc").size(), 1u) << "the call reached the peer";
    // As a start that failed on one of the library's threads does.
    std::thread([] { detail::fail_library(EAGAIN); }).join();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the call in progress ended";
    auto r = pending.get();
    ASSERT_FALSE(r);
    expect_refused(r.error());

    auto next = run(client.get_compute_versions({}));
    ASSERT_FALSE(next);
    expect_refused(next.error());
    EXPECT_EQ(service_->log("grpc").size(), 1u) << "the next call was refused before it left";
  }
};

TEST_F(LibraryThreadsTest, AStartThatFailsAtTheLibrarysFirstUseFailsItsCallsAndConnections) {
  EXPECT_EXIT(in_child([] { with_own_service(fails_at_first_use); }), ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryThreadsTest, AStartThatFailsDuringACallEndsItAndRefusesTheNext) {
  EXPECT_EXIT(in_child([] { with_own_service(fails_during_a_call); }), ::testing::ExitedWithCode(0), "");
}

}  // namespace
