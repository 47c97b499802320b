#include "client_core/auth/async_mutex.hpp"

namespace client_core::auth {

AsyncMutex::~AsyncMutex() {
  // Waiters left at destruction would belong to operations that outlived
  // their client; their handlers are destroyed without being called.
  std::lock_guard lock(mu_);
  queue_.clear();
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  std::error_code ec;
  co_await async_acquire(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_ || !queue_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter: locked_ stays set.
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  next->complete(std::move(next), {});
}

void AsyncMutex::cancel(std::uint64_t id) {
  std::unique_ptr<Waiter> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if ((*it)->id == id) {
        gone = std::move(*it);
        queue_.erase(it);
        break;
      }
    }
  }
  if (gone) gone->complete(std::move(gone), asio::error::operation_aborted);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

}  // namespace client_core::auth
