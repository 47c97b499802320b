#include <cstddef>
#include <cstdint>
#include <string>

#include "oc_observatory_models/stages_dot.hpp"
#include "oc_observatory_models/stages_fmt.hpp"

// Reads a stage graph and, when it reads, renders both forms; rendering must
// end on any graph the reader accepts (cycles, dangling edges, huge roots).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oom = oc_observatory_models;
  auto g = oom::StageGraphVisualizationData::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!g) return 0;
  std::string text;
  oom::fmt::StringSink out(text);
  (void)oom::stages::fmt::write_stages_text(oom::stages::fmt::stage_order(*g), out);
  text.clear();
  (void)oom::stages::dot::write_stage_graph_dot(*g, out);
  return 0;
}
