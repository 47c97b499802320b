#include <cstddef>
#include <cstdint>
#include <string_view>

#include "msgpack_reader/reader.hpp"
#include "msgpack_reader/record.hpp"
#include "oc_observatory_models/observer_inputs.hpp"
#include "oc_observatory_models/plan_values.hpp"

// The host library's plans and metrics read straight from the bytes, and the
// description value readers over the same bytes once buffered.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m = oc_observatory_models;
  namespace mr = msgpack_reader;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)m::PhysicalNodeDescription::deserialize_list(bytes);
  (void)mr::read_top<std::vector<m::IrNodeDescription>>(bytes);
  (void)mr::read_top<std::vector<m::NodeMetricsDescription>>(bytes);
  {
    mr::Reader r(bytes);
    (void)m::MetricUnit::deserialize(r);
  }

  mr::Reader r(bytes);
  auto v = r.read_value();
  if (!v) return 0;
  (void)m::SortColumnDescription::deserialize(*v);
  (void)m::PredicateFileSkipDescription::deserialize(*v);
  (void)m::SinkDestDescription::deserialize(*v);
  (void)m::inequality_operators_deserialize_list(*v);
  (void)m::PythonPredicateDescription::deserialize(*v);
  (void)m::FileProviderDescription::deserialize(*v);
  (void)m::PartitioningModel::deserialize(*v);
  (void)m::PhysicalPropsDescription::deserialize(*v);
  (void)m::string_or_list(*v);
  return 0;
}
