/*
 * Turns an error's code into a readable prefix for its message and into an errno-style number.
 * Neither switch has a default, so compiler warnings can flag an unhandled ErrorCode.
 */
#include "arrow_ipc/error.hpp"

namespace arrow_ipc {

std::string Error::text() const {
  const char* prefix = "";
  switch (code_) {
    case ErrorCode::Invalid: prefix = "Invalid argument error: "; break;
    case ErrorCode::Parse: prefix = "Parser error: "; break;
    case ErrorCode::Ipc: prefix = "Ipc error: "; break;
    case ErrorCode::NotImplemented: prefix = "Not yet implemented: "; break;
    case ErrorCode::Memory: prefix = "Memory error: "; break;
    case ErrorCode::Io: prefix = "Io error: "; break;
    case ErrorCode::External: prefix = "External error: "; break;
  }
  // A code matching no case leaves the prefix empty, giving the bare message.
  return prefix + message_;
}

int Error::errno_code() const {
  switch (code_) {
    case ErrorCode::Io: return 5;
    case ErrorCode::Memory: return 12;
    case ErrorCode::NotImplemented: return 78;
    // These four share one number; only the prefix from text() separates them.
    case ErrorCode::Invalid:
    case ErrorCode::Parse:
    case ErrorCode::Ipc:
    case ErrorCode::External:
      return 22;
  }
  return 22;
}

}  // namespace arrow_ipc
