#include "arrow_ipc/error.hpp"

namespace arrow_ipc {

std::string Error::text() const {
  const char* prefix = "";
  switch (code_) {
    case ErrorCode::kInvalid: prefix = "Invalid argument error: "; break;
    case ErrorCode::kParse: prefix = "Parser error: "; break;
    case ErrorCode::kIpc: prefix = "Ipc error: "; break;
    case ErrorCode::kNotImplemented: prefix = "Not yet implemented: "; break;
    case ErrorCode::kMemory: prefix = "Memory error: "; break;
    case ErrorCode::kIo: prefix = "Io error: "; break;
    case ErrorCode::kExternal: prefix = "External error: "; break;
  }
  return prefix + message_;
}

int Error::errno_code() const {
  switch (code_) {
    case ErrorCode::kIo: return 5;
    case ErrorCode::kMemory: return 12;
    case ErrorCode::kNotImplemented: return 78;
    case ErrorCode::kInvalid:
    case ErrorCode::kParse:
    case ErrorCode::kIpc:
    case ErrorCode::kExternal:
      return 22;
  }
  return 22;
}

}  // namespace arrow_ipc
