#pragma once
// Shared pieces of the sign-in tests: unsigned JWTs, a private configuration
// directory, the virtual clock and the device answer of the login (the
// scripted HTTP service and the coroutine runner are in tests/support).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client_core/auth/identity_provider.hpp"
#include "client_core/auth/login.hpp"
#include "client_core/config.hpp"
#include "client_core/log.hpp"
#include "oz_test/b64url.hpp"

namespace oz_auth_test {

inline std::uint64_t now_s() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An unsigned token expiring `in` seconds from now; `tag` makes it unique.
inline std::string jwt(std::int64_t in, std::string_view tag = "t") {
  const std::string payload =
      "{\"exp\":" + std::to_string(static_cast<std::int64_t>(now_s()) + in) + ",\"jti\":\"" + std::string(tag) + "\"}";
  return oz_test::b64url("{\"alg\":\"none\"}") + "." + oz_test::b64url(payload) + ".";
}

// The process's configuration directory for these tests, made once, emptied
// by every call and removed when the process exits.
inline std::filesystem::path fresh_config_dir() {
  struct Made {
    std::filesystem::path path;
    pid_t owner = ::getpid();
    ~Made() {
      // A forked child's exit leaves the folder to its parent.
      if (::getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Made dir = [] {
    char tmpl[] = "/tmp/oz-auth-test-XXXXXX";
    std::filesystem::path p = ::mkdtemp(tmpl);
    ::setenv("OSTREL_ZURUD_CONFIG_DIR", p.c_str(), 1);
    return Made{p};
  }();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) std::filesystem::remove_all(entry.path());
  {
    auto g = client_core::config::config_mut();
    g->auth = {};
  }
  return dir.path;
}

// Virtual time: waits end at once and move the clock.
class FakeClock final : public client_core::login::Clock {
 public:
  time_point now() override { return t; }
  asio::awaitable<bool> sleep_until(time_point at) override {
    if (at > t) t = at;
    co_return true;
  }
  time_point t = time_point{} + std::chrono::hours(1);
};

constexpr const char* kDeviceUrl = "https://auth.example.test/device?user_code=ABCD-EFGH";

// The provider's answer to the device-authorization request; the numbers are
// the JSON values as written.
inline std::string device_answer(std::string expires_in = "600", std::string interval = "5",
                                 std::string url = kDeviceUrl) {
  return R"({"device_code":"dev-c0de","user_code":"ABCD-EFGH","verification_uri_complete":")" + url +
         R"(","expires_in":)" + expires_in + R"(,"interval":)" + interval + "}";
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

// Whether a warning among `events` says that a save of config.toml failed.
inline bool warned_of_failed_save(const std::vector<client_core::log::Event>& events) {
  for (const auto& e : events)
    if (e.level == client_core::log::Level::Warn && e.message.find("could not be saved") != std::string::npos &&
        e.message.find("Failed to write config") != std::string::npos)
      return true;
  return false;
}

}  // namespace oz_auth_test
