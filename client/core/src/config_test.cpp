#include "client_core/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "client_core/log.hpp"
#include "oz_test/in_child.hpp"
#include "contract_utils/text.hpp"

namespace client_core::config {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oz-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sink_ = std::make_shared<log::CaptureSink>(log::Level::Warn);
    log::set_output(sink_);
  }
  // An empty directory and no warning yet, for the next case of a table.
  void start_afresh() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sink_ = std::make_shared<log::CaptureSink>(log::Level::Warn);
    log::set_output(sink_);
  }
  void TearDown() override {
    log::set_output(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.message);
    return out;
  }
  std::vector<fs::path> corrupt_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind("config.toml.corrupt.", 0) == 0) out.push_back(e.path());
    return out;
  }
  fs::path dir_;
  std::shared_ptr<log::CaptureSink> sink_;
};

Uuid uuid(const char* text) { return *Uuid::parse(text); }

Config defaults_in(const fs::path& dir) {
  Config c;
  c.config_dir = dir;
  return c;
}

TEST(ConfigRender, WritesTheFixedForm) {
  Config empty;
  EXPECT_EQ(render_config(empty), "[auth]\n");

  Config user;
  user.username = "me";
  EXPECT_EQ(render_config(user), "username = \"me\"\n\n[auth]\n");

  Config full;
  full.default_workspace_id = uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  full.default_organization_id = uuid("{00000000-0000-0000-0000-0000000000ab}");
  full.username = "";
  full.domain = "example.com";
  full.api_addr = "https://api.example.com:443";
  full.api_domain_prefix = "api";
  full.auth.access_token = "tok";
  full.auth.refresh_token = "ref";
  EXPECT_EQ(render_config(full),
            "default_workspace_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
            "default_organization_id = \"00000000-0000-0000-0000-0000000000ab\"\n"
            "username = \"\"\n"
            "domain = \"example.com\"\n"
            "api_addr = \"https://api.example.com:443\"\n"
            "api_domain_prefix = \"api\"\n"
            "\n"
            "[auth]\n"
            "access_token = \"tok\"\n"
            "refresh_token = \"ref\"\n");

  Config tokens_only;
  tokens_only.auth.refresh_token = "r";
  EXPECT_EQ(render_config(tokens_only), "[auth]\nrefresh_token = \"r\"\n");
}

TEST_F(ConfigDir, SavedFilesReadBackAndAre0600) {
  Config c;
  c.config_dir = dir_ / "nested" / "deeper";
  c.username = "quote \" back \\ newline \n tab \t del \x7f é";
  c.auth.access_token = "a";
  ASSERT_TRUE(save_config(c));
  const fs::path file = c.config_dir / "config.toml";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir_ / "nested"), 0700u);
  EXPECT_EQ(mode_of(c.config_dir), 0700u);
  EXPECT_FALSE(fs::exists(c.config_dir / ".config.toml.tmp"));
  Config back = read_config_file(c.config_dir);
  EXPECT_EQ(back, c);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ConfigDir, ReadingRules) {
  struct Case {
    const char* text;
    bool valid;
    const char* username = nullptr;      // expected when valid
    const char* workspace = nullptr;     // expected lower-case form when valid
    const char* access = nullptr;
    const char* description = nullptr;   // start of the reader's description when invalid
  };
  // Longer than one read of the file; nested as deep as the parser goes, and once more.
  const std::string long_file = "# " + std::string(150'000, 'x') + "\nusername = \"long\"\n";
  const std::string nested = "username = \"n\"\nunknown = " + std::string(8, '[') + std::string(8, ']') + "\n";
  const std::string too_nested = "unknown = " + std::string(9, '[') + std::string(9, ']') + "\n";
  // Eight arrays or inline tables around a value are as deep as a file may
  // nest; a ninth is refused, whatever it holds.
  auto around = [](const std::string& open, const std::string& value, const std::string& close, int levels) {
    std::string out = "username = \"n\"\nextra = ";
    for (int i = 0; i < levels; ++i) out += open;
    out += value;
    for (int i = 0; i < levels; ++i) out += close;
    return out + "\n";
  };
  const std::string arrays_8 = around("[", "1", "]", 8);
  const std::string tables_8 = around("{a = ", "1", "}", 8);
  const std::string mixed_8 = around("[{a = ", "\"v\"", "}]", 4);
  const std::string arrays_9 = around("[", "1", "]", 9);
  const std::string tables_9 = around("{a = ", "1", "}", 9);
  const std::string empty_table_9 = around("{a = ", "{}", "}", 8);
  const std::string mixed_9 = around("[{a = ", "[]", "}]", 4);
  // Tables of headers and dotted keys are no nested values, however deep.
  const std::string headers = "[a.b.c.d.e.f.g.h.i.j]\nk = [[[[[[[[1]]]]]]]]\n[[l]]\n[[l.m]]\n[[l.m.n]]\n[[l.m.n.o]]\n"
                              "[[l.m.n.o.p]]\nx.y.z.w.v.u.t.s.r = 1\n[auth]\naccess_token = \"h\"\n";
  auto too_deep = [](int column) {
    return "TOML parse error at line 2, column " + std::to_string(column) +
           ": arrays and inline tables nested more than 8 deep";
  };
  // Where the ninth level is found: the value inside it, or the ninth itself when it is empty.
  const std::string arrays_9_at = too_deep(18), tables_9_at = too_deep(54), empty_table_9_at = too_deep(49),
                    mixed_9_at = too_deep(33);
  const Case cases[] = {
      {long_file.c_str(), true, "long"},
      {nested.c_str(), true, "n"},
      {too_nested.c_str(), false, nullptr, nullptr, nullptr, "TOML parse error at line 1, column 19: "},
      {arrays_8.c_str(), true, "n"},
      {tables_8.c_str(), true, "n"},
      {mixed_8.c_str(), true, "n"},
      {headers.c_str(), true, nullptr, nullptr, "h"},
      {arrays_9.c_str(), false, nullptr, nullptr, nullptr, arrays_9_at.c_str()},
      {tables_9.c_str(), false, nullptr, nullptr, nullptr, tables_9_at.c_str()},
      {empty_table_9.c_str(), false, nullptr, nullptr, nullptr, empty_table_9_at.c_str()},
      {mixed_9.c_str(), false, nullptr, nullptr, nullptr, mixed_9_at.c_str()},
      {"", true},
      {"\xEF\xBB\xBFusername = \"bom\"\n", true, "bom"},
      {"username = \"u\"\nunknown = [1, {a = 2}]\n[other]\nx = 1\n", true, "u"},
      {"default_workspace_id = \"67E55044-10B1-426F-9247-BB680E5FE0C8\"\n", true, nullptr,
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"default_workspace_id = \"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"\n", true, nullptr,
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"default_workspace_id = \"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"\n", true, nullptr,
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"default_workspace_id = \"67e5504410b1426f9247bb680e5fe0c8\"\n", true, nullptr,
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"auth = { access_token = \"inline\" }\n", true, nullptr, nullptr, "inline"},
      {"auth.access_token = \"dotted\"\n", true, nullptr, nullptr, "dotted"},
      {"username = 5\n", false, nullptr, nullptr, nullptr, "invalid type for key `username`"},
      {"auth = \"x\"\n", false, nullptr, nullptr, nullptr, "invalid type for key `auth`"},
      {"[auth]\naccess_token = 1\n", false, nullptr, nullptr, nullptr, "invalid type for key `access_token`"},
      {"[auth]\nzeta = 1\naccess_token = \"a\"\nalpha = 2\n", false, nullptr, nullptr, nullptr,
       "unexpected keys in table: zeta, alpha, available keys: access_token, refresh_token"},
      {"default_workspace_id = \"not-a-uuid\"\n", false, nullptr, nullptr, nullptr, "UUID parsing failed: "},
      {"default_workspace_id = \"URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"\n", false, nullptr, nullptr,
       nullptr, "UUID parsing failed: "},
      {"default_workspace_id = 1979-05-27T07:32:00Z\n", false, nullptr, nullptr, nullptr,
       "invalid type for key `default_workspace_id`"},
      {"username = \"unterminated\n", false, nullptr, nullptr, nullptr, "TOML parse error at line 1"},
      {"username = \"\xff\"\n", false, nullptr, nullptr, nullptr, "stream did not contain valid UTF-8"},
      {"username = \"caf\xc3\xa9 \xef\xbb\xb7\" # \xc3\xa9\n", true, "caf\xc3\xa9 \xef\xbb\xb7"},
      {"a\xc3\xa9 = 1\n", false, nullptr, nullptr, nullptr, "TOML parse error at line 1"},
      {"x = 1 \xef\xbb\xb7\n", false, nullptr, nullptr, nullptr, "TOML parse error at line 1"},
      {"username = \"\xf3\xb0\x80\x80\"\n", true, "\xf3\xb0\x80\x80"},
      {R"(username = "\U000F0000 \u00e9")", true, "\xf3\xb0\x80\x80 \xc3\xa9"},
      {R"(username = 'C:\x\U000F0000')", true, R"(C:\x\U000F0000)"},
      {R"(username = "\x41")", false, nullptr, nullptr, nullptr, "TOML parse error at line 1"},
      {R"(username = "\uD800")", false, nullptr, nullptr, nullptr, "TOML parse error at line 1"},
      {R"(username = "\U00110000")", false, nullptr, nullptr, nullptr, "TOML parse error at line 1"},
      {"username = \"u\"\n[\x01x]\n", false, nullptr, nullptr, nullptr, "control character U+0001 at line 2"},
      {"[*uth]\naccess_token = \"a\"\n", false, nullptr, nullptr, nullptr, "TOML parse error"},
      {"# comment \x7f\n", false, nullptr, nullptr, nullptr, "control character U+007F at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    start_afresh();
    write_file(dir_ / "config.toml", c.text);
    Config got = read_config_file(dir_);
    EXPECT_EQ(got.config_dir, dir_);
    if (c.valid) {
      EXPECT_TRUE(warnings().empty());
      EXPECT_EQ(got.username.value_or("<none>"), c.username ? c.username : "<none>");
      EXPECT_EQ(got.default_workspace_id ? got.default_workspace_id->to_string() : "<none>",
                c.workspace ? c.workspace : "<none>");
      EXPECT_EQ(got.auth.access_token.value_or("<none>"), c.access ? c.access : "<none>");
      EXPECT_TRUE(fs::exists(dir_ / "config.toml"));
      continue;
    }
    // Invalid: defaults, the file moved aside whole, one warning naming both paths.
    EXPECT_EQ(got, defaults_in(dir_));
    EXPECT_FALSE(fs::exists(dir_ / "config.toml"));
    auto moved = corrupt_files();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_file(moved[0]), c.text);
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    const std::string prefix = "config file " + (dir_ / "config.toml").string() + " is not valid TOML (";
    EXPECT_EQ(w[0].rfind(prefix, 0), 0u) << w[0];
    EXPECT_NE(w[0].find(std::string("(") + c.description), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("); moving it to " + moved[0].string() +
                        " and starting from defaults. You may need to log in again."),
              std::string::npos)
        << w[0];
  }
}

// Whatever a record holds, the file saved from it reads back to the same
// record: nothing the module wrote is ever taken for an invalid file.
TEST_F(ConfigDir, AwkwardStringsRoundTripThroughSaveAndLoad) {
  auto utf8 = [](char32_t from, char32_t to) {
    std::string out;
    for (char32_t c = from; c <= to; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      contract_utils::append_utf8(out, c);
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"every ASCII control", utf8(0x00, 0x1F) + "\x7f"},
      {"quotes and backslashes", R"(" ' """ ''' \ \\ \" \)"},
      {"text that looks like escapes", R"(\U000F0000 \u00e9 \x41 \uD800 \U00110000 \)"},
      {"a TOML document", "[auth]\naccess_token = \"x\"\n# c\n"},
      {"white space of every kind", " \t\n\r\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x83\xe2\x80\xa8\xe3\x80\x80\xef\xbb\xbf"},
      {"every other code point of the basic plane", utf8(0x80, 0xFFFF)},
      {"the supplementary private use plane where the old stand-ins were", utf8(0xF0000, 0xF1000)},
      {"the ends of both supplementary private use planes",
       utf8(0xFFFF0, 0xFFFFF) + utf8(0x100000, 0x100010) + utf8(0x10FFF0, 0x10FFFF)},
      {"a byte-order mark first", "\xef\xbb\xbfname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config record;
    record.config_dir = dir_;
    record.default_workspace_id = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
    record.username = c.text;
    record.domain = c.text + "d";
    record.api_addr = "a" + c.text;
    record.api_domain_prefix = c.text + c.text;
    record.auth.access_token = c.text;
    record.auth.refresh_token = "r" + c.text + "r";
    ASSERT_TRUE(save_config(record));
    EXPECT_EQ(load_config(dir_), record);
    EXPECT_TRUE(fs::exists(dir_ / "config.toml"));
  }
  EXPECT_TRUE(corrupt_files().empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ConfigDir, MissingFileGivesDefaultsAndCreatesNothing) {
  Config got = read_config_file(dir_ / "absent");
  EXPECT_EQ(got, defaults_in(dir_ / "absent"));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ConfigDir, UnreadableFileIsLeftInPlace) {
  if (::geteuid() == 0) {
    // Root reads any file: make the path unreadable as a directory instead.
    fs::create_directories(dir_ / "config.toml");
  } else {
    write_file(dir_ / "config.toml", "username = \"x\"\n");
    ::chmod((dir_ / "config.toml").c_str(), 0);
  }
  Config got = read_config_file(dir_);
  EXPECT_FALSE(got.username);
  EXPECT_TRUE(fs::exists(dir_ / "config.toml"));
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("config file " + (dir_ / "config.toml").string() + " could not be read (", 0), 0u) << w[0];
  EXPECT_NE(w[0].find("), starting from defaults"), std::string::npos);
}

// What a load in a child saw: the warnings given and the access token read.
struct ChildLoad {
  bool ended = false;  // false: the child hung, or grew without end, and was stopped
  std::string how;     // how the child ended, when it did not end well
  std::vector<std::string> warnings;
  std::string access = "<none>";
};

// Loads the directory in a child process (oz_test::in_child, whose bound
// ends a hang), which a watch ends once it holds more than 256 MiB: a read
// that waits for a writer, or one that reads without end, fails the case
// instead of the test run.
ChildLoad load_in_a_child(const fs::path& dir) {
  const oz_test::ChildEnd end = oz_test::in_child([&] {
    std::thread([] {
      for (;;) {
        long pages = 0, resident = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
          std::fclose(f);
        }
        if (resident * ::sysconf(_SC_PAGESIZE) > (256L << 20)) ::_exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }).detach();
    auto sink = std::make_shared<log::CaptureSink>(log::Level::Warn);
    log::set_output(sink);
    const Config got = load_config(dir);
    std::string report = got.auth.access_token.value_or("<none>") + "\n";
    for (const auto& e : sink->events()) report += e.message + "\n";
    return ::write(STDOUT_FILENO, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
  });
  ChildLoad r;
  r.ended = end == oz_test::Exited{0};
  if (!r.ended) {
    std::ostringstream how;
    how << end;
    r.how = how.str();
    return r;
  }
  std::istringstream lines(end.output);
  std::getline(lines, r.access);
  for (std::string line; std::getline(lines, line);) r.warnings.push_back(line);
  return r;
}

// A FIFO or a device in place of the file is a file that cannot be read: the
// reader neither waits for a writer nor reads without end, and the file is
// left where it is. In place of a legacy token file it gives no value, as
// any unreadable one does.
TEST_F(ConfigDir, AFifoOrADeviceInTheFilesPlaceIsUnreadable) {
  struct Case {
    const char* what;
    std::function<int(const fs::path&)> make;
  };
  const Case kinds[] = {
      {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"a symlink to /dev/zero", [](const fs::path& p) { return ::symlink("/dev/zero", p.c_str()); }},
      {"a symlink to /dev/null", [](const fs::path& p) { return ::symlink("/dev/null", p.c_str()); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path file = dir_ / "config.toml";
    ASSERT_EQ(kind.make(file), 0);
    ChildLoad got = load_in_a_child(dir_);
    EXPECT_TRUE(got.ended) << got.how;
    if (!got.ended) continue;
    EXPECT_EQ(got.access, "<none>");
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_EQ(got.warnings[0], "config file " + file.string() + " could not be read (not a regular file), starting "
                               "from defaults");
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    EXPECT_TRUE(corrupt_files().empty());

    // The legacy token files: the one that is no regular file gives nothing.
    fs::remove(file);
    ASSERT_EQ(kind.make(dir_ / "zurud_access_token"), 0);
    write_file(dir_ / "zurud_refresh_token", "refresh-legacy\n");
    got = load_in_a_child(dir_);
    EXPECT_TRUE(got.ended) << got.how;
    if (!got.ended) continue;
    EXPECT_EQ(got.access, "<none>");
    EXPECT_TRUE(got.warnings.empty()) << got.warnings[0];
    EXPECT_EQ(read_file(file), "[auth]\nrefresh_token = \"refresh-legacy\"\n");
  }
}

// The token step reads the file again after the first load: a file that
// still cannot be read for the same reason is not reported a second time,
// and once it has been read it is reported anew when it fails again.
TEST_F(ConfigDir, AnUnreadableFileIsReportedOnceUntilItIsReadAgain) {
  const fs::path file = dir_ / "config.toml";
  fs::create_directories(file);  // a directory cannot be read as a file
  EXPECT_FALSE(read_config_file(dir_).username);
  EXPECT_FALSE(read_config_file(dir_).username);
  EXPECT_EQ(warnings().size(), 1u);
  fs::remove(file);
  write_file(file, "username = \"back\"\n");
  EXPECT_EQ(read_config_file(dir_).username.value_or(""), "back");
  EXPECT_EQ(warnings().size(), 1u);
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_FALSE(read_config_file(dir_).username);
  EXPECT_FALSE(read_config_file(dir_).username);
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(ConfigDir, LegacyTokenFilesMigrateOnce) {
  write_file(dir_ / "zurud_access_token", "  access-legacy\n");
  Config got = load_config(dir_);
  EXPECT_EQ(got.auth.access_token.value_or(""), "access-legacy");
  EXPECT_FALSE(got.auth.refresh_token);
  EXPECT_FALSE(fs::exists(dir_ / "zurud_access_token"));
  EXPECT_EQ(read_file(dir_ / "config.toml"), "[auth]\naccess_token = \"access-legacy\"\n");
  EXPECT_TRUE(warnings().empty());

  // Both files, one holding only white space (an empty token is still a value).
  fs::remove(dir_ / "config.toml");
  write_file(dir_ / "zurud_access_token", "a");
  write_file(dir_ / "zurud_refresh_token", " \n\t ");
  got = load_config(dir_);
  EXPECT_EQ(got.auth.access_token.value_or("<none>"), "a");
  EXPECT_EQ(got.auth.refresh_token.value_or("<none>"), "");
  EXPECT_FALSE(fs::exists(dir_ / "zurud_refresh_token"));

  // A stored refresh token stops the migration: legacy files are neither read nor deleted.
  write_file(dir_ / "config.toml", "[auth]\nrefresh_token = \"kept\"\n");
  write_file(dir_ / "zurud_access_token", "ignored");
  got = load_config(dir_);
  EXPECT_FALSE(got.auth.access_token);
  EXPECT_EQ(got.auth.refresh_token.value_or(""), "kept");
  EXPECT_TRUE(fs::exists(dir_ / "zurud_access_token"));
}

// A migration whose save fails keeps the legacy files, and the record the
// migrated tokens; a config.toml that could not be read is no file to save
// over, whatever the legacy files hold.
TEST_F(ConfigDir, FailedMigrationKeepsTheLegacyFiles) {
  const fs::path file = dir_ / "config.toml";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // the save's
  };
  const std::string unreadable = "Failed to write config: config file " + file.string() + " could not be read (";
  const Case cases[] = {
      {"a folder in place of config.toml", [&] { fs::create_directories(file); },
       unreadable + "Is a directory (os error 21)), so it was left as it is"},
      {"a symlink to /dev/null in place of config.toml", [&] { fs::create_symlink("/dev/null", file); },
       unreadable + "not a regular file), so it was left as it is"},
      {"a folder in place of the lock file", [&] { fs::create_directories(dir_ / kLockFileName); },
       "Failed to write config: " + (dir_ / kLockFileName).string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    write_file(dir_ / "zurud_refresh_token", "r");
    c.make();
    const auto before = fs::symlink_status(file).type();
    Config got = load_config(dir_);
    EXPECT_EQ(got.auth.refresh_token.value_or(""), "r");
    EXPECT_TRUE(fs::exists(dir_ / "zurud_refresh_token"));
    EXPECT_EQ(fs::symlink_status(file).type(), before);
    auto w = warnings();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), "could not persist the migrated tokens to " + file.string() + " (" + c.error +
                            "); keeping the legacy token files");
  }
}

// A config.toml kept elsewhere behind a symbolic link (a dotfiles folder):
// it is read through the link, and a save writes the file the links end at,
// so that the link stays one. Each link's text is taken from its own folder;
// the file of a dangling link is made, 0600 as any. The lock file stays
// beside the link, and no temporary file is left in either folder.
TEST_F(ConfigDir, ASaveThroughASymbolicLinkWritesItsTargetAndKeepsTheLink) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // (where, text), from the configuration's folder
    std::string target;                                      // from the configuration's folder
    bool target_there;
  };
  const fs::path absolute = dir_ / "dotfiles" / "config.toml";
  const Case cases[] = {
      {"an absolute link", {{"config.toml", absolute.string()}}, "dotfiles/config.toml", true},
      {"a relative link", {{"config.toml", "dotfiles/config.toml"}}, "dotfiles/config.toml", true},
      {"a chain of relative links, each from its own folder",
       {{"config.toml", "a/hop.toml"}, {"a/hop.toml", "../b/oz.toml"}}, "b/oz.toml", true},
      {"a dangling link", {{"config.toml", "dotfiles/config.toml"}}, "dotfiles/config.toml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    for (const char* folder : {"dotfiles", "a", "b"}) fs::create_directories(dir_ / folder);
    for (const auto& [where, text] : c.links) ASSERT_EQ(::symlink(text.c_str(), (dir_ / where).c_str()), 0);
    const fs::path target = dir_ / c.target;
    if (c.target_there) {
      write_file(target, "username = \"before\"\n");
      ::chmod(target.c_str(), 0644);
      EXPECT_EQ(read_config_file(dir_).username.value_or("<none>"), "before");
    }
    Config record = defaults_in(dir_);
    record.username = "after";
    record.auth.access_token = "a";
    ASSERT_TRUE(save_config(record));
    for (const auto& [where, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / where))) << where;
      EXPECT_EQ(fs::read_symlink(dir_ / where).string(), text) << where;
    }
    EXPECT_EQ(read_file(target), render_config(record));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_config_file(dir_), record);
    EXPECT_TRUE(fs::exists(dir_ / kLockFileName));
    EXPECT_FALSE(fs::exists(target.parent_path() / kLockFileName));
    EXPECT_FALSE(fs::exists(dir_ / kTempFileName));
    EXPECT_FALSE(fs::exists(target.parent_path() / ("." + target.filename().string() + ".tmp")));
    EXPECT_TRUE(warnings().empty());
  }
}

// Links that end nowhere a save can write: a loop, and a chain longer than
// the system follows. The save fails naming config.toml, never hangs, and
// leaves every link as it is.
TEST_F(ConfigDir, ASaveThroughALoopOfLinksFailsAndLeavesThem) {
  const fs::path file = dir_ / "config.toml";
  const std::string loop = "Failed to write config: " + file.string() + ": Too many levels of symbolic links (os error 40)";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
  };
  std::vector<std::pair<std::string, std::string>> long_chain{{"config.toml", "hop-0"}};
  for (int i = 0; i < 40; ++i) long_chain.emplace_back("hop-" + std::to_string(i), "hop-" + std::to_string(i + 1));
  const Case cases[] = {
      {"a link to itself", {{"config.toml", "config.toml"}}},
      {"two links to each other", {{"config.toml", "other.toml"}, {"other.toml", "config.toml"}}},
      {"a chain of 41 links", long_chain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    for (const auto& [where, text] : c.links) ASSERT_EQ(::symlink(text.c_str(), (dir_ / where).c_str()), 0);
    Config record = defaults_in(dir_);
    record.username = "u";
    auto saved = save_config(record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), loop);
    for (const auto& [where, text] : c.links) EXPECT_EQ(fs::read_symlink(dir_ / where).string(), text) << where;
    EXPECT_FALSE(fs::exists(dir_ / kTempFileName));
  }
}

TEST_F(ConfigDir, TheTemporaryFileIsCreatedNewNeverThroughASymlink) {
  const fs::path victim = dir_ / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, dir_ / ".config.toml.tmp");
  Config c;
  c.config_dir = dir_;
  c.username = "u";
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(dir_ / "config.toml"), "username = \"u\"\n\n[auth]\n");
  EXPECT_EQ(mode_of(dir_ / "config.toml"), 0600u);
}

TEST_F(ConfigDir, SaveErrorsNameTheFailedStep) {
  Config c;
  write_file(dir_ / "file", "x");
  c.config_dir = dir_ / "file" / "sub";
  auto r = save_config(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create config directory: " + (dir_ / "file").string() + ": Not a directory (os error 20)");

  Config unknown;
  unknown.config_dir_unknown = true;
  r = save_config(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create config directory: Unable to determine user's config directory");
}

// Two processes saving in a loop: every read of config.toml parses and is one
// of the two whole records.
TEST_F(ConfigDir, ConcurrentSavesOfSeveralProcessesNeverMix) {
  auto record = [&](char fill) {
    Config c;
    c.config_dir = dir_;
    c.username = std::string(2000, fill);
    c.auth.access_token = std::string(50000, fill);
    c.auth.refresh_token = std::string(30000, fill);
    return c;
  };
  const Config a = record('a'), b = record('b');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<oz_test::Child> children;
  for (const Config* c : {&a, &b}) {
    children.push_back(oz_test::start_child([&] {
      int failures = 0;
      while (std::chrono::steady_clock::now() < deadline)
        if (!save_config(*c)) ++failures;
      return failures == 0 ? 0 : 1;
    }));
  }
  int reads = 0;
  log::set_output(nullptr);  // warnings would go to stderr: none expected
  auto sink = std::make_shared<log::CaptureSink>(log::Level::Warn);
  log::set_output(sink);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists(dir_ / "config.toml")) continue;
    Config got = read_config_file(dir_);
    ASSERT_TRUE(got == a || got == b) << "a mixed or torn file was read";
    ++reads;
  }
  for (oz_test::Child& child : children) EXPECT_EQ(child.wait(), oz_test::Exited{0});
  EXPECT_GT(reads, 10);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(corrupt_files().empty());
}

// A save killed at any moment leaves config.toml whole: the old record or the
// new one, never a torn or missing file, and nothing that trips the next save.
TEST_F(ConfigDir, SavesKilledAtRandomMomentsLeaveAWholeFile) {
  auto record = [&](char fill) {
    Config c;
    c.config_dir = dir_;
    c.auth.access_token = std::string(40000, fill);
    c.auth.refresh_token = std::string(20000, fill);
    return c;
  };
  const Config first = record('0');
  ASSERT_TRUE(save_config(first));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int kills = 0;
  for (int i = 0; i < 100; ++i) {
    oz_test::Child saver = oz_test::start_child([&] {
      const Config a = record('a'), b = record('b');
      (void)!::write(STDOUT_FILENO, "saving\n", 7);
      for (unsigned n = 0;; ++n) (void)save_config(n % 2 ? a : b);
    });
    ASSERT_TRUE(saver.wait_for_output("saving\n")) << saver.wait();  // the child is about to save
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(gen)));
    ASSERT_TRUE(saver.kill(SIGKILL));
    const oz_test::ChildEnd end = saver.wait();
    ASSERT_EQ(end.signal(), SIGKILL) << end;
    ++kills;

    ASSERT_TRUE(fs::exists(dir_ / "config.toml")) << "after kill " << i;
    const Config got = read_config_file(dir_);
    ASSERT_TRUE(got == first || got == record('a') || got == record('b')) << "a torn file after kill " << i;
    ASSERT_TRUE(warnings().empty()) << warnings().front();
    // Whatever the killed save left behind, the next one goes through.
    const Config next = record(static_cast<char>('c' + i % 20));
    ASSERT_TRUE(save_config(next)) << "after kill " << i;
    ASSERT_EQ(read_config_file(dir_), next);
    ASSERT_TRUE(save_config(first));
  }
  EXPECT_EQ(kills, 100);
  EXPECT_TRUE(corrupt_files().empty());
}

TEST(ConfigDirLookup, EnvironmentOrder) {
  ::setenv("OSTREL_ZURUD_CONFIG_DIR", "/some/where", 1);
  EXPECT_EQ(config_dir().value(), fs::path("/some/where"));
  ::setenv("OSTREL_ZURUD_CONFIG_DIR", "", 1);
  EXPECT_EQ(config_dir().value(), fs::path(""));
  ::setenv("OSTREL_ZURUD_CONFIG_DIR", "\xff", 1);  // not valid Unicode: counts as unset
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(config_dir().value(), fs::path("/xdg/ostrel_zurud"));
  ::unsetenv("OSTREL_ZURUD_CONFIG_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(config_dir().value(), fs::path("/home/u/.config/ostrel_zurud"));
  ::unsetenv("HOME");
  EXPECT_EQ(config_dir().error(), "Unable to determine user's config directory");
}

TEST(Selectors, NameOrIdButNotBoth) {
  const auto id = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(std::get<ByName>(*check_workspace_selector("", std::nullopt)).name, "");
  EXPECT_EQ(std::get<ById>(*check_workspace_selector(std::nullopt, id)).id, id);
  EXPECT_EQ(check_workspace_selector(std::nullopt, std::nullopt).error().text(), "Specify a workspace by name or by id");
  EXPECT_EQ(check_workspace_selector("w", id).error().text(), "Specify the workspace by name or by id, not both");
  EXPECT_EQ(check_organization_selector(std::nullopt, std::nullopt).error().text(),
            "Specify an organization by name or by id");
  EXPECT_EQ(check_organization_selector("o", id).error().text(), "Specify the organization by name or by id, not both");
  EXPECT_EQ(check_organization_selector(std::nullopt, std::nullopt).error().kind(), ClientError::Kind::Other);
}

// The process-wide record is loaded once; the overrides are read on every call.
TEST(ProcessWideSettings, EnvironmentOverridesTheFile) {
  char tmpl[] = "/tmp/oz-config-global-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  write_file(dir / "config.toml",
             "domain = \"file.example\"\nusername = \"file-user\"\n"
             "default_workspace_id = \"11111111-1111-1111-1111-111111111111\"\n");
  ::setenv("OSTREL_ZURUD_CONFIG_DIR", dir.c_str(), 1);
  ::unsetenv("OSTREL_ZURUD_DOMAIN");
  ::unsetenv("OSTREL_ZURUD_USER_NAME");
  ::unsetenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID");

  EXPECT_EQ(domain(), "file.example");
  EXPECT_EQ(username().value_or(""), "file-user");
  EXPECT_EQ(default_workspace_id()->to_string(), "11111111-1111-1111-1111-111111111111");

  ::setenv("OSTREL_ZURUD_DOMAIN", "", 1);
  ::setenv("OSTREL_ZURUD_USER_NAME", "env-user", 1);
  EXPECT_EQ(domain(), "");
  EXPECT_EQ(username().value_or(""), "env-user");
  for (const char* form : {" 22222222-2222-2222-2222-222222222222\n", "22222222222222222222222222222222",
                           "{22222222-2222-2222-2222-222222222222}",
                           "urn:uuid:22222222-2222-2222-2222-222222222222"}) {
    ::setenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID", form, 1);
    EXPECT_EQ(default_workspace_id()->to_string(), "22222222-2222-2222-2222-222222222222") << form;
  }
  for (const char* bad : {"nope", "{22222222222222222222222222222222}", "URN:uuid:22222222-2222-2222-2222-222222222222"}) {
    ::setenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID", bad, 1);
    EXPECT_EQ(default_workspace_id()->to_string(), "11111111-1111-1111-1111-111111111111") << bad;
  }

  // A change persisted through the write guard; it stays in memory when the save fails.
  ASSERT_TRUE(store_tokens("acc", "ref"));
  EXPECT_EQ(read_config_file(dir).auth.refresh_token.value_or(""), "ref");
  fs::remove(dir / "config.toml");
  write_file(dir / "config.toml", "username = \"elsewhere\"\n");  // another process's save
  ASSERT_TRUE(store_tokens("acc1", "ref1"));
  EXPECT_EQ(read_file(dir / "config.toml"),
            "username = \"elsewhere\"\n\n[auth]\naccess_token = \"acc1\"\nrefresh_token = \"ref1\"\n");
  fs::remove(dir / "config.toml");
  fs::create_directories(dir / "config.toml");
  auto failed = store_tokens("acc2", "ref2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to write config: config file " + (dir / "config.toml").string() +
                                " could not be read (Is a directory (os error 21)), so it was left as it is");
  EXPECT_EQ(config()->auth.access_token.value_or(""), "acc2");

  ::unsetenv("OSTREL_ZURUD_DOMAIN");
  ::unsetenv("OSTREL_ZURUD_USER_NAME");
  ::unsetenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID");
  ::unsetenv("OSTREL_ZURUD_CONFIG_DIR");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Without a log output, a warning goes to standard error in its own line.
TEST(ConfigWarn, FallsBackToStandardError) {
  log::set_output(nullptr);
  ::testing::internal::CaptureStderr();
  warn("something odd");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ostrel_zurud: warning: something odd\n");
}

}  // namespace
}  // namespace client_core::config
