// libcurl failing under the transport, against the local service: calls of
// its multi interface that fail (this program is linked with those calls
// wrapped, see CMakeLists.txt) and allocations of its own that find no
// memory (its memory functions are this program's), and descriptors that
// ran out. A failure never leaves
// a call waiting, and its error says what failed. Each case runs in a child
// with a bound: what it catches is a call that waits for ever.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "contract_utils/text.hpp"
#include "ostrel_backend_client/client.hpp"
#include "oz_test/in_child.hpp"
#include "oz_test/peer_test.hpp"
#include "oz_test/test_io.hpp"

namespace {

// Which multi call fails while the seam is armed, and with what.
enum class Call { None, Add, Timer, Socket };
std::atomic<Call> g_failing{Call::None};
std::atomic<CURLMcode> g_code{CURLM_OK};
std::atomic<int> g_failed{0};

CURLMcode fails(Call call) {
  if (g_failing.load() != call) return CURLM_OK;
  ++g_failed;
  return g_code.load();
}

// libcurl's allocations of at least this many bytes fail while it is set.
std::atomic<std::size_t> g_refused_from{0};
std::atomic<int> g_refused{0};

bool refused(std::size_t size) {
  const std::size_t from = g_refused_from.load();
  if (from == 0 || size < from) return false;
  ++g_refused;
  return true;
}

void* curl_malloc(std::size_t size) { return refused(size) ? nullptr : std::malloc(size); }
void curl_free_fn(void* p) { std::free(p); }
void* curl_realloc(void* p, std::size_t size) { return refused(size) ? nullptr : std::realloc(p, size); }
char* curl_strdup(const char* s) { return refused(std::strlen(s) + 1) ? nullptr : ::strdup(s); }
void* curl_calloc(std::size_t n, std::size_t size) {
  return n && size > SIZE_MAX / n ? nullptr : refused(n * size) ? nullptr : std::calloc(n, size);
}

}  // namespace

// The seam: an armed call fails as libcurl's own does when it fails before
// it did anything the program can see (no socket handed over, no timer set).
extern "C" {
CURLMcode __real_curl_multi_socket_action(CURLM*, curl_socket_t, int, int*);
CURLMcode __real_curl_multi_add_handle(CURLM*, CURL*);

CURLMcode __wrap_curl_multi_socket_action(CURLM* m, curl_socket_t s, int ev, int* running) {
  if (CURLMcode rc = fails(s == CURL_SOCKET_TIMEOUT ? Call::Timer : Call::Socket)) return rc;
  return __real_curl_multi_socket_action(m, s, ev, running);
}
CURLMcode __wrap_curl_multi_add_handle(CURLM* m, CURL* e) {
  if (CURLMcode rc = fails(Call::Add)) return rc;
  return __real_curl_multi_add_handle(m, e);
}
}

namespace ostrel_backend_client::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The body runs in a child that a hang ends by SIGALRM; the child's exit
// status is 0 when no expectation failed (each is printed).
template <class Body>
[[noreturn]] void in_child(Body body) {
  ::alarm(60);
  std::_Exit(oz_test::exit_code_of(body));
}

// A multi call that fails, and the error its transfers end with.
struct MultiFault {
  const char* name;
  Call call;
  CURLMcode code;
  std::string expect;
  bool one_in_flight;
};

// An allocation of libcurl's own that fails, at a size only one of its
// buffers reaches in the case.
struct Refusal {
  const char* name;
  std::size_t from;
  std::size_t header_line;  // 0: no header of that size
};

class LibcurlFaultTest : public oz_test::PeerTest {
 protected:
  static void SetUpTestSuite() {
    // Before anything else starts libcurl: its memory functions are set once.
    ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, curl_free_fn, curl_realloc, curl_strdup,
                                   curl_calloc),
              CURLE_OK);
    start_service("rest");
  }

  // A client of its own per case: one connection pool, as the module's.
  std::unique_ptr<BackendClient> client(std::string base = {}) {
    ClientSettings s;
    s.retry.delay = 20ms;
    s.transport.connect_timeout = 10s;
    s.transport.total_timeout = 30s;
    s.transport.ca = tls::ca_locations_from_env();
    return std::make_unique<BackendClient>(base.empty() ? service_->https_origin() : base, oz_test::test_io(),
                                           &versions_, std::move(s));
  }

  version_number::VersionHeaders versions_ = version_number::make_version_headers(
      *version_number::Version::parse("0.4.0b2"), *version_number::Version::parse("1.2.3"), {3, 11, 0});

  void fail_a_multi_call(const MultiFault& c);
  void run_without_memory(const Refusal& c);
  void run_without_descriptors(int free);
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A failed multi call ends every transfer it could have driven with its
// error, one in flight on another connection too (a failed add, only the
// transfer it adds), never leaving one that nothing drives; none is retried. The pool then serves the next request.
// The seam stays armed until the transfers have ended: whichever call comes
// first fails.
// In the child: one request in flight (where the case has one), then the
// seam armed and a second request sent.
void LibcurlFaultTest::fail_a_multi_call(const MultiFault& c) {
  auto cl = client();
  std::promise<BackendResult<contract_utils::Unit>> first;
  if (c.one_in_flight) {
    asio::co_spawn(oz_test::test_io(), cl->get("/api/v1/user/me").execute(),
                   [&](std::exception_ptr, BackendResult<contract_utils::Unit> r) { first.set_value(std::move(r)); });
    while (service_->log().empty()) std::this_thread::sleep_for(10ms);
  }
  g_code = c.code;
  g_failing = c.call;
  std::vector<BackendResult<contract_utils::Unit>> ended;
  ended.push_back(oz_test::run(cl->get("/api/v1/user/me").execute()));
  if (c.one_in_flight) ended.push_back(first.get_future().get());
  g_failing = Call::None;
  EXPECT_GE(g_failed.load(), 1);
  for (const auto& out : ended) {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), BackendError::Kind::Middleware);
    EXPECT_TRUE(has(out.error().text(), c.expect)) << out.error().text();
  }
  // Not retried: the failed call's transfer never reached the service.
  EXPECT_EQ(service_->log().size(), c.one_in_flight ? 1u : 0u);
  auto after = oz_test::run(cl->get("/api/v1/user/me").execute());
  EXPECT_TRUE(after) << after.error().text();
}

// A failed multi call ends every transfer it could have driven with its
// error, one in flight on another connection too (a failed add, only the
// transfer it adds), never leaving one that nothing drives; none is retried. The pool then serves the next request.
// The seam stays armed until the transfers have ended: whichever call comes
// first fails.
TEST_F(LibcurlFaultTest, AFailedMultiCallEndsTheTransfersWithItsError) {
  const std::string out_of_memory = "libcurl's multi interface failed: Out of memory";
  const MultiFault cases[] = {
      // Nothing else would ever drive the transfer again.
      {"the first drive after the add, on the timer", Call::Timer, CURLM_OUT_OF_MEMORY, out_of_memory, false},
      {"the first drive after the add, one in flight", Call::Timer, CURLM_OUT_OF_MEMORY, out_of_memory, true},
      {"a socket's readiness, one in flight", Call::Socket, CURLM_OUT_OF_MEMORY, out_of_memory, true},
      {"an internal error on the timer", Call::Timer, CURLM_INTERNAL_ERROR,
       "libcurl's multi interface failed: Internal error", false},
      {"the add", Call::Add, CURLM_OUT_OF_MEMORY, out_of_memory, false},
  };
  const json answer = {{"status", 200}, {"json", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    // The one in flight waits in the service until the seam has ended it.
    json steps = json::array({answer});
    if (c.one_in_flight) steps.insert(steps.begin(), json{{"delay", 20.0}, {"status", 200}, {"json", 1}});
    service_->script("GET /api/v1/user/me", steps);
    EXPECT_EXIT(in_child([&] { fail_a_multi_call(c); }), ::testing::ExitedWithCode(0), "");
  }
}

void LibcurlFaultTest::run_without_memory(const Refusal& c) {
  auto cl = client();
  g_refused_from = c.from;
  auto out = oz_test::run(cl->get("/api/v1/user/me").execute());
  g_refused_from = 0;
  EXPECT_GE(g_refused.load(), 1) << "libcurl never asked for the buffer";
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), BackendError::Kind::Middleware);
  const std::string text = out.error().text();
  EXPECT_TRUE(has(text, "Out of memory")) << text;
  EXPECT_FALSE(has(text, "too large")) << text;
  // With the memory there, the same answer is read.
  auto again = oz_test::run(cl->get("/api/v1/user/me").execute());
  EXPECT_TRUE(again) << again.error().text();
}

// An allocation of libcurl's own that fails is memory that ran out, never a
// line too large, and says so whatever libcurl's own text names.
TEST_F(LibcurlFaultTest, ALibcurlAllocationThatFailsSaysMemoryRanOut) {
  const Refusal cases[] = {
      // A line within every limit, whose buffer grows to libcurl's limit of
      // 100 KiB; libcurl's other buffers are smaller.
      {"the buffer of a header line of 80 000 bytes", 96u << 10, 80'000},
      // libcurl's text: "Failed sending HTTP request".
      {"the upload buffer (64 KiB) the request is sent from", 48u << 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    json answer = {{"status", 200}, {"json", 1}};
    if (c.header_line) answer["headers"] = {{"x-big", std::string(c.header_line, 'a')}};
    service_->script("GET /api/v1/user/me", json::array({answer, answer}));
    EXPECT_EXIT(in_child([&] { run_without_memory(c); }), ::testing::ExitedWithCode(0), "");
  }
}

// In the child: the client, its pool and the tests' runtime made, every
// descriptor but `free` taken, then one request.
void LibcurlFaultTest::run_without_descriptors(int free) {
  // The sanitizers check a call on an object of a class with virtual
  // functions through a pipe, which the process then cannot make: requests
  // on pools of their own, one answered and one refused and retried, make
  // those checks while it can.
  ASSERT_TRUE(oz_test::run(client()->get("/api/v1/user/me").execute()));
  ASSERT_FALSE(oz_test::run(client("https://127.0.0.1:9")->get("/api/v1/user/me").execute()));
  auto cl = client();
  const std::string url = service_->https_origin() + "/api/v1/user/me";
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (int i = 0; i < free && !held.empty(); ++i) {
    ::close(held.back());
    held.pop_back();
  }
  auto out = oz_test::run(cl->get("/api/v1/user/me").execute());
  const std::string emfile = contract_utils::os_error_text(EMFILE);
  for (int fd : held) ::close(fd);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), BackendError::Kind::Middleware);
  const std::string text = out.error().text();
  const std::string lead = "error sending request for url (" + url + ")\n" + url + "\n";
  const std::string cause = ": " + emfile;
  ASSERT_TRUE(text.starts_with(lead) && text.ends_with(cause)) << text;
  const std::string libcurls = text.substr(lead.size(), text.size() - lead.size() - cause.size());
  const std::regex no_socket("Failed to connect to localhost port [0-9]+ after [0-9]+ ms: Couldn't connect to server");
  EXPECT_TRUE(libcurls == "error setting certificate file: " + service_->ca() || std::regex_match(libcurls, no_socket))
      << text;
  auto after = oz_test::run(cl->get("/api/v1/user/me").execute());
  EXPECT_TRUE(after) << after.error().text();
}

// Out of descriptors, libcurl words a socket or a file of roots it could not
// open without the cause ("Couldn't connect to server", "error setting
// certificate file: ..."): the error says it, with the process's limit.
TEST_F(LibcurlFaultTest, ADescriptorLibcurlCouldNotOpenSaysWhy) {
  // The child starts afresh: no thread of the tests' runtime is forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int free : {0, 1}) {
    SCOPED_TRACE(free);
    EXPECT_EXIT(in_child([&] { run_without_descriptors(free); }), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace ostrel_backend_client::client
