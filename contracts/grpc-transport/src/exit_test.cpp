// The exit of a process whose gRPC library is at work. The library's threads
// never end: they go on with their connection attempts (a reconnection after
// its back-off, a peer that went away) while the process's exit handlers
// run, and each attempt begins its TLS handshake at once. Each case runs in a
// process of its own (gtest's re-executed child, bounded by an alarm: a child
// that hangs ends with SIGALRM), which ends through the C library's exit.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "grpc_transport/channel.hpp"
#include "oz_test/in_child.hpp"
#include "oz_test/loopback_listener.hpp"
#include "oz_test/test_io.hpp"
#include "protos_client_compute/client.hpp"

namespace rpc = protos_common::rpc;
using namespace std::chrono_literals;

namespace {

// A root the channel trusts; no peer here gets as far as showing a
// certificate.
constexpr const char* kRoot = R"(-----BEGIN CERTIFICATE-----
MIIBhTCCASugAwIBAgIUUYvovFO0M3aDxfCk0KmQnK9FZAYwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMb3otdGVzdC1yb290MCAXDTI2MTIxODA0NDQwNloYDzIxMjYx
MTI0MDQ0NDA2WjAXMRUwEwYDVQQDDAxvei10ZXN0LXJvb3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAAQsW7Trv9PMk27jnN7+aAicio1tnMVvtD5o+nohHoOzc4OC
hES7NTAThP+ScIUBKS8skkrhhhn1+L8EFNlfngt7o1MwUTAdBgNVHQ4EFgQUQznU
m83kRaFU0xw296UbtKMu6aMwHwYDVR0jBBgwFoAUQznUm83kRaFU0xw296UbtKMu
6aMwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAqlYWDdmqtQEp
pJ7IPXYE4/CBCgB4rP/XaX7Mqn1xwdMCIBr5OSjpOmG+Lp3RWwHgOvdTA0CTd4j+
4e8sgB9dta6o
-----END CERTIFICATE-----
)";

// A listener that speaks no TLS: every connection attempt of a channel to it
// arrives as a connection, whose handshake fails once it is closed.
int g_listener = -1;
// Kept for the process, as the client keeps its channels.
rpc::ServicePtr* g_channel = nullptr;

// The next connection within `within`, or -1 when none came.
int next_connection(std::chrono::milliseconds within) {
  pollfd p{g_listener, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(within.count()))) < 0 && errno == EINTR) {
  }
  return n == 1 ? ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

// The first byte a connection sends within the bound: a TLS record's type
// (22 for a handshake); -1 for nothing at all before its end.
int first_byte(int connection) {
  pollfd p{connection, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 60'000)) < 0 && errno == EINTR) {
  }
  unsigned char b = 0;
  return n == 1 && ::read(connection, &b, 1) == 1 ? b : -1;
}

// Registered before anything of the process uses the TLS library, so it
// runs after every exit handler that the library registers as it starts
// (the C library runs them in the reverse order of their registration): the
// last of the exit's handlers, it takes the library's next connection
// attempt, which must begin its handshake as any other does.
void after_the_other_exit_handlers() {
  // An attempt already waiting began before the exit's handlers ran.
  if (const int early = next_connection(0ms); early >= 0) ::close(early);
  const int connection = next_connection(60s);
  if (connection < 0) {
    std::fputs("no connection attempt came during the exit\n", stderr);
    std::_Exit(3);
  }
  const int type = first_byte(connection);
  ::close(connection);
  if (type != 22) {
    std::fprintf(stderr, "the attempt during the exit began no TLS handshake (its first byte: %d)\n", type);
    std::_Exit(4);
  }
}

// A channel whose connection failed: the library tries again after its
// back-off, on its own threads, whether or not a call waits.
void reconnecting_channel() {
  const auto listener = oz_test::listen_on_loopback(8);
  ASSERT_TRUE(listener);
  g_listener = listener->fd;
  ASSERT_EQ(std::atexit(&after_the_other_exit_handlers), 0);
  const std::string address = "https://127.0.0.1:" + std::to_string(listener->port);
  auto made = grpc_transport::make_channel({address, std::string("localhost"), std::string(kRoot), std::string("t/1")},
                                           oz_test::test_io().get_executor());
  ASSERT_TRUE(made);
  g_channel = new rpc::ServicePtr(std::move(*made));
  protos_client_compute::ClientServiceClient client(*g_channel);
  auto call = asio::co_spawn(asio::make_strand(oz_test::test_io()), client.get_compute_versions({}), asio::use_future);
  const int first = next_connection(60s);
  ASSERT_GE(first, 0) << "the call's connection";
  EXPECT_EQ(first_byte(first), 22) << "the call's connection began its TLS handshake";
  ::close(first);
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the call ended with its handshake";
  EXPECT_FALSE(call.get());
}

// Runs `body`, and then, when its expectations held, the process's exit.
[[noreturn]] void then_exit(void (*body)()) {
  ::alarm(120);
  if (const int code = oz_test::exit_code_of(body); code != 0) std::_Exit(code);
  std::exit(0);
}

// The TLS library's state lasts as long as the library's threads: a
// handshake they begin after the exit's other handlers ran finds it whole.
TEST(ExitWhileTheLibraryWorks, AConnectionAttemptAfterTheOtherExitHandlersFindsTheTlsLibraryWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(then_exit(&reconnecting_channel), ::testing::ExitedWithCode(0), "");
}

}  // namespace
