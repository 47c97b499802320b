// Sign-in methods: login, authenticate, get_auth_header, clear_authentication.

#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

PyResult<Ref> authenticate(Api api, std::optional<std::string> client_id, std::optional<std::string> client_secret,
                           py::OrDefault<bool> interactive) {
  if (client_id.has_value() != client_secret.has_value())
    return py::value_error("Client Id and Secret must either both be set or none at all.");
  return done(api->client->authenticate(std::move(client_id), std::move(client_secret), interactive.value_or(true)));
}

// The clear runs as a task of its own, so an interrupted wait leaves it to
// finish rather than stop it halfway.
ccp::Op<Unit> clear_detached(std::shared_ptr<ccp::ControlPlaneApi> client) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [client, timer, done]() -> asio::awaitable<void> {
        co_await client->clear_tokens();
        *done = true;
        timer->cancel();
      },
      asio::detached);
  // Both run on the caller's strand: the flag is read and set in turn.
  asio::error_code ec;
  if (!*done) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return Unit{};
}

const py::Row kRows[] = {
    py::method<+[](Api api) { return done(api->client->login()); }>("login"),
    py::method<&authenticate>("authenticate",
                              {py::opt("client_id"), py::opt("client_secret"), py::opt("interactive", "True")}),
    py::method<+[](Api api) { return done(api->client->auth_header()); }>("get_auth_header"),
    // An interruption is dropped: the method cannot fail.
    py::method<+[](Api api) {
      (void)wait(clear_detached(api->client));
      return py::none();
    }>("clear_authentication"),
};

}  // namespace

py::MethodBlock& auth_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
