#pragma once
// Errors of the IPC reader. The code says what kind of failure it was, so that
// the Flight layer and the C stream interface can map it without parsing text.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace arrow_ipc {

enum class ErrorCode {
  Invalid,         // misuse of the reader's own interface
  Parse,           // an encapsulated message that cannot be taken apart
  Ipc,             // a malformed, inconsistent or out-of-order IPC message
  NotImplemented,  // well-formed data this reader cannot carry
  Memory,          // an allocation failed or a declared size is beyond the limits
  Io,              // transport failures reported through a reader
  External,        // a failure from outside the reader (an interrupt of the consumer's wait)
};

class Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error invalid(std::string m) { return {ErrorCode::Invalid, std::move(m)}; }
  static Error parse(std::string m) { return {ErrorCode::Parse, std::move(m)}; }
  static Error ipc(std::string m) { return {ErrorCode::Ipc, std::move(m)}; }
  static Error not_implemented(std::string m) { return {ErrorCode::NotImplemented, std::move(m)}; }
  static Error memory(std::string m) { return {ErrorCode::Memory, std::move(m)}; }
  static Error io(std::string m) { return {ErrorCode::Io, std::move(m)}; }
  static Error external(std::string m) { return {ErrorCode::External, std::move(m)}; }

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // The kind's prefix then the message, e.g. "Ipc error: buffer 3 ...".
  std::string text() const;

  // The fixed error number the C stream interface reports for this kind:
  // 5 for I/O, 12 for memory, 78 for not implemented, 22 otherwise.
  int errno_code() const;

  // Prefixes the message with context, keeping the code.
  Error with_context(const std::string& context) const { return {code_, context + message_}; }

 private:
  ErrorCode code_;
  std::string message_;
};

template <class T>
using Result = tl::expected<T, Error>;

using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace arrow_ipc
