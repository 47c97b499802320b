// Header names and schemes under a locale whose C library folds unlike ASCII.

#include "http_service/http.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "http_service/otel_middleware.hpp"

namespace http_service {
namespace {

// A Turkish single-byte locale, built for the test: its tolower turns 'I'
// into the dotless i (0xFD) and its isalnum counts 0xDD, the dotted capital I.
class TurkishLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves every member at its default, so TearDown has nothing to undo.
    if (std::system("command -v localedef >/dev/null 2>&1") != 0) GTEST_SKIP() << "localedef is not on this machine";
    dir_ = std::filesystem::temp_directory_path() / ("oz-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        "localedef -i tr_TR -f ISO-8859-9 '" + (dir_ / "tr_TR.ISO-8859-9").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const char* old = std::getenv("LOCPATH");
    if (old) old_locpath_ = old;
    // Set before the checks below, so that TearDown removes LOCPATH even when one of them fails.
    locpath_set_ = true;
    ::setenv("LOCPATH", dir_.c_str(), 1);
    // Copied into a string because a later setlocale call may overwrite the buffer it returns.
    saved_ = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9"), nullptr);
    // These two checks prove that the locale really folds unlike ASCII; without them the test
    // could pass while showing nothing.
    ASSERT_NE(std::tolower('I'), 'i');
    ASSERT_TRUE(std::isalnum(0xDD));
  }
  void TearDown() override {
    if (!saved_.empty()) std::setlocale(LC_CTYPE, saved_.c_str());
    if (old_locpath_)
      ::setenv("LOCPATH", old_locpath_->c_str(), 1);
    else if (locpath_set_)
      ::unsetenv("LOCPATH");
    // The error code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  std::string saved_;
  std::optional<std::string> old_locpath_;
  bool locpath_set_ = false;
};

TEST_F(TurkishLocale, HeaderNamesAndSchemesFoldInAscii) {
  Headers headers{{"LOCATION", "/b"}};
  ASSERT_NE(find_header(headers, "location"), nullptr);
  EXPECT_EQ(*find_header(headers, "location"), "/b");
  // 0xFD is what this locale's tolower makes of 'I', so a locale-bound comparison would match this
  // name with "location".
  EXPECT_EQ(find_header(Headers{{"Locat\xFDon", "/b"}}, "location"), nullptr);

  set_header(headers, "X-REQUEST-ID", "1");
  EXPECT_EQ(headers.back().name, "x-request-id");

  EXPECT_TRUE(is_valid_header_name("X-Request-Id"));
  // The locale's isalnum accepts 0xDD, so this fails only if the check is limited to ASCII.
  EXPECT_FALSE(is_valid_header_name("X-\xDD"));

  EXPECT_EQ(split_url("HTTPS://api.example/x").scheme, "https");
  // The port is looked up from the lower-case scheme, so it would be missing if "HTTPS" were not
  // folded first.
  EXPECT_EQ(split_url("HTTPS://api.example/x").port, 443);
}

}  // namespace
}  // namespace http_service
