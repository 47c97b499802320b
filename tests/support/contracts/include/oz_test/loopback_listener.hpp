#pragma once
// A TCP listener on 127.0.0.1, at a port the system picks, for a test's peer
// that is no service: a socket that takes connections and answers as the
// test pleases, or never.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace oz_test {

struct LoopbackListener {
  int fd;  // close-on-exec, the test's to close
  std::uint16_t port;
};

// None when the system gives no such socket.
inline std::optional<LoopbackListener> listen_on_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return LoopbackListener{fd, ntohs(a.sin_port)};
}

}  // namespace oz_test
