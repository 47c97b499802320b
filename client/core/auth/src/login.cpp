/*
 * Signs a person in through the OAuth device flow. device_login asks for a device code, shows the
 * URL and user code, tries to open a browser, then polls the token endpoint until it gets tokens,
 * a final refusal, a failure or the deadline. Output, browser and clock come from a
 * LoginEnvironment, so the whole flow can run on virtual time. Durations come from the server as
 * u64 values, and the helpers clamp them to what the clock can hold instead of overflowing.
 */
#include "client_core/auth/login.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/auth/browser.hpp"
#include "client_core/config.hpp"
#include "client_core/log.hpp"
#include "client_core/settings.hpp"
#include "contract_utils/terminal.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

// Awaited calls take named values only (see try.hpp: GCC 12 and co_await).

namespace client_core::login {
namespace {

constexpr const char* kTarget = "client_core::login";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Uses the monotonic clock, so a change of the system's wall time neither shortens nor stretches a
// login. sleep_until returns false when the wait is ended by an error such as a cancellation.
class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleep_until(time_point at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(at);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
};

// A failed write is ignored: the login goes on even if its instructions cannot be printed.
void write_stdout(std::string_view text) { (void)contract_utils::write_to_terminal(STDOUT_FILENO, text); }

ClientError cancelled() { return ClientError::other("The login was cancelled."); }

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

// Fills just the members left unset, so a caller may replace one and keep the rest. device_login
// calls all three without checking them and depends on this.
LoginEnvironment with_defaults(LoginEnvironment env) {
  if (!env.write_out) env.write_out = write_stdout;
  if (!env.open_browser) env.open_browser = open_browser;
  if (!env.clock) env.clock = steady_clock();
  return env;
}

// Compares in whole seconds before adding, because a large count would overflow once converted to
// clock ticks. With 10.5 s of room, 9 s is added and 10 s already gives max(). The time passed in
// must not lie before the clock's epoch, or the subtraction itself would overflow.
Clock::time_point saturating_add(Clock::time_point now, std::chrono::seconds seconds) {
  const auto room = Clock::time_point::max() - now;
  if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(room)) return Clock::time_point::max();
  return now + seconds;
}

// A u64 above the signed maximum would turn negative in the cast, putting the deadline in the
// past, so it is capped first.
std::chrono::seconds seconds_saturating(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMax)));
}

Clock::time_point saturating_add_seconds(Clock::time_point now, std::uint64_t seconds) {
  return saturating_add(now, seconds_saturating(seconds));
}

asio::awaitable<Result<auth::Tokens>> device_login(auth::HttpClient client, LoginEnvironment env) {
  env = with_defaults(std::move(env));

  auth::Form device_form{{"audience", "account"}, {"client_id", std::string(auth::kPublicClientId)}};
  std::string device_url = auth::device_authorization_endpoint();
  auto device = co_await auth::post_form(client, std::move(device_url), device_form);
  if (!device) co_return tl::unexpected(ClientError::middleware(std::move(device.error().value)));
  // The status is not checked: a refusal has no device_code, so it fails here as a decode error
  // before anything is shown.
  OZ_CO_TRY_MAP(answer, co_await auth::AuthResponse::from_response(std::move(*device)), ClientError::http_transport);

  // Written before the browser is tried, so the person has the URL whatever happens next. Both
  // texts come from the server and are escaped, while the browser gets the URL as received.
  env.write_out(
      "Please complete the login process in your browser.\nIf your browser did not open automatically, please go to "
      "the following URL:\n" +
      contract_utils::escape_for_terminal(answer->verification_uri_complete) + "\n");
  env.write_out("Your login code is: " + contract_utils::escape_for_terminal(answer->user_code) + "\n");

  if (auto opened = co_await env.open_browser(answer->verification_uri_complete); !opened) {
    log::warn(kTarget, "Could not open browser", {{"error", opened.error()}});
    env.write_out(
        "No browser could be opened. You can visit the URL manually or consider using another authentication "
        "method.\n");
    env.write_out("See " + settings::docs_base_url() + "/ostrel-zurud/explain/service-accounts/ for more information.\n");
  }

  const std::string url = auth::token_endpoint();
  const auth::Form token_form{{"client_id", std::string(auth::kPublicClientId)},
                              {"device_code", answer->device_code},
                              {"grant_type", std::string(kDeviceGrant)}};
  auto& clock = *env.clock;
  const auto start = clock.now();
  // Counted from here, after the browser step has returned.
  const auto deadline = saturating_add_seconds(start, answer->expires_in);
  auto period = std::max(seconds_saturating(answer->interval), std::chrono::seconds(1));
  auto next_tick = start;  // the first tick is due at once

  std::optional<auth::Tokens> tokens;
  while (!tokens) {
    // Catches an expires_in of 0 before a request goes out, and an earlier request that ran past
    // the deadline.
    if (clock.now() >= deadline) co_return tl::unexpected(ClientError::auth_load(kTimedOut));
    // Ticks advance from the previous tick, not from the present time. With a period of 5, if the
    // poll at 10 is answered at 17, the tick at 15 is already past and goes out at once, and the
    // next is at 20.
    next_tick = saturating_add(next_tick, period);
    // A tick exactly at the deadline is still polled. This matters when huge values saturate: both
    // are then max(), and one poll goes out.
    if (next_tick > deadline) {
      // The device code is gone before the next poll would go out.
      if (!co_await clock.sleep_until(deadline)) co_return tl::unexpected(cancelled());
      co_return tl::unexpected(ClientError::auth_load(kTimedOut));
    }
    if (!co_await clock.sleep_until(next_tick)) co_return tl::unexpected(cancelled());
    auto outcome = co_await auth::post_form(client, url, token_form);
    if (!outcome) co_return tl::unexpected(ClientError::middleware(std::move(outcome.error().value)));
    if (outcome->status >= 200 && outcome->status <= 299) {
      OZ_CO_TRY_MAP(read, co_await auth::Tokens::from_response(std::move(*outcome)), ClientError::http_transport);
      tokens = std::move(*read);
      break;
    }
    // A refusal: its error code decides between polling on and giving up.
    auto body = co_await outcome->body->read_all();
    // An unreadable body counts as no code. Codes not named below, authorization_pending among
    // them, and plain server errors simply lead to the next poll.
    const std::string code = body ? auth::oauth_error_code(*body) : std::string();
    if (code == "slow_down") {
      // Tests for room before adding, since the sum could overflow. The wider period lasts for the
      // rest of the login.
      period = period > std::chrono::seconds::max() - kSlowDownStep ? std::chrono::seconds::max()
                                                                   : period + kSlowDownStep;
    } else if (code == "access_denied") {
      co_return tl::unexpected(ClientError::auth_load(kDenied));
    } else if (code == "expired_token") {
      co_return tl::unexpected(ClientError::auth_load(kTimedOut));
    }
  }

  // Must come before the tokens are moved out. A failed save is a warning, not an error, because
  // the caller can still use the tokens.
  if (auto saved = config::store_tokens(tokens->access_token, tokens->refresh_token); !saved)
    config::warn("The sign-in succeeded but its tokens could not be saved; they are kept for this process only: " +
                 saved.error());
  co_return std::move(*tokens);
}

}  // namespace client_core::login
