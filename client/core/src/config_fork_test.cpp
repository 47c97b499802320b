// A fork while the token step holds the configuration and reports that its
// file cannot be read. Its own program: the order in which the process first
// made the two cells is part of the scenario.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "client_core/config.hpp"

namespace client_core::config {
namespace {

using namespace std::chrono_literals;

// The scenario, in a process of its own so that a fork that never returns
// shows as a timeout: 0 when the fork came back and its child ended.
int fork_while_the_token_step_reports(const std::filesystem::path& dir) {
  // The configuration file is a folder: every read of it fails.
  std::filesystem::create_directories(dir / "config.toml");
  ::setenv("OSTREL_ZURUD_CONFIG_DIR", dir.c_str(), 1);
  // A reload reads the file before it takes the record, so the report of the
  // failed read is made before the record is.
  (void)read_config_file(dir);
  (void)config_mut();
  std::promise<void> holding;
  std::thread token_step([&] {
    auto guard = config_mut();
    holding.set_value();
    std::this_thread::sleep_for(300ms);  // the fork starts meanwhile
    (void)read_config_file(dir);         // reports under the record's lock
  });
  holding.get_future().wait();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  token_step.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(ConfigFork, AForkWhileTheTokenStepReportsAnUnreadableFileComesBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("oz-config-fork-" + std::to_string(::getpid()));
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fork_while_the_token_step_reports(dir));
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ended) << "the fork waited for ever: it took the report's lock before the record's";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace client_core::config
