#include "client_core/auth/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/env.hpp"
#include "contract_utils/text.hpp"

extern char** environ;

namespace client_core::login {
namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// Lower-case hexadecimal digits of v, at least `digits` of them.
std::string hex(unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
  std::string out;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 15];
  return out;
}

// The bidirectional formatting characters: each reorders the text around it
// on the terminal, so a name could show as another.
bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Waits for a child that outlived the launch check, so it leaves no zombie.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

bool is_openable_url(std::string_view url) {
  std::size_t rest;
  if (contract_utils::ascii_istarts_with(url, "https://"))
    rest = 8;
  else if (contract_utils::ascii_istarts_with(url, "http://"))
    rest = 7;
  else
    return false;
  if (url.size() == rest || !contract_utils::is_valid_utf8(url)) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  // A UTF-8 C1 control (U+0080..U+009F) is as unwelcome as a C0 one.
  for (std::size_t i = 0; i + 1 < url.size(); ++i)
    if (static_cast<unsigned char>(url[i]) == 0xC2 && static_cast<unsigned char>(url[i + 1]) < 0xA0) return false;
  return true;
}

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_at(text, i, cp);
    if (len == 0) {
      out += "\\x" + hex(static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
      out += "\\u{" + hex(static_cast<unsigned>(cp), 2) + "}";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

asio::awaitable<tl::expected<void, std::string>> open_browser(std::string url) {
  if (!is_openable_url(url)) co_return tl::unexpected(std::string("only http and https addresses are opened"));
  std::string program = "xdg-open";
  if (auto b = env::var("BROWSER"); b && !b->empty()) program = *b;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Our standard output carries the person's instructions: keep the
  // launcher's chatter off it, and off our input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{program.data(), url.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) co_return tl::unexpected("could not start `" + program + "`: " + std::strerror(rc));

  // A launcher that finds no browser fails quickly; a browser started
  // directly keeps running, which is success.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return tl::expected<void, std::string>{};
      if (WIFEXITED(status))
        co_return tl::unexpected("`" + program + "` exited with status " + std::to_string(WEXITSTATUS(status)));
      co_return tl::unexpected("`" + program + "` ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (done < 0 && errno != EINTR) co_return tl::expected<void, std::string>{};  // reaped elsewhere
    timer.expires_after(std::chrono::milliseconds(20));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      reap_later(pid);
      co_return tl::unexpected(std::string("cancelled"));
    }
  }
  reap_later(pid);
  co_return tl::expected<void, std::string>{};
}

}  // namespace client_core::login
