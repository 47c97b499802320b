/*
 * Turns the plain settings values into protobuf messages, and query metadata straight into bytes.
 * The conversions keep "absent" apart from "present but zero or empty" wherever the source value
 * is optional, since the two give different bytes. The texts were parsed into enums earlier, so
 * nothing here reports an error.
 */
#include "ostrel_zurud/query_settings/encode.hpp"

namespace ostrel_zurud::query_settings {
namespace {

namespace pc = protos_common;

// Wire numbers: position + 1, except the engine, whose streaming and
// in-memory numbers are swapped relative to the option order.
std::int32_t wire(Engine e) {
  // InMemory goes out as 3 and Streaming as 2. The return after the switch covers a value that is
  // none of the enumerators and sends it as auto.
  switch (e) {
    case Engine::Auto: return pc::engine::kAuto;
    case Engine::InMemory: return pc::engine::kInMemory;
    case Engine::Streaming: return pc::engine::kStreaming;
    case Engine::Gpu: return pc::engine::kGpu;
  }
  return pc::engine::kAuto;
}
// The result depends on the order of the enumerators, so reordering them changes the bytes sent.
// The + 1 keeps the first option from becoming 0: Parquet, at position 2, is sent as 3.
template <class E>
std::int32_t position_plus_one(E e) {
  return static_cast<std::int32_t>(e) + 1;
}

}  // namespace

pc::QuerySettings to_query_settings(QuerySettingsValue v) {
  pc::QuerySettings s;
  s.engine = wire(v.engine);
  if (v.distributed_settings) {
    const auto& d = *v.distributed_settings;
    pc::DistributedSettings ds;
    pc::ShuffleOptions so;
    so.format = position_plus_one(d.shuffle_opts.format);
    so.compression = position_plus_one(d.shuffle_opts.compression);
    so.compression_level = d.shuffle_opts.compression_level;
    ds.shuffle = so;
    ds.pre_aggregation = d.pre_aggregation;
    ds.sort_partitioned = d.sort_partitioned;
    ds.equi_join_broadcast_limit = d.equi_join_broadcast_limit;
    ds.partitions_per_worker = d.partitions_per_worker;
    ds.single_worker_ops = position_plus_one(d.single_worker_ops);
    ds.expression_lowering = d.expression_lowering;
    ds.planner = position_plus_one(d.planner);
    s.distributed = std::move(ds);
  } else {
    // Either distributed or single is set, never both. The empty message still shows on the wire,
    // as 12 00.
    s.single = pc::SingleSettings{};
  }
  s.plan_format = v.plan_dot ? pc::plan_format_setting::kDot : pc::plan_format_setting::kText;
  s.n_retries = v.n_retries;
  s.optimization_flags = v.optimization_flags;
  if (v.n_workers) {
    pc::WorkerRange r;
    // A bound of 0 means unset and is left out. The range itself is still sent when both are
    // unset, so {0, 4} carries just max and {0, 0} an empty range.
    if (v.n_workers->min != 0) r.min = v.n_workers->min;
    if (v.n_workers->max != 0) r.max = v.n_workers->max;
    s.range = r;
  }
  if (v.flight) {
    pc::FlightSettings f;
    if (v.flight->ttl) {
      pc::Duration d;
      d.seconds = static_cast<std::int64_t>(v.flight->ttl->seconds);
      d.nanos = static_cast<std::int32_t>(v.flight->ttl->nanos);
      f.ttl = d;
    }
    f.maintain_order = v.flight->maintain_order;
    s.flight = f;
  }
  s.priority = v.priority;
  s.execute_until = position_plus_one(v.execute_until);
  return s;
}

pc::LineageContext to_lineage_context(LineageContextValue v) {
  pc::LineageContext c;
  c.job_namespace = std::move(v.job_namespace);
  c.job_name = std::move(v.job_name);
  if (v.parent_run_id) c.parent_run_id = v.parent_run_id->to_string();
  c.parent_job_namespace = std::move(v.parent_job_namespace);
  c.parent_job_name = std::move(v.parent_job_name);
  return c;
}

// Labels keep their order, duplicates and empty texts. With no labels, id or lineage the result is
// an empty string; an id that is present but empty is still written.
std::string encode_query_metadata(const std::vector<std::string>& labels,
                                  const std::optional<std::string>& execution_id,
                                  const std::optional<pc::LineageContext>& lineage) {
  pc::QueryMetadata m;
  m.labels.reserve(labels.size());
  for (const auto& l : labels) m.labels.push_back(pc::Label{l});
  m.execution_id = execution_id;
  m.lineage_context = lineage;
  std::string out;
  out.reserve(m.encoded_len());
  m.encode(out);
  return out;
}

}  // namespace ostrel_zurud::query_settings
