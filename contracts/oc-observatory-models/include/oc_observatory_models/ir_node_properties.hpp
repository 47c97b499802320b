#pragma once
// The kind and properties of one logical-plan node in visualization data: 36
// kinds, each one C++ type and one field table (in ir_node_properties.cpp)
// that serves both the MessagePack reader and the JSON writer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oc_observatory_models/plan_values.hpp"

namespace oc_observatory_models {

namespace ir_kind {
using OptList = std::optional<StringList>;
using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using OptSlice = std::optional<SlicePair>;

struct Cache { std::string id; bool operator==(const Cache&) const = default; };
struct DataFrameScan { std::uint64_t n_rows = 0; StringList schema_names; bool operator==(const DataFrameScan&) const = default; };
struct Distinct {
  OptList subset; bool maintain_order = false; std::string keep_strategy; OptSlice slice;
  bool operator==(const Distinct&) const = default;
};
struct ExtContext { std::uint64_t num_contexts = 0; StringList schema_names; bool operator==(const ExtContext&) const = default; };
struct Filter { StringList predicate; bool operator==(const Filter&) const = default; };
struct Gather { bool null_on_oob = false; bool operator==(const Gather&) const = default; };
struct GroupBy {
  StringList keys; AggKind aggs; bool maintain_order = false; OptSlice slice;
  bool operator==(const GroupBy&) const = default;
};
struct HConcat { OptU64 num_inputs; StringList schema_names; bool strict = false; bool operator==(const HConcat&) const = default; };
struct HStack { StringList exprs; bool should_broadcast = false; bool operator==(const HStack&) const = default; };
struct Invalid { bool operator==(const Invalid&) const = default; };
struct Join {
  std::string how; StringList left_on; StringList right_on; OptList fused_predicate; bool nulls_equal = false;
  std::string coalesce; std::string maintain_order; std::string validation; OptText suffix; OptSlice slice;
  bool operator==(const Join&) const = default;
};
struct CrossJoin {
  std::string maintain_order; OptSlice slice; OptList predicate; OptText suffix;
  bool operator==(const CrossJoin&) const = default;
};
struct MapFunction { std::string function; bool operator==(const MapFunction&) const = default; };
struct Scan {
  std::string scan_type; std::uint64_t num_sources = 0; OptText first_source; OptList file_columns; OptList projection;
  OptText row_index_name; OptU64 row_index_offset; OptSlice pre_slice; OptList predicate;
  std::optional<PredicateFileSkip> predicate_file_skip_applied; bool has_table_statistics = false;
  OptText include_file_paths; OptText column_mapping_type; OptList hive_columns;
  bool operator==(const Scan&) const = default;
};
struct Select { StringList exprs; bool operator==(const Select&) const = default; };
struct SimpleProjection { StringList columns; bool operator==(const SimpleProjection&) const = default; };
struct Sink { std::string sink_type; OptText file_format; OptText location; bool operator==(const Sink&) const = default; };
struct SinkMultiple { OptU64 num_inputs; bool operator==(const SinkMultiple&) const = default; };
struct Slice { std::int64_t offset = 0; std::uint64_t len = 0; bool operator==(const Slice&) const = default; };
struct Sort {
  std::vector<SortColumn> sort_columns; std::optional<SortSlice> slice; bool maintain_order = false; OptU64 limit;
  bool operator==(const Sort&) const = default;
};
struct Union { OptU64 num_inputs; bool maintain_order = false; OptSlice slice; bool operator==(const Union&) const = default; };
struct AsOfJoin {
  StringList left_on; StringList right_on; OptList left_by; OptList right_by; std::string strategy;
  std::optional<TextPair> tolerance; OptText suffix; OptSlice slice; std::string coalesce; bool allow_eq = false;
  bool check_sortedness = false;
  bool operator==(const AsOfJoin&) const = default;
};
struct IEJoin {
  StringList left_on; StringList right_on; StringList inequality_operators; OptText suffix; OptSlice slice;
  bool operator==(const IEJoin&) const = default;
};
struct DynamicGroupBy {
  std::string index_column; AggKind aggs; std::string every; std::string period; std::string offset; std::string label;
  bool include_boundaries = false; std::string closed_window; StringList group_by; std::string start_by;
  bool operator==(const DynamicGroupBy&) const = default;
};
struct RollingGroupBy {
  StringList keys; AggKind aggs; std::string index_column; std::string period; std::string offset;
  std::string closed_window; OptSlice slice;
  bool operator==(const RollingGroupBy&) const = default;
};
struct MergeSorted { StringList keys; bool maintain_order = false; bool operator==(const MergeSorted&) const = default; };
struct PythonScan {
  std::string scan_source_type; OptU64 n_rows; OptList projection; OptList predicate; StringList schema_names;
  bool is_pure = false; bool validate_schema = false; OptText explain_name; OptText explain_detail;
  bool operator==(const PythonScan&) const = default;
};
struct PythonMultiScan { std::uint64_t n_scans = 0; bool maintain_order = false; bool operator==(const PythonMultiScan&) const = default; };
struct ShuffleRead {
  std::uint32_t shuffle_number = 0; PartitioningModel partitioning; bool is_local = false; StringList schema_names;
  bool operator==(const ShuffleRead&) const = default;
};
struct ShuffleWrite {
  std::uint32_t shuffle_number = 0; PartitioningModel partitioning; OptText collect_samples_col; bool add_order_tag = false;
  bool operator==(const ShuffleWrite&) const = default;
};
struct Sink2 {
  std::string sink_type; std::string file_format; std::string location; OptText partition_strategy;
  bool operator==(const Sink2&) const = default;
};
struct CallbackSink { bool maintain_order = false; bool operator==(const CallbackSink&) const = default; };
struct FlightSink { bool maintain_order = false; bool operator==(const FlightSink&) const = default; };
struct UnoptimizedDispatch { OptU64 num_inputs; std::string operation; bool operator==(const UnoptimizedDispatch&) const = default; };
struct RemoveOverlap { bool operator==(const RemoveOverlap&) const = default; };
struct Window {
  StringList partition_by; std::optional<SortColumn> order_by; StringList exprs; bool maintain_order = false;
  bool ordered_eval = false;
  bool operator==(const Window&) const = default;
};
}  // namespace ir_kind

// Alternative i is the kind of index i (its integer tag).
using IRNodeVariant = std::variant<
    ir_kind::Cache, ir_kind::DataFrameScan, ir_kind::Distinct, ir_kind::ExtContext, ir_kind::Filter, ir_kind::Gather,
    ir_kind::GroupBy, ir_kind::HConcat, ir_kind::HStack, ir_kind::Invalid, ir_kind::Join, ir_kind::CrossJoin,
    ir_kind::MapFunction, ir_kind::Scan, ir_kind::Select, ir_kind::SimpleProjection, ir_kind::Sink, ir_kind::SinkMultiple,
    ir_kind::Slice, ir_kind::Sort, ir_kind::Union, ir_kind::AsOfJoin, ir_kind::IEJoin, ir_kind::DynamicGroupBy,
    ir_kind::RollingGroupBy, ir_kind::MergeSorted, ir_kind::PythonScan, ir_kind::PythonMultiScan, ir_kind::ShuffleRead,
    ir_kind::ShuffleWrite, ir_kind::Sink2, ir_kind::CallbackSink, ir_kind::FlightSink, ir_kind::UnoptimizedDispatch,
    ir_kind::RemoveOverlap, ir_kind::Window>;

inline constexpr std::size_t kIrKindCount = std::variant_size_v<IRNodeVariant>;

// One entry of a node map kept for the envelope read, with its taken mark.
struct KeptEntry {
  Value key;
  Value value;
  bool taken = false;
};

struct IRNodeProperties {
  IRNodeVariant value;

  std::size_t kind() const { return value.index(); }
  std::string_view kind_name() const;
  bool operator==(const IRNodeProperties&) const = default;

  enum class EnvelopeKey : std::uint8_t { TypeId, Properties };
  // The next untaken entry keyed "type_id" or "properties" (text, or bytes
  // holding that text) from `cursor` on; marks it taken and moves the cursor.
  static std::optional<EnvelopeKey> next_key(std::span<KeptEntry> entries, std::size_t& cursor, const Value*& held);
  // The kind index named by a "type_id" value.
  static Result<std::size_t> read_tag(const Value& type_id);
  // The properties of kind `kind` from a "properties" value.
  static Result<IRNodeProperties> read_properties(std::size_t kind, const Value& properties);
  // Pairs "type_id" with "properties" among a node's kept entries.
  static Result<IRNodeProperties> read_envelope(std::span<KeptEntry> entries);
  // The properties of kind `kind` read from `r` by the rules of
  // read_properties: each field straight from the bytes where that reads the
  // same, else through `slot` (scratch storage; the whole value for the kinds
  // that need it first). False on any fault, with `r` and `out` in no
  // particular state: the caller then reads them the buffered way, which
  // words the fault.
  static bool read_properties_in_one_pass(std::size_t kind, mr::Reader& r, Value& slot, IRNodeProperties& out);

  static mr::Error missing_predicate();
  static mr::Error missing_partitioning();
};

// The 36 kind names in index order.
std::span<const std::string_view> ir_kind_names();
bool ir_kind_is_unit(std::size_t kind);
// The field keys of a kind in declaration order (group-by kinds include their
// aggregation entry, named "aggs").
std::vector<std::string_view> ir_kind_field_names(std::size_t kind);
// The expected text of a struct kind's properties ("struct variant IRNodeProperties::Join").
std::string_view ir_kind_expected(std::size_t kind);

// Kind index by name (text or bytes) or by index-encoded unsigned integer.
Result<std::size_t> ir_node_properties_variant(const Value& designator);

// Key-to-position mappings shared with the property descriptions; the result
// is the field's position, or the field count for a key of no field.
std::size_t field_position(std::size_t kind, std::string_view key);
std::size_t join_field(std::string_view key);
std::size_t asof_join_field(std::string_view key);
std::size_t iejoin_field(std::string_view key);
std::size_t cross_join_field(std::string_view key);
std::size_t scan_field(std::string_view key);
std::size_t python_scan_options_field(std::string_view key);
std::size_t ext_context_field(std::string_view key);
std::size_t sink_field(std::string_view key);
std::size_t sink2_field(std::string_view key);
std::size_t shuffle_read_field(std::string_view key);
std::size_t shuffle_write_field(std::string_view key);
std::size_t python_multi_scan_field(std::string_view key);
std::size_t distinct_field(std::string_view key);
std::size_t hconcat_field(std::string_view key);
std::size_t hstack_field(std::string_view key);
std::size_t sort_field(std::string_view key);
std::size_t union_field(std::string_view key);
std::size_t unoptimized_dispatch_field(std::string_view key);
std::size_t window_field(std::string_view key);

}  // namespace oc_observatory_models
