#pragma once
// The waits a retry layer asked of its injected sleeper, recorded from
// whichever thread the layer runs on. A test that must show that nothing was
// retried reads this instead of watching the clock.

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "contract_utils/retry.hpp"

namespace oz_test {

class WaitLog {
 public:
  void add(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    waits_.push_back(wait);
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A sleeper that writes each wait into `log` (in whole milliseconds), then
// has `inner` do it.
inline contract_utils::retry::Sleeper recorded(std::shared_ptr<WaitLog> log, contract_utils::retry::Sleeper inner) {
  return [log = std::move(log), inner = std::move(inner)](contract_utils::retry::Duration wait) {
    log->add(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    return inner(wait);
  };
}

}  // namespace oz_test
