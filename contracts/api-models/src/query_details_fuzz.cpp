#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_models/observatory/query_detail.hpp"
#include "json_reader/reader.hpp"

// An observatory's detail body as the scheduler client reads it and
// QueryDetailPy writes its texts: decoding may refuse it, and whatever it
// accepts converts without fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = json_reader::decode(std::string_view(reinterpret_cast<const char*>(data), size),
                               api_models::observatory::read_query_detail);
  if (!d) return 0;
  (void)d->request_time.to_rfc3339_offset();
  for (const auto* t : {&d->start_time, &d->end_time, &d->query_plan_timing.plan_start_time,
                        &d->query_plan_timing.parse_start_time, &d->query_plan_timing.optimize_start_time,
                        &d->query_plan_timing.distribute_start_time, &d->query_plan_timing.distribute_end_time,
                        &d->query_plan_timing.plan_end_time})
    if (*t) (void)(*t)->to_rfc3339_offset();
  (void)d->id.to_string();
  return 0;
}
