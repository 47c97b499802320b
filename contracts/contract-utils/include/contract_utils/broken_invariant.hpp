#pragma once

#include <exception>
#include <string>
#include <utility>

namespace contract_utils {

// A broken invariant: code that cannot go on. The binding layer raises it in
// Python as its panic exception when it reaches the thread of a Python call,
// directly or through the blocking wait that rethrows what the awaited work
// threw; one that ends a background task reaches Python only if that task
// reports it.
class BrokenInvariant : public std::exception {
 public:
  explicit BrokenInvariant(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace contract_utils
