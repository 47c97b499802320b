#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "oc_observatory_models/visualization.hpp"

// The IR node list reader, and the JSON writer over whatever it accepts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oom = oc_observatory_models;
  msgpack_reader::Reader r(std::string_view(reinterpret_cast<const char*>(data), size));
  auto nodes = oom::IRNodeInfo::deserialize_list(r);
  if (!nodes) return 0;
  std::vector<nlohmann::json> out;
  (void)oom::IRNodeInfo::serialize(*nodes, out);
  for (const auto& j : out) (void)j.dump();
  return 0;
}
