/*
 * Runs each fuzz input through two fresh readers, one reading a value and one skipping it,
 * ignoring both results.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "msgpack_reader/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    msgpack_reader::Reader r(in);
    (void)r.read_value();
  }
  {
    msgpack_reader::Reader r(in);
    (void)r.skip();
  }
  return 0;
}
