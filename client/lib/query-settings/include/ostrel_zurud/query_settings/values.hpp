#pragma once
// The plain values behind the query-settings objects of the module: what a
// query's settings and lineage are before they are encoded for the wire.
// No heap parts except the lineage texts; copied, never shared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract_utils/uuid.hpp"

namespace ostrel_zurud::query_settings {

// The in-memory numbering (the order of the option texts); the wire
// numbering is the encoder's business.
enum class Engine : std::uint8_t { Auto, InMemory, Streaming, Gpu };
enum class ExecuteUntil : std::uint8_t { Ir, Physical, Execute };
enum class SingleWorkerOps : std::uint8_t { Auto, Allow, Forbid };
enum class Planner : std::uint8_t { Auto, Naive, Miso };
enum class ShuffleFormat : std::uint8_t { Auto, Ipc, Parquet };
enum class ShuffleCompression : std::uint8_t { Auto, Lz4, Zstd, Uncompressed };

// 0 stands for "no bound"; a bound of zero cannot be given.
struct NumWorkers {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

struct ShuffleOpts {
  std::optional<std::int32_t> compression_level;
  ShuffleFormat format = ShuffleFormat::Auto;
  ShuffleCompression compression = ShuffleCompression::Auto;
};

struct DistributedSettingsValue {
  ShuffleOpts shuffle_opts;
  bool sort_partitioned = false;
  bool pre_aggregation = false;
  std::optional<bool> expression_lowering;
  std::uint64_t equi_join_broadcast_limit = 0;
  std::optional<std::uint32_t> partitions_per_worker;
  SingleWorkerOps single_worker_ops = SingleWorkerOps::Auto;
  Planner planner = Planner::Auto;
};

struct Ttl {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1e9
};

struct FlightSettingsValue {
  std::optional<Ttl> ttl;
  std::optional<bool> maintain_order;
};

struct QuerySettingsValue {
  Engine engine = Engine::Auto;
  bool plan_dot = false;
  std::uint32_t n_retries = 0;
  std::optional<NumWorkers> n_workers;
  std::optional<DistributedSettingsValue> distributed_settings;
  std::optional<std::uint32_t> optimization_flags;
  std::optional<FlightSettingsValue> flight;
  std::int32_t priority = 0;
  ExecuteUntil execute_until = ExecuteUntil::Execute;
};

struct LineageContextValue {
  std::string job_namespace;
  std::string job_name;
  std::optional<contract_utils::Uuid> parent_run_id;
  std::optional<std::string> parent_job_namespace;
  std::optional<std::string> parent_job_name;
};

// Exact, case-sensitive matches of the option texts. The error is the text
// users see: "expected one of {'auto', 'in-memory', 'streaming', 'gpu'}, got X".
template <class E>
struct Choice {
  std::optional<E> value;
  std::string error;  // set when value is absent
};
Choice<Engine> parse_engine(std::string_view text);
Choice<ExecuteUntil> parse_execute_until(std::string_view text);
Choice<SingleWorkerOps> parse_single_worker_ops(std::string_view text);
Choice<Planner> parse_planner(std::string_view text);
Choice<ShuffleFormat> parse_shuffle_format(std::string_view text);
Choice<ShuffleCompression> parse_shuffle_compression(std::string_view text);

}  // namespace ostrel_zurud::query_settings
