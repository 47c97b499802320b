#pragma once
// Shared pieces of the sign-in unit tests: a scripted HTTP service that
// records what it was sent, unsigned JWTs, a private configuration directory
// and a runner for coroutines on a private io_context.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/auth/identity_provider.hpp"
#include "client_core/config.hpp"
#include "http_service/http.hpp"

namespace oz_auth_test {

inline std::string b64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

inline std::uint64_t now_s() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An unsigned token expiring `in` seconds from now; `tag` makes it unique.
inline std::string jwt(std::int64_t in, std::string_view tag = "t") {
  const std::string payload =
      "{\"exp\":" + std::to_string(static_cast<std::int64_t>(now_s()) + in) + ",\"jti\":\"" + std::string(tag) + "\"}";
  return b64url("{\"alg\":\"none\"}") + "." + b64url(payload) + ".";
}

struct Answer {
  std::uint16_t status = 200;
  std::string body;
  bool fail = false;  // a send failure (no connection)
  bool hang = false;  // no answer until the request is abandoned
};

class FakeHttp final : public http_service::HttpService {
 public:
  std::function<Answer(const http_service::Request&)> respond;

  asio::awaitable<http_service::Outcome> send(http_service::Request request) override {
    Answer a;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!queue_.empty()) {
        a = queue_.front();
        queue_.pop_front();
      } else if (respond) {
        a = respond(request);
      } else {
        a = Answer{404, "{}"};
      }
    }
    if (a.hang) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (a.fail) {
      co_return tl::unexpected(http_service::ChainError{
          {client_core::error::HttpClientError{client_core::error::HttpClientError::Kind::Request, request.url, 0,
                                               "connection refused"}},
          http_service::FailureClass::Connect, false});
    }
    http_service::Response r;
    r.status = a.status;
    r.url = request.url;
    r.body = http_service::memory_body(a.body);
    co_return r;
  }

  void push(Answer a) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(a));
  }
  std::vector<http_service::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Answer> queue_;
  std::vector<http_service::Request> requests_;
};

// Runs one coroutine to its end on a fresh io_context.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

// The process's configuration directory for these tests, made once and
// emptied by every call.
inline std::filesystem::path fresh_config_dir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/oz-auth-test-XXXXXX";
    std::filesystem::path p = ::mkdtemp(tmpl);
    ::setenv("OSTREL_ZURUD_CONFIG_DIR", p.c_str(), 1);
    return p;
  }();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
  {
    auto g = client_core::config::config_mut();
    g->auth = {};
  }
  return dir;
}

inline void write_stored_tokens(const std::filesystem::path& dir, const std::string& access, const std::string& refresh) {
  std::ofstream(dir / "config.toml") << "[auth]\naccess_token = \"" << access << "\"\nrefresh_token = \"" << refresh
                                      << "\"\n";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes every save of config.toml fail (a directory stands where the
// temporary file must go), whoever runs the test.
inline void break_config_saves(const std::filesystem::path& dir) {
  std::filesystem::create_directory(dir / client_core::config::kTempFileName);
}

}  // namespace oz_auth_test
