// The process-wide record's first read, a save and a fork during each, as
// the product makes them. Its own program: each scenario runs in a child
// forked before the record was ever read, so that its read is the first.
// The tests' build checks the order of the process's locks at every
// acquisition (and that none a fork takes is held across a step that may
// block): here every broken rule is reported, naming both locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_core/config.hpp"
#include "client_core/log.hpp"
#include "oz_test/in_child.hpp"
#include "process_life/process_life.hpp"

namespace client_core::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `child` in a forked child (oz_test::in_child) and gives its exit
// status: -1 when it did not end within `bound` (it is killed then, and the
// test fails saying so), -2 when a signal ended it. What the child wrote is
// shown on standard error.
int in_child(const std::function<int()>& child, std::chrono::seconds bound = oz_test::kChildBound) {
  const oz_test::ChildEnd end = oz_test::in_child(child, bound);
  if (!end.output.empty()) std::fwrite(end.output.data(), 1, end.output.size(), stderr);
  if (end.hung()) return -1;
  return end.exit_code().value_or(-2);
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
// write to a full pipe does, blocked in the kernel as that write is: the fork
// comes while no other thread runs. Other threads' and other processes'
// events go through at once.
struct HeldOutput final : log::Sink {
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event&) override {
    if (::getpid() != parent || std::this_thread::get_id() != held.load() || inside.exchange(true)) return;
    go.wait(false);
  }
  void release() {
    go = true;
    go.notify_all();
  }
  pid_t parent = ::getpid();
  std::atomic<std::thread::id> held{};
  std::atomic<bool> inside{false};
  std::atomic<bool> go{false};
};

// A fork while another thread's first read is held in its first log line
// comes back at once, and the child reads the file itself. The bound is past
// the inner child's, so that a hang is told where it is.
TEST_F(FirstRead, AForkDuringItComesBackAtOnceAndTheChildReadsTheFile) {
  EXPECT_EQ(in_child([] {
              auto out = std::make_shared<HeldOutput>();
              log::set_output(out);
              std::thread reader([&] {
                out->held = std::this_thread::get_id();
                (void)config();
              });
              while (!out->inside.load()) std::this_thread::sleep_for(1ms);
              const int child = in_child([] { return config()->username == "from-the-file" ? 0 : 1; });
              out->release();
              reader.join();
              return child == 0 && config()->username == "from-the-file" ? 0 : 1;
            }, 2 * oz_test::kChildBound),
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
              // The save has opened the lock file: it waits for `other` (the
              // fork, for it to be blocked in that wait).
              while (descriptors_on(lock_file) < 2) std::this_thread::sleep_for(1ms);
              const int child = in_child(
                  [&] { return config()->username.has_value() && descriptors_on(lock_file) == 1 ? 0 : 1; });
              ::flock(other, LOCK_UN);
              saver.join();
              ::close(other);
              return child == 0 && read_config_file(dir_).username == "saved" ? 0 : 1;
            }, 2 * oz_test::kChildBound),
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

// Root reads a file whatever its mode: a child that gives up the two
// capabilities that let it is refused a file of mode 000 as anyone is.
bool without_read_override() {
  if (::geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Leaves no descriptor free: the limit becomes the lowest free one. The
// sanitizers check a call on an object of a class with virtual functions by
// looking at its memory through a pipe, which the process then cannot make:
// the checks of the log's calls are made first, while it still can, and are
// not made again.
void no_free_descriptor(const fs::path&) {
  log::debug("test", "no descriptor is free next");
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(lowest);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void descriptors_free_again(const fs::path&) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void mode_000(const fs::path& file) { ::chmod(file.c_str(), 0); }
void mode_600(const fs::path& file) { ::chmod(file.c_str(), 0600); }

void dev_zero_in_its_place(const fs::path& file) {
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
}

const char* const kStored =
    "default_workspace_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
    "domain = \"stored.example\"\n"
    "api_addr = \"https://stored.example:8443\"\n"
    "\n"
    "[auth]\n"
    "access_token = \"stored-access\"\n"
    "refresh_token = \"stored-refresh\"\n";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A way for config.toml to be unreadable for a while, and why a read fails.
struct Way {
  const char* what;
  void (*unreadable)(const fs::path& file);
  void (*readable_again)(const fs::path& file);  // none: unreadable still when the save comes
  const char* reason;                            // when it is
};

// Puts kStored in config.toml afresh, and gives its path.
fs::path stored_file(const fs::path& dir) {
  const fs::path file = dir / "config.toml";
  fs::remove_all(file);
  std::ofstream(file) << kStored;
  return file;
}

// A first read of config.toml that fails leaves the record at its defaults.
// A save never puts them in the file's place: it reads the file again and
// makes its change on what the file holds; a file that still cannot be read
// is left as it is, the save fails naming it, and the change stays in memory.
TEST_F(FirstRead, ThatFailedNeverHasItsFileReplaced) {
  const Way ways[] = {
      {"no descriptor free at the first read", no_free_descriptor, descriptors_free_again, nullptr},
      {"mode 000 at the first read, 0600 again by the save", mode_000, mode_600, nullptr},
      {"mode 000 throughout", mode_000, nullptr, "Permission denied (os error 13)"},
      {"a symlink to /dev/zero in its place throughout", dev_zero_in_its_place, nullptr, "not a regular file"},
  };
  struct Writer {
    const char* what;
    std::function<tl::expected<void, std::string>()> save;
    bool sets_tokens;  // else the user name
  };
  const Writer writers[] = {
      {"a change of the user name",
       []() -> tl::expected<void, std::string> {
         auto r = update([](Config& c) { c.username = "changed"; }, SaveWait::bounded);
         if (!r) return tl::unexpected(r.error().text);
         return {};
       },
       false},
      {"the tokens of a sign-in after the token step's read",
       [] {
         (void)reload_stored_tokens();
         return store_tokens("new-access", "new-refresh");
       },
       true},
  };
  for (const auto& way : ways) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(way.what) + ", " + writer.what);
      const fs::path file = stored_file(dir_);
      // The child's findings, one a line: the save's error or "saved", then
      // what the record holds.
      const fs::path report = dir_ / "report";
      ASSERT_EQ(in_child([&] {
        if (!without_read_override()) return 2;
        log::set_output(std::make_shared<log::CaptureSink>(log::Level::Warn));
        way.unreadable(file);
        (void)config();
        if (way.readable_again) way.readable_again(file);
        {
          auto g = config();
          if (g->domain || g->auth.access_token) return 3;  // the first read did not fail
        }
        auto saved = writer.save();
        auto g = config();
        std::ofstream(report) << (saved ? std::string("saved") : saved.error()) << "\n"
                              << g->username.value_or("<none>") << "\n"
                              << g->domain.value_or("<none>") << "\n"
                              << g->auth.access_token.value_or("<none>") << "\n";
        return 0;
      }),
                0);
      std::istringstream lines(file_text(report));
      std::string outcome, username, domain, access;
      std::getline(lines, outcome);
      std::getline(lines, username);
      std::getline(lines, domain);
      std::getline(lines, access);
      if (way.readable_again) {
        // Read again by the save: the change is made on what the file holds.
        EXPECT_EQ(outcome, "saved");
        Config want = *parse_config_text(kStored, dir_);
        if (writer.sets_tokens) {
          want.auth = {"new-access", "new-refresh"};
        } else {
          want.username = "changed";
        }
        EXPECT_EQ(file_text(file), render_config(want));
        EXPECT_EQ(domain, "stored.example");
        continue;
      }
      // Still unreadable: the file keeps its content, the change its place in memory.
      EXPECT_EQ(outcome, "Failed to write config: config file " + file.string() + " could not be read (" +
                             way.reason + "), so it was left as it is");
      EXPECT_EQ(writer.sets_tokens ? access : username, writer.sets_tokens ? "new-access" : "changed");
      if (fs::is_symlink(file)) {
        EXPECT_EQ(fs::read_symlink(file), "/dev/zero");
      } else {
        EXPECT_EQ(file_text(file), kStored);
      }
      EXPECT_FALSE(fs::exists(dir_ / kTempFileName));
    }
  }
}

// The names in `dir` and the text of each regular file among them.
std::vector<std::pair<std::string, std::string>> listing(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.emplace_back(e.path().filename().string(), e.is_regular_file() ? file_text(e.path()) : "<no file>");
  std::sort(out.begin(), out.end());
  return out;
}

// A record that a read showed stays what that read showed when a later read
// (the token step's) cannot get past the file: the read warns that it keeps
// the record and gives the tokens in memory. The next save reads the file
// again under its lock file: one that can be read then is saved with the
// change, so new tokens of a refresh are never lost to one moment without a
// free descriptor; one that still cannot be read is left as it is, the save
// refused, and the change kept in memory.
TEST_F(FirstRead, ALaterReadThatFailsKeepsTheRecord) {
  const Way ways[] = {
      {"no descriptor free for the token step's read", no_free_descriptor, descriptors_free_again,
       "Too many open files (os error 24"},
      {"mode 000 since the first read", mode_000, nullptr, "Permission denied (os error 13)"},
      {"a symlink to /dev/zero in its place since the first read", dev_zero_in_its_place, nullptr,
       "not a regular file"},
  };
  struct Writer {
    const char* what;
    bool (*save)();
    void (*change)(Config& want);
  };
  const Writer writers[] = {
      {"the tokens of a refresh", [] { return store_tokens("new-access", "new-refresh").has_value(); },
       [](Config& want) { want.auth = {"new-access", "new-refresh"}; }},
      {"a change of the user name",
       [] { return update([](Config& c) { c.username = "changed"; }, SaveWait::bounded).has_value(); },
       [](Config& want) { want.username = "changed"; }},
  };
  for (const auto& way : ways) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(way.what) + ", " + writer.what);
      const fs::path file = stored_file(dir_);
      const fs::path report = dir_ / "report";
      ASSERT_EQ(in_child([&] {
                  if (!without_read_override()) return 2;
                  auto sink = std::make_shared<log::CaptureSink>(log::Level::Warn);
                  log::set_output(sink);
                  if (config()->auth.access_token != "stored-access") return 3;
                  way.unreadable(file);
                  const AuthConfig stored = reload_stored_tokens();
                  if (way.readable_again) way.readable_again(file);
                  const bool saved = writer.save();
                  std::ofstream(dir_ / "record") << render_config(*config());
                  std::ofstream out(report);
                  out << stored.access_token.value_or("<none>") << "\n" << (saved ? "saved" : "refused") << "\n";
                  for (const auto& e : sink->events()) out << e.message << "\n";
                  return 0;
                }),
                0);
      std::istringstream lines(file_text(report));
      std::string stored, outcome, warning;
      std::getline(lines, stored);
      std::getline(lines, outcome);
      std::getline(lines, warning);
      EXPECT_EQ(stored, "stored-access");
      EXPECT_EQ(outcome, way.readable_again ? "saved" : "refused");
      const std::string begins = "config file " + file.string() + " could not be read (" + way.reason;
      const std::string ends = "), keeping what this process read from it before";
      EXPECT_EQ(warning.rfind(begins, 0), 0u) << warning;
      EXPECT_TRUE(warning.size() >= ends.size() &&
                  warning.compare(warning.size() - ends.size(), ends.size(), ends) == 0)
          << warning;
      Config want = *parse_config_text(kStored, dir_);
      writer.change(want);
      EXPECT_EQ(file_text(dir_ / "record"), render_config(want));  // in memory, saved or not
      if (!way.readable_again) {
        if (fs::is_symlink(file)) {
          EXPECT_EQ(fs::read_symlink(file), "/dev/zero");
        } else {
          EXPECT_EQ(file_text(file), kStored);
        }
        continue;
      }
      EXPECT_EQ(file_text(file), render_config(want));
    }
  }
}

// A change refused a save because the file could not be read at all is kept
// in memory until a read gets past the file, which then gives the record all
// of the file: the refusal's hint says so.
TEST_F(FirstRead, ARefusedChangeIsReplacedByTheFileOnceItCanBeRead) {
  const fs::path file = dir_ / "config.toml";
  std::ofstream(file) << kStored;
  const fs::path report = dir_ / "report";
  EXPECT_EQ(in_child([&] {
              if (!without_read_override()) return 2;
              log::set_output(std::make_shared<log::CaptureSink>(log::Level::Warn));
              mode_000(file);
              auto refused = update([](Config& c) { c.username = "changed"; }, SaveWait::bounded);
              if (refused) return 3;
              const std::string in_memory = config()->username.value_or("<none>");
              mode_600(file);
              (void)reload_stored_tokens();
              std::ofstream(report) << refused.error().hint << "\n"
                                    << in_memory << "\n"
                                    << config()->username.value_or("<none>") << "\n"
                                    << config()->domain.value_or("<none>") << "\n";
              return 0;
            }),
            0);
  EXPECT_EQ(file_text(report),
            "Make it a file this user can read, or move it away, and try again. Until the file can be read, the "
            "change is kept in this process's memory only; the first read that gets past the file replaces it "
            "with what the file holds.\nchanged\n<none>\nstored.example\n");
  EXPECT_EQ(file_text(file), kStored);
}

// One process's saves of one setting: its i-th save, and which of them a
// record shows (-1: none).
struct Setting {
  const char* what;
  bool (*save)(int i);
  int (*shown)(const Config& c);
};

int number_after(const std::optional<std::string>& value, std::string_view prefix) {
  if (!value || value->rfind(prefix, 0) != 0) return -1;
  return std::stoi(value->substr(prefix.size()));
}

Uuid workspace(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
  return *Uuid::parse(text);
}

const Setting kUserName{
    "the user name",
    [](int i) { return update([i](Config& c) { c.username = "user-" + std::to_string(i); }, SaveWait::bounded).has_value(); },
    [](const Config& c) { return number_after(c.username, "user-"); }};
const Setting kDefaultWorkspace{
    "the default workspace",
    [](int i) { return update([i](Config& c) { c.default_workspace_id = workspace(i); }, SaveWait::bounded).has_value(); },
    [](const Config& c) {
      return c.default_workspace_id ? number_after(c.default_workspace_id->to_string(), "00000000-0000-4000-8000-") : -1;
    }};
const Setting kSignIn{
    "the tokens of a sign-in",
    [](int i) { return store_tokens("access-" + std::to_string(i), "refresh-" + std::to_string(i)).has_value(); },
    [](const Config& c) {
      return number_after(c.auth.access_token, "access-") == number_after(c.auth.refresh_token, "refresh-")
                 ? number_after(c.auth.refresh_token, "refresh-")
                 : -2;
    }};

// A process that read config.toml at its start (a notebook) saves after
// another process saved (a terminal's refresh of the tokens, which the
// identity provider rotates): the save makes its change on the file as it
// is, so the other's change stays, and the record takes the file too.
TEST_F(FirstRead, ASaveMakesItsChangeOnTheFileAsItIs) {
  const std::pair<const Setting*, const Setting*> kCases[] = {
      {&kSignIn, &kUserName},           // a refresh elsewhere, then the user name here
      {&kDefaultWorkspace, &kSignIn},   // the default workspace elsewhere, then a sign-in here
  };
  for (const auto& [other_setting, own_setting] : kCases) {
    const Setting* other = other_setting;
    const Setting* own = own_setting;
    SCOPED_TRACE(std::string(other->what) + " saved by another process, then " + own->what);
    const fs::path file = stored_file(dir_);
    const fs::path report = dir_ / "report";
    ASSERT_EQ(in_child([&] {
                log::set_output(std::make_shared<log::CaptureSink>(log::Level::Warn));
                if (config()->auth.access_token != "stored-access") return 2;
                if (in_child([&] { return other->save(7) ? 0 : 1; }) != 0) return 3;
                if (!own->save(5)) return 4;
                std::ofstream(report) << other->shown(*config()) << "\n";
                return 0;
              }, 2 * oz_test::kChildBound),
              0);
    const Config want = *parse_config_text(kStored, dir_);
    const Config got = read_config_file(dir_);
    EXPECT_EQ(other->shown(got), 7);
    EXPECT_EQ(own->shown(got), 5);
    EXPECT_EQ(got.domain, want.domain);
    EXPECT_EQ(got.api_addr, want.api_addr);
    EXPECT_EQ(file_text(report), "7\n");  // the record took the file
  }
}

// Two processes that read config.toml at their start save a setting each,
// 200 times, at the same time: after each of its saves the file shows that
// save, and the file and the process's record show the other's save that
// the file showed just before, or a later one; the file ends with both last
// saves.
TEST_F(FirstRead, SavesOfTwoProcessesAtOnceUndoNeither) {
  constexpr int kRounds = 200;
  const std::pair<const Setting*, const Setting*> kPairs[] = {
      {&kUserName, &kDefaultWorkspace},
      {&kUserName, &kSignIn},  // a save racing a sign-in
  };
  for (const auto& pair : kPairs) {
    const Setting* a = pair.first;
    const Setting* b = pair.second;
    SCOPED_TRACE(std::string(a->what) + " and " + b->what);
    stored_file(dir_);
    auto writer = [&](const Setting* own, const Setting* other, const char* name) {
      return [this, own, other, name] {
        log::set_output(std::make_shared<log::CaptureSink>(log::Level::Warn));
        (void)config();
        // Both have read the file before either saves.
        std::ofstream(dir_ / (std::string("ready-") + name)).put('x');
        while (!fs::exists(dir_ / "ready-a") || !fs::exists(dir_ / "ready-b")) std::this_thread::sleep_for(1ms);
        int misses = 0;
        for (int i = 0; i < kRounds; ++i) {
          const int other_before = other->shown(read_config_file(dir_));
          if (!own->save(i)) return 3;
          const Config now = read_config_file(dir_);
          if (own->shown(now) != i || other->shown(now) < other_before || other->shown(*config()) < other_before)
            ++misses;
          // A pause between saves, in which the other's wait for the lock
          // file can take it: the saves interleave instead of running in
          // turn.
          std::this_thread::sleep_for(5ms);
        }
        std::fprintf(stderr, "%s: %d of %d read-backs missed a save\n", own->what, misses, kRounds);
        return misses == 0 ? 0 : 4;
      };
    };
    // Both forked from this one thread: a fork from each of two threads at
    // once comes while the other is inside the allocator.
    oz_test::Child saver_a = oz_test::start_child(writer(a, b, "a"), 240s);
    oz_test::Child saver_b = oz_test::start_child(writer(b, a, "b"), 240s);
    const oz_test::ChildEnd end_a = saver_a.wait();
    const oz_test::ChildEnd end_b = saver_b.wait();
    EXPECT_EQ(end_a, oz_test::Exited{0});
    EXPECT_EQ(end_b, oz_test::Exited{0});
    const Config got = read_config_file(dir_);
    EXPECT_EQ(a->shown(got), kRounds - 1);
    EXPECT_EQ(b->shown(got), kRounds - 1);
    fs::remove(dir_ / "ready-a");
    fs::remove(dir_ / "ready-b");
  }
}

// Mounts a file system of 64 KiB on `dir` in a mount namespace of the
// process's own and fills it; false where the process may not.
bool full_file_system_on(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0 && (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("oz-full", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return false;
  std::ofstream(dir / "config.toml") << kStored;
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(4096, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// A save that fails for a reason other than signing in names the file or
// folder it failed on, and says what helps there instead of the sign-in's
// hints; the change stays in memory.
TEST_F(FirstRead, ASaveThatFailsSaysWhatHelps) {
  const fs::path file = dir_ / "config.toml";
  const fs::path elsewhere = dir_ / "dotfiles";
  const std::string kept = " The change is kept in this process's memory only, until the file is read again.";
  const std::string unwritable = "This user may not write there: make " + dir_.string() +
                                 " a folder this user can write, or set OSTREL_ZURUD_CONFIG_DIR to one, and try "
                                 "again." + kept;
  struct Case {
    const char* what;
    std::function<bool()> prepare;  // in the child, before its first read; false: it cannot be made here
    std::string text, hint;
  };
  const Case kCases[] = {
      {"a folder in place of config.toml",
       [&] {
         fs::remove(file);
         return fs::create_directories(file);
       },
       "Failed to write config: config file " + file.string() +
           " could not be read (Is a directory (os error 21)), so it was left as it is",
       "Make it a file this user can read, or move it away, and try again. Until the file can be read, the change "
       "is kept in this process's memory only; the first read that gets past the file replaces it with what the "
       "file holds."},
      {"a folder this user cannot write",
       [&] { return without_read_override() && ::chmod(dir_.c_str(), 0500) == 0; },
       "Failed to write config: " + (dir_ / kLockFileName).string() + ": Permission denied (os error 13)",
       unwritable},
      {"a folder this user cannot write, with the lock file of an earlier save",
       [&] {
         std::ofstream(dir_ / kLockFileName).put('x');
         ::chmod((dir_ / kLockFileName).c_str(), 0600);
         return without_read_override() && ::chmod(dir_.c_str(), 0500) == 0;
       },
       "Failed to write config: " + (dir_ / kTempFileName).string() + ": Permission denied (os error 13)",
       unwritable},
      {"a link to a file in a folder this user cannot write",
       [&] {
         fs::create_directories(elsewhere);
         fs::rename(file, elsewhere / "config.toml");
         fs::create_symlink(elsewhere / "config.toml", file);
         return without_read_override() && ::chmod(elsewhere.c_str(), 0500) == 0;
       },
       "Failed to write config: " + (elsewhere / kTempFileName).string() + ": Permission denied (os error 13)",
       "This user may not write there: make " + elsewhere.string() +
           " a folder this user can write, or set OSTREL_ZURUD_CONFIG_DIR to one, and try again." + kept},
      {"a full file system", [&] { return full_file_system_on(dir_); },
       "Failed to write config: " + (dir_ / kTempFileName).string() + ": No space left on device (os error 28)",
       "The file system that holds " + dir_.string() + " is full: free some space there, and try again." + kept},
      {"a file in place of the configuration's folder",
       [&] {
         std::ofstream(dir_ / "in-the-way") << "x";
         return ::setenv("OSTREL_ZURUD_CONFIG_DIR", (dir_ / "in-the-way" / "config").c_str(), 1) == 0;
       },
       "Failed to create config directory: " + (dir_ / "in-the-way").string() + ": Not a directory (os error 20)",
       "Something is in the way at " + (dir_ / "in-the-way").string() + ": move it away, and try again." + kept},
      {"no configuration directory",
       [] {
         for (const char* var : {"OSTREL_ZURUD_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"}) ::unsetenv(var);
         return true;
       },
       "Failed to create config directory: Unable to determine user's config directory",
       "Set HOME, or OSTREL_ZURUD_CONFIG_DIR to the folder to keep the configuration in, and try again. The change "
       "is kept in this process's memory only."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    stored_file(dir_);
    const fs::path report = fs::temp_directory_path() / ("oz-config-fork-report-" + std::to_string(::getpid()));
    ASSERT_EQ(in_child([&] {
                log::set_output(std::make_shared<log::CaptureSink>(log::Level::Warn));
                if (!c.prepare()) {
                  std::ofstream(report) << "cannot be made here";
                  return 0;
                }
                (void)config();
                auto saved = update([](Config& r) { r.username = "changed"; }, SaveWait::bounded);
                if (saved) return 3;
                std::ofstream(report) << saved.error().text << "\n"
                                      << saved.error().hint << "\n"
                                      << save_error(std::move(saved.error())).text() << "\n"
                                      << config()->username.value_or("<none>");
                return 0;
              }),
              0);
    ::chmod(dir_.c_str(), 0700);
    ::chmod(elsewhere.c_str(), 0700);
    const std::string got = file_text(report);
    fs::remove(report);
    if (got == "cannot be made here") {
      std::fprintf(stderr, "skipped: %s cannot be made here\n", c.what);
      continue;
    }
    EXPECT_EQ(got, c.text + "\n" + c.hint + "\n" + c.text + "\n\t" + c.hint + "\nchanged");
    EXPECT_EQ(got.find("oc login"), std::string::npos);
  }
}

// Without a known configuration directory (no HOME, and neither
// OSTREL_ZURUD_CONFIG_DIR nor XDG_CONFIG_HOME) no file is read, moved or
// written: the working directory's config.toml, whatever it is, is someone
// else's, and gives the record nothing.
TEST_F(FirstRead, WithoutADirectoryNoFileIsReadOrTouched) {
  const std::pair<const char*, std::function<void(const fs::path&)>> kFiles[] = {
      {"a file holding tokens", [](const fs::path& d) { std::ofstream(d / "config.toml") << kStored; }},
      {"an invalid file", [](const fs::path& d) { std::ofstream(d / "config.toml") << "username = = 1\n"; }},
      {"a folder in its place, beside a legacy token file",
       [](const fs::path& d) {
         fs::remove(d / "config.toml");
         fs::create_directories(d / "config.toml");
         std::ofstream(d / kLegacyRefreshTokenFile) << "legacy-refresh\n";
       }},
  };
  for (const auto& [name, prepare] : kFiles) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    prepare(dir_);
    const auto before = listing(dir_);
    const fs::path report = fs::temp_directory_path() / ("oz-config-fork-report-" + std::to_string(::getpid()));
    ASSERT_EQ(in_child([&] {
                for (const char* var : {"OSTREL_ZURUD_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"}) ::unsetenv(var);
                if (::chdir(dir_.c_str()) != 0) return 2;
                log::set_output(std::make_shared<log::CaptureSink>(log::Level::Warn));
                (void)config();
                const AuthConfig stored = reload_stored_tokens();
                auto saved = store_tokens("new-access", "new-refresh");
                auto changed = update([](Config& c) { c.username = "changed"; }, SaveWait::bounded);
                (void)reload_stored_tokens();
                std::ofstream(report) << stored.refresh_token.value_or("<none>") << "\n"
                                      << (saved ? std::string("saved") : saved.error()) << "\n"
                                      << (changed ? std::string("saved") : changed.error().text) << "\n"
                                      << config()->auth.refresh_token.value_or("<none>") << "\n";
                return 0;
              }),
              0);
    const std::string no_dir = "Failed to create config directory: Unable to determine user's config directory";
    EXPECT_EQ(file_text(report), "<none>\n" + no_dir + "\n" + no_dir + "\nnew-refresh\n");
    fs::remove(report);
    EXPECT_EQ(listing(dir_), before);
  }
}

}  // namespace
}  // namespace client_core::config
