/*
 * Plays back scripted HTTP answers, with a script for the exchange and one for the body's read. A
 * send first records its request and picks a step under the mutex, then waits, fails or builds a
 * response with the lock released. The response's body carries the rest of the answer and acts it
 * out only when it is read. Service and bodies share one atomic read counter, so a body can still
 * count after its service is gone.
 */
#include "oz_test/fake_http_service.hpp"

#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace oz_test {
namespace {

// A body read as Answer says, counted in its service's reads (which the body
// may outlive).
class ScriptedBody : public http_service::Body {
 public:
  ScriptedBody(Answer a, std::string url, std::shared_ptr<std::atomic<std::size_t>> reads)
      : answer_(std::move(a)), url_(std::move(url)), reads_(std::move(reads)) {}

  asio::awaitable<tl::expected<std::string, http_service::HttpClientError>> read_all() override {
    reads_->fetch_add(1);
    // A hang wins over a delay, and either comes before `body_error`: a 50 ms delay with an error
    // set waits 50 ms, then fails.
    if (answer_.body_hangs || answer_.body_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(answer_.body_hangs ? std::chrono::hours(1) : answer_.body_delay);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // `redirect_error` keeps a cancelled wait from throwing, so the reader gets a body error as
      // a value.
      if (ec) co_return tl::unexpected(error("the request was cancelled"));
      if (answer_.body_hangs) co_return tl::unexpected(error("the body never came"));
    }
    if (answer_.body_error) co_return tl::unexpected(error(*answer_.body_error));
    // Moves the text out, so a body gives it to one read only.
    co_return std::move(answer_.body);
  }

 private:
  http_service::HttpClientError error(std::string cause) const {
    return http_service::HttpClientError{http_service::HttpClientError::Kind::Body, url_, 0, std::move(cause)};
  }
  Answer answer_;
  std::string url_;
  std::shared_ptr<std::atomic<std::size_t>> reads_;
};

}  // namespace

http_service::ChainError failure(http_service::FailureClass cls, bool sent, std::string cause, std::string url) {
  http_service::HttpClientError e{http_service::HttpClientError::Kind::Request, std::move(url), 0,
                                        std::move(cause)};
  return http_service::ChainError{{std::move(e)}, cls, sent};
}

void FakeHttpService::push(Answer a) {
  std::lock_guard lock(mu_);
  steps_.push_back(Step(std::move(a)));
}

void FakeHttpService::push_failure(http_service::ChainError e) {
  std::lock_guard lock(mu_);
  steps_.push_back(Step(tl::unexpected(std::move(e))));
}

void FakeHttpService::set_fallback(std::function<Answer(const http_service::Request&)> f) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(f);
}

std::vector<http_service::Request> FakeHttpService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpService::body_reads() const { return body_reads_->load(); }

FakeHttpService::Step FakeHttpService::next(const http_service::Request& request) {
  std::lock_guard lock(mu_);
  // Recorded before a step is chosen, so requests that then fail or hang are listed too.
  requests_.push_back(request);
  if (!steps_.empty()) {
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step;
  }
  // The fallback runs with `mu_` held: it must not call `push`, `requests` or the like on this
  // service, which would deadlock.
  return fallback_ ? fallback_(request) : otherwise_;
}

asio::awaitable<http_service::Outcome> FakeHttpService::send(http_service::Request request) {
  Step step = next(request);
  if (!step) co_return tl::unexpected(std::move(step.error()));
  if (step->hang) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Nothing redirects the error here: a cancelled wait leaves `send` as an exception.
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (step->fail) co_return tl::unexpected(failure(http_service::FailureClass::Connect, false, "connection refused", request.url));
  http_service::Response r;
  r.status = step->status;
  // Taken before `*step` is moved into the body below, which would carry the headers off with it.
  r.headers = std::move(step->headers);
  r.url = request.url;
  r.body = std::make_unique<ScriptedBody>(std::move(*step), request.url, body_reads_);
  co_return http_service::Outcome(std::move(r));
}

}  // namespace oz_test
