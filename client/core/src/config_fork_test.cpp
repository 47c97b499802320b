// The process-wide record's first read, a save and a fork during each, as
// the product makes them. Its own program: each scenario runs in a child
// forked before the record was ever read, so that its read is the first.
// The tests' build checks the order of the process's locks at every
// acquisition (and that none a fork takes is held across a step that may
// block): here every broken rule is reported, naming both locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client_core/config.hpp"
#include "client_core/log.hpp"
#include "process_life/process_life.hpp"

namespace client_core::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `child` in a forked child and gives its exit status: -1 when it did
// not end within `bound` (it is killed then), -2 when a signal ended it.
int in_child(const std::function<int()>& child, std::chrono::seconds bound = 20s) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

class FirstRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("oz-config-fork-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("OSTREL_ZURUD_CONFIG_DIR", dir_.c_str(), 1);
    std::ofstream(dir_ / "config.toml") << "username = \"from-the-file\"\n";
  }
  void TearDown() override {
    ::unsetenv("OSTREL_ZURUD_CONFIG_DIR");
    fs::remove_all(dir_);
  }
  // How many of this process's descriptors are open on `path`.
  static int descriptors_on(const fs::path& path) {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == path) ++n;
    }
    return n;
  }
  fs::path dir_;
};

std::vector<std::string> g_reports;
void keep_report(const char* text) { g_reports.emplace_back(text); }

// The reads of the product: a file that parses, one that is missing, one
// that cannot be read, one that is invalid (moved aside with a warning), each
// with the log's events going to an output. None takes a lock out of order.
TEST_F(FirstRead, TakesTheProcesssLocksInTheTablesOrder) {
  const std::pair<const char*, std::function<void(const fs::path&)>> kFiles[] = {
      {"a file that parses", [](const fs::path&) {}},
      {"no file", [](const fs::path& d) { fs::remove(d / "config.toml"); }},
      {"a folder in its place", [](const fs::path& d) {
         fs::remove(d / "config.toml");
         fs::create_directories(d / "config.toml");
       }},
      {"an invalid file", [](const fs::path& d) { std::ofstream(d / "config.toml") << "username = = 1\n"; }},
  };
  for (const auto& [name, prepare] : kFiles) {
    fs::remove_all(dir_ / "config.toml");
    std::ofstream(dir_ / "config.toml") << "username = \"from-the-file\"\n";
    prepare(dir_);
    EXPECT_EQ(in_child([] {
                // Every broken rule is reported, not only the first.
                process_life::detail::set_violation_handler_for_testing(&keep_report);
                log::set_output(std::make_shared<log::CaptureSink>(log::Level::Trace));
                (void)config()->username;
                (void)reload_stored_tokens();
                (void)update([](Config& c) { c.username = "saved"; }, SaveWait::bounded);  // a folder fails it
                for (const std::string& r : g_reports) std::fprintf(stderr, "broken rule: %s\n", r.c_str());
                return g_reports.empty() ? 0 : 4;
              }),
              0)
        << name;
  }
}

// An output whose first event from the thread `held` waits until `go`, as a
// write to a full pipe does; other threads' and other processes' events go
// through at once.
struct HeldOutput final : log::Sink {
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event&) override {
    if (::getpid() != parent || std::this_thread::get_id() != held.load() || inside.exchange(true)) return;
    while (!go.load()) std::this_thread::sleep_for(1ms);
  }
  pid_t parent = ::getpid();
  std::atomic<std::thread::id> held{};
  std::atomic<bool> inside{false};
  std::atomic<bool> go{false};
};

// A fork while another thread's first read is held in its first log line
// comes back at once, and the child reads the file itself.
TEST_F(FirstRead, AForkDuringItComesBackAtOnceAndTheChildReadsTheFile) {
  EXPECT_EQ(in_child([] {
              auto out = std::make_shared<HeldOutput>();
              log::set_output(out);
              std::thread reader([&] {
                out->held = std::this_thread::get_id();
                (void)config();
              });
              while (!out->inside.load()) std::this_thread::sleep_for(1ms);
              const int child = in_child([] { return config()->username == "from-the-file" ? 0 : 1; }, 10s);
              out->go = true;
              reader.join();
              return child == 0 && config()->username == "from-the-file" ? 0 : 1;
            }),
            0);
}

// A fork while a save waits for another process's lock file comes back at
// once; the child reads the record, and closes its copy of the save's
// descriptor, which would keep the lock file taken once the parent's save
// had ended.
TEST_F(FirstRead, AForkDuringASaveThatWaitsForAnotherProcessComesBackAtOnce) {
  EXPECT_EQ(in_child([this] {
              (void)config();
              const fs::path lock_file = dir_ / kLockFileName;
              const int other = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
              if (other < 0 || ::flock(other, LOCK_EX) != 0) return 2;
              std::thread saver([] { (void)update([](Config& c) { c.username = "saved"; }, SaveWait::bounded); });
              // The save has opened the lock file: it waits for `other`.
              while (descriptors_on(lock_file) < 2) std::this_thread::sleep_for(1ms);
              const int child = in_child(
                  [&] { return config()->username.has_value() && descriptors_on(lock_file) == 1 ? 0 : 1; }, 10s);
              ::flock(other, LOCK_UN);
              saver.join();
              ::close(other);
              return child == 0 && read_config_file(dir_).username == "saved" ? 0 : 1;
            }),
            0);
}

// A save that waits for another process's lock file gives up past the bound,
// naming the file; the file keeps its whole content and the change stays in
// memory.
TEST_F(FirstRead, ASaveGivesUpOnALockFileHeldTooLongNamingIt) {
  EXPECT_EQ(in_child(
                [this] {
                  (void)config();
                  const fs::path lock_file = dir_ / kLockFileName;
                  const int other = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                  if (other < 0 || ::flock(other, LOCK_EX) != 0) return 2;
                  const auto start = std::chrono::steady_clock::now();
                  auto saved = update([](Config& c) { c.username = "unsaved"; }, SaveWait::bounded);
                  const auto waited = std::chrono::steady_clock::now() - start;
                  if (saved) return 3;
                  const std::string want = "Failed to write config: another process held the lock file " +
                                           lock_file.string() + " for more than " +
                                           std::to_string(kSaveLockWaitSeconds) + " s";
                  if (saved.error().text != want || saved.error().interrupt) return 4;
                  if (waited < std::chrono::seconds(kSaveLockWaitSeconds)) return 5;
                  if (read_config_file(dir_).username != "from-the-file") return 6;
                  return config()->username == "unsaved" ? 0 : 7;
                },
                std::chrono::seconds(kSaveLockWaitSeconds + 20)),
            0);
}

}  // namespace
}  // namespace client_core::config
