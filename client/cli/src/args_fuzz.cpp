// Arbitrary argument vectors (NUL-separated) through parsing and extraction.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client_cli/parser.hpp"

// Feeds the parser one argument per NUL-separated piece of input, extracting records only when
// parsing gives matches.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"oc"};
  std::string cur;
  // At 64 entries the rest is dropped; the final push makes 65.
  for (std::size_t i = 0; i < size && argv.size() < 64; ++i) {
    if (data[i] == 0) {
      argv.push_back(std::move(cur));
      // A moved-from string's content is unspecified.
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  // Empty input still gives {"oc", ""}.
  argv.push_back(cur);
  auto parsed = client_cli::parse(argv);
  if (auto* p = std::get_if<client_cli::Parsed>(&parsed)) (void)client_cli::extract(*p);
  return 0;
}
