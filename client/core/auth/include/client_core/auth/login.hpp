#pragma once
// The device-authorization login (RFC 8628) through the browser.
//
// Polling follows the protocol: the first token request goes out one
// interval after the codes were shown, later ones every interval (at once
// after a request that took longer); "slow_down" widens the interval by 5 s
// for the next and later polls; "access_denied" and "expired_token" end the
// login at once; any other refusal keeps polling. An interval of 0 is taken
// as 1 s. The login never waits past the device code's lifetime.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "client_core/auth/identity_provider.hpp"
#include "client_core/error.hpp"

namespace client_core::login {

inline constexpr const char* kTimedOut = "Logging in has timed out, Please try again";
inline constexpr const char* kDenied = "Logging in was denied in the browser, Please try again";
inline constexpr std::chrono::seconds kSlowDownStep{5};

// The login's clock: the monotonic clock and a timer, replaceable in tests.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // False when the wait was cancelled.
  virtual asio::awaitable<bool> sleep_until(time_point at) = 0;
};
std::shared_ptr<Clock> steady_clock();

// Opens a URL in a browser; a failure is an error text.
using BrowserLauncher = std::function<asio::awaitable<tl::expected<void, std::string>>(std::string url)>;

struct LoginEnvironment {
  // The person's instructions; standard output unless replaced.
  std::function<void(std::string_view)> write_out;
  BrowserLauncher open_browser;
  std::shared_ptr<Clock> clock;
};
// Fills what `env` leaves empty with the process defaults.
LoginEnvironment with_defaults(LoginEnvironment env);

// Signs a person in and saves the tokens. A failed save is reported as a
// configuration warning; the login still succeeds with the tokens.
asio::awaitable<Result<auth::Tokens>> device_login(auth::HttpClient client, LoginEnvironment env = {});

// `now + seconds`, saturating at the clock's end instead of overflowing.
Clock::time_point saturating_add(Clock::time_point now, std::chrono::seconds seconds);
Clock::time_point saturating_add_seconds(Clock::time_point now, std::uint64_t seconds);
std::chrono::seconds seconds_saturating(std::uint64_t seconds);

}  // namespace client_core::login
