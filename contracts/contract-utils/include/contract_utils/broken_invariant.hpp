#pragma once

#include <exception>
#include <string>
#include <utility>

namespace contract_utils {

// A broken invariant: code that cannot go on. The binding layer raises it in
// Python as its panic exception; it is thrown only where that layer catches
// it (never through a coroutine).
class BrokenInvariant : public std::exception {
 public:
  explicit BrokenInvariant(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace contract_utils
