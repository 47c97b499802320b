// Sign-in methods: login, authenticate, get_auth_header, clear_authentication.

#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// Exposes the sign-in operations of the held client to Python. The calls without arguments that
// return a value go through run, which borrows the object, waits for one operation and converts
// its result. authenticate binds and checks its own arguments first, and clear_authentication
// waits on a helper coroutine that signals completion through a shared flag and timer.
PyResult<Ref> login(PyObject* self) {
  return run(self, [](ccp::ControlPlaneApi& c) { return c.login(); });
}

PyResult<Ref> authenticate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The false marks a parameter that may be left out.
  static const py::Param kParams[] = {{"client_id", false}, {"client_secret", false}, {"interactive", false}};
  PyObject* s[3];
  if (auto r = bind("ApiClient.authenticate", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(client_id, py::extract_optional_str(s[0], "client_id"));
  OZ_TRY(client_secret, py::extract_optional_str(s[1], "client_secret"));
  bool interactive = true;
  // An omitted argument leaves a null slot, which keeps the default of true.
  if (s[2]) {
    OZ_TRY(flag, extract_flag(s[2], "interactive"));
    interactive = flag;
  }
  // An id without a secret gives true != false and is refused before any request; both or neither
  // pass.
  if (client_id.has_value() != client_secret.has_value())
    return py::value_error("Client Id and Secret must either both be set or none at all.");
  return finish(py::wait(held.client->authenticate(std::move(client_id), std::move(client_secret), interactive)));
}

PyResult<Ref> get_auth_header(PyObject* self) {
  return run(self, [](ccp::ControlPlaneApi& c) { return c.auth_header(); });
}

// The clear runs as a task of its own, so an interrupted wait leaves it to
// finish rather than stop it halfway.
ccp::Op<Unit> clear_detached(std::shared_ptr<ccp::ControlPlaneApi> client) {
  auto ex = co_await asio::this_coro::executor;
  // With the latest possible expiry the timer serves as an event: cancelling it is the wake-up.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // Shared ownership keeps flag and timer alive for the task even if the waiting coroutine is
  // destroyed first.
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [client, timer, done]() -> asio::awaitable<void> {
        co_await client->clear_tokens();
        *done = true;
        // The flag is set before the cancel, so a waiter that has not started yet still learns of
        // the end.
        timer->cancel();
      },
      asio::detached);
  // Both run on the caller's strand: the flag is read and set in turn.
  asio::error_code ec;
  // A cancel with no waiter wakes nobody, so waiting after completion would hang; the flag check
  // prevents that. The abort error of a cancelled wait lands in ec instead of being thrown.
  if (!*done) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return Unit{};
}

PyResult<Ref> clear_authentication(PyObject* self) {
  // A failed borrow is returned here; only the outcome of the wait below is discarded.
  OZ_TRY(held, hold(self));
  // An interruption is dropped: the method cannot fail.
  (void)py::wait(clear_detached(held.client));
  return py::none();
}

// CPython keeps pointers into this table, so it needs static storage, and the null entry marks its
// end. The text up to the "--" line is what Python reads as the signature.
PyMethodDef kMethods[] = {
    OZ_NOARGS("login", login, "login($self)\n--\n\n"),
    OZ_FASTCALL("authenticate", authenticate,
                "authenticate($self, client_id=None, client_secret=None, interactive=True)\n--\n\n"),
    OZ_NOARGS("get_auth_header", get_auth_header, "get_auth_header($self)\n--\n\n"),
    OZ_NOARGS("clear_authentication", clear_authentication, "clear_authentication($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::MethodBlock& auth_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
