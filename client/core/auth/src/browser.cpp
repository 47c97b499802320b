#include "client_core/auth/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/env.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/thread.hpp"

extern char** environ;

namespace client_core::login {
namespace {

// Waits for a child that outlived the launch check, so it leaves no zombie.
// Without a thread for it (no stack left, as under an address-space limit)
// the child stays a zombie until this process ends: the launch went well.
void reap_later(pid_t pid) {
  // process life: none, a thread of one browser launch, which holds nothing shared
  (void)contract_utils::start_detached([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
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
  if (url.size() == rest) return false;
  for (unsigned char c : url)
    if (c == ' ') return false;
  // The person is shown the URL through the terminal's escaping: only one it
  // leaves as it is (no controls, no reordering, valid UTF-8) is opened, so
  // the browser gets what was read.
  return contract_utils::escape_for_terminal(url) == url;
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
