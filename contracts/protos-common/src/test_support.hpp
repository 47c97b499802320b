#pragma once
// Shared pieces of the protobuf tests: bytes written as hex digits.

#include <cstddef>
#include <string>
#include <string_view>

namespace oz_protos_common_test {

// The bytes of pairs of hex digits ("08ff" is 0x08 0xff).
inline std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace oz_protos_common_test
