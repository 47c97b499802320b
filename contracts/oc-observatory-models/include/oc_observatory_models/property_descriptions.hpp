/*
 * Models the properties that a plan node arrives with as two closed sets of kinds, one for the IR
 * plan and one for the physical plan. A tag, either a name or a position, selects the alternative;
 * deserialize then fills that kind's struct, and visit_kind hands it to the consumer. Because a
 * tag may be a position, the order of the alternatives is part of the wire format, so reordering
 * or inserting kinds changes how existing input reads. Many kind names occur in both sets with
 * different fields, which is why ir_desc and phys_desc stay separate namespaces.
 */
#pragma once
// The node properties that the host library's IR and physical plans carry.
// Each is a tagged union: a kind list (the KindVariant below, alternative i
// being the kind at position i) and, per struct kind, one struct whose field
// table lives in description_tables.hpp. Both unions are read by the same
// tagged dispatch; a record that was never read holds `Other`. The kind a
// record holds is reached through `visit_kind`, `get`, `get_if` and
// `holds_alternative` (kind_variant.hpp), never through std::visit: large
// kinds are held on the heap.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "msgpack_reader/reader.hpp"
#include "msgpack_reader/value.hpp"
#include "oc_observatory_models/json_fields.hpp"
#include "oc_observatory_models/kind_variant.hpp"
#include "oc_observatory_models/plan_values.hpp"

namespace oc_observatory_models {

namespace mr = msgpack_reader;

namespace desc {
using OptText = std::optional<std::string>;
using OptList = std::optional<StringList>;
using OptU64 = std::optional<std::uint64_t>;
using OptSlice = std::optional<SlicePair>;
using OptUSlice = std::optional<UnsignedSlice>;

// A kind's name is its tag text.
template <std::size_t N>
struct Name {
  // Public because a type used as a template argument must have only public members. It keeps the
  // closing NUL: "Invalid" is stored with N = 8.
  char text[N];
  // Lets N be deduced from the literal, so Unit<"Invalid"> can be written without giving a length.
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit on purpose, a template argument
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  // Drops the closing NUL, so Name<8> for "Invalid" yields 7 characters. Without the - 1 no tag
  // would compare equal to its name.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A kind without fields. Each name makes a distinct type, and equal names make the same type, so
// Unit<"Other"> closes both unions.
template <Name N>
struct Unit {
  // The view points into the template argument itself, which lives for the whole program, so it
  // can be copied freely.
  static constexpr std::string_view kName = N.view();
  bool operator==(const Unit&) const = default;
};
}  // namespace desc

namespace ir_desc {
using namespace desc;

// The id is a text, not the numeric id that plan nodes have.
struct Cache {
  static constexpr std::string_view kName = "Cache";
  std::string id;
  bool operator==(const Cache&) const = default;
};
struct DataFrameScan {
  static constexpr std::string_view kName = "DataFrameScan";
  std::uint64_t n_rows = 0; StringList schema_names;
  bool operator==(const DataFrameScan&) const = default;
};
// An absent subset and an empty one are different values, so test has_value() before looking at
// the contents.
struct Distinct {
  static constexpr std::string_view kName = "Distinct";
  OptList subset; bool maintain_order = false; std::string keep_strategy; OptSlice slice;
  bool operator==(const Distinct&) const = default;
};
// A list of texts, whereas phys_desc::Filter holds exactly one; code written for one does not fit
// the other.
struct Filter {
  static constexpr std::string_view kName = "Filter";
  StringList predicate;
  bool operator==(const Filter&) const = default;
};
struct Gather {
  static constexpr std::string_view kName = "Gather";
  bool null_on_oob = false;
  bool operator==(const Gather&) const = default;
};
// One flat list of keys and one of aggregations. The physical GroupBy keeps such lists per input
// instead.
struct GroupBy {
  static constexpr std::string_view kName = "GroupBy";
  StringList keys; StringList aggs; bool maintain_order = false; OptSlice slice;
  bool operator==(const GroupBy&) const = default;
};
struct HConcat {
  static constexpr std::string_view kName = "HConcat";
  std::uint64_t num_inputs = 0; StringList schema_names; bool strict = false;
  bool operator==(const HConcat&) const = default;
};
struct HStack {
  static constexpr std::string_view kName = "HStack";
  StringList exprs; bool should_broadcast = false;
  bool operator==(const HStack&) const = default;
};
using Invalid = Unit<"Invalid">;
// Has both fused_predicate and slice. Among the physical joins EquiJoin keeps only the first,
// InMemoryJoin only the second, and MergeJoin neither.
struct Join {
  static constexpr std::string_view kName = "Join";
  std::string how; StringList left_on; StringList right_on; OptList fused_predicate; bool nulls_equal = false;
  std::string coalesce; std::string maintain_order; std::string validation; OptText suffix; OptSlice slice;
  bool operator==(const Join&) const = default;
};
// slice and predicate exist only on the IR side; the physical CrossJoin has just maintain_order
// and suffix.
struct CrossJoin {
  static constexpr std::string_view kName = "CrossJoin";
  std::string maintain_order; OptSlice slice; OptList predicate; OptText suffix;
  bool operator==(const CrossJoin&) const = default;
};
struct MapFunction {
  static constexpr std::string_view kName = "MapFunction";
  std::string function;
  bool operator==(const MapFunction&) const = default;
};
// Has 14 fields, the most that members() can bind. A fifteenth would trip its static_assert
// wherever members() is applied to this kind, so extend that function first.
struct Scan {
  static constexpr std::string_view kName = "Scan";
  std::string scan_type; std::uint64_t num_sources = 0; OptText first_source; OptList file_columns;
  OptList projection; OptText row_index_name; OptU64 row_index_offset; OptSlice pre_slice; OptList predicate;
  std::optional<PredicateFileSkipDescription> predicate_file_skip_applied; bool has_table_statistics = false;
  OptText include_file_paths; OptText column_mapping_type; OptList hive_columns;
  bool operator==(const Scan&) const = default;
};
struct Select {
  static constexpr std::string_view kName = "Select";
  StringList exprs;
  bool operator==(const Select&) const = default;
};
struct SimpleProjection {
  static constexpr std::string_view kName = "SimpleProjection";
  StringList columns;
  bool operator==(const SimpleProjection&) const = default;
};
// dest starts as Memory. Which of its texts mean anything depends on dest.kind: target belongs to
// File and base_path to Partitioned.
struct Sink {
  static constexpr std::string_view kName = "Sink";
  SinkDestDescription dest;
  bool operator==(const Sink&) const = default;
};
// The count is called num_inputs here and num_sinks in the physical kind, so the two do not match
// by name.
struct SinkMultiple {
  static constexpr std::string_view kName = "SinkMultiple";
  std::uint64_t num_inputs = 0;
  bool operator==(const SinkMultiple&) const = default;
};
// The second field is len here but length in the physical slices. The names are keys in the input,
// so they cannot be unified without changing what is read.
struct Slice {
  static constexpr std::string_view kName = "Slice";
  std::int64_t offset = 0; std::uint64_t len = 0;
  bool operator==(const Slice&) const = default;
};
// Uses SortSlice, which adds an optional text to offset and length; the physical Sort has a plain
// SlicePair.
struct Sort {
  static constexpr std::string_view kName = "Sort";
  std::vector<SortColumnDescription> sort_columns; std::optional<SortSlice> slice; bool maintain_order = false;
  OptU64 limit;
  bool operator==(const Sort&) const = default;
};
// Ordering is a flag here, while the physical plan expresses it as two kinds, OrderedUnion and
// UnorderedUnion.
struct Union {
  static constexpr std::string_view kName = "Union";
  std::uint64_t num_inputs = 0; bool maintain_order = false; OptSlice slice;
  bool operator==(const Union&) const = default;
};
// Keys are lists, as in the physical InMemoryAsOfJoin; the physical AsOfJoin takes one text per
// side.
struct AsOfJoin {
  static constexpr std::string_view kName = "AsOfJoin";
  StringList left_on; StringList right_on; OptList left_by; OptList right_by; std::string strategy;
  std::optional<TextPair> tolerance; OptText suffix; OptSlice slice; std::string coalesce; bool allow_eq = false;
  bool check_sortedness = false;
  bool operator==(const AsOfJoin&) const = default;
};
// Operators stay plain texts here, so an unknown one is not ruled out by the type. The physical
// InMemoryIEJoin holds InequalityOperator values.
struct IEJoin {
  static constexpr std::string_view kName = "IEJoin";
  StringList left_on; StringList right_on; StringList inequality_operators; OptText suffix; OptSlice slice;
  bool operator==(const IEJoin&) const = default;
};
// every comes before period here and after it in the physical kind. Both are texts, so mixing up
// the order where fields are taken by position would compile and silently swap them. This kind has
// group_by keys and no slice.
struct DynamicGroupBy {
  static constexpr std::string_view kName = "DynamicGroupBy";
  std::string index_column; StringList aggs; std::string every; std::string period; std::string offset;
  std::string label; bool include_boundaries = false; std::string closed_window; StringList group_by;
  std::string start_by;
  bool operator==(const DynamicGroupBy&) const = default;
};
// The slice is a SlicePair with a signed offset, whereas the physical kind of the same name has an
// UnsignedSlice.
struct RollingGroupBy {
  static constexpr std::string_view kName = "RollingGroupBy";
  StringList keys; StringList aggs; std::string index_column; std::string period; std::string offset;
  std::string closed_window; OptSlice slice;
  bool operator==(const RollingGroupBy&) const = default;
};
// Carries the keys, which the physical MergeSorted does not have.
struct MergeSorted {
  static constexpr std::string_view kName = "MergeSorted";
  StringList keys; bool maintain_order = false;
  bool operator==(const MergeSorted&) const = default;
};
// predicate is never absent: when there is none, it holds the kind None, which is also its initial
// state.
struct PythonScan {
  static constexpr std::string_view kName = "PythonScan";
  std::string scan_source_type; OptU64 n_rows; OptList projection; PythonPredicateDescription predicate;
  StringList schema_names; bool is_pure = false; bool validate_schema = false; OptText explain_name;
  OptText explain_detail;
  bool operator==(const PythonScan&) const = default;
};
struct UnoptimizedDispatch {
  static constexpr std::string_view kName = "UnoptimizedDispatch";
  std::uint64_t num_inputs = 0; std::string operation;
  bool operator==(const UnoptimizedDispatch&) const = default;
};
// projection, slice and filter_drop_columns_idx tell "not given" from empty or 0, while filters is
// a plain list that is merely empty when there are none.
struct Resolver {
  static constexpr std::string_view kName = "Resolver";
  OptText name; StringList schema_names; OptList projection; OptSlice slice; StringList filters;
  OptU64 filter_drop_columns_idx; std::uint64_t num_cached_resolves = 0; bool is_resolved = false;
  bool operator==(const Resolver&) const = default;
};
// order_by is one optional sort key with its own direction flags; the physical Window has only an
// optional text.
struct Window {
  static constexpr std::string_view kName = "Window";
  StringList partition_by; std::optional<SortColumnDescription> order_by; StringList exprs;
  bool maintain_order = false; bool ordered_eval = false;
  bool operator==(const Window&) const = default;
};
using Other = Unit<"Other">;
}  // namespace ir_desc

// Alternative i is the kind at position i; the last one is the catch-all.
using IrPropsVariant = desc::KindVariant<
    ir_desc::Cache, ir_desc::DataFrameScan, ir_desc::Distinct, ir_desc::Filter, ir_desc::Gather, ir_desc::GroupBy,
    ir_desc::HConcat, ir_desc::HStack, ir_desc::Invalid, ir_desc::Join, ir_desc::CrossJoin, ir_desc::MapFunction,
    ir_desc::Scan, ir_desc::Select, ir_desc::SimpleProjection, ir_desc::Sink, ir_desc::SinkMultiple, ir_desc::Slice,
    ir_desc::Sort, ir_desc::Union, ir_desc::AsOfJoin, ir_desc::IEJoin, ir_desc::DynamicGroupBy,
    ir_desc::RollingGroupBy, ir_desc::MergeSorted, ir_desc::PythonScan, ir_desc::UnoptimizedDispatch,
    ir_desc::Resolver, ir_desc::Window, ir_desc::Other>;

namespace phys_desc {
using namespace desc;

// chunk_size may be absent here, but the uploaded kind needs a number, so the conversion has to
// supply one.
struct CallbackSink {
  static constexpr std::string_view kName = "CallbackSink";
  bool maintain_order = false; OptU64 chunk_size;
  bool operator==(const CallbackSink&) const = default;
};
struct FileSink {
  static constexpr std::string_view kName = "FileSink";
  std::string target; std::string file_format; bool maintain_order = false;
  bool operator==(const FileSink&) const = default;
};
struct Filter {
  static constexpr std::string_view kName = "Filter";
  std::string predicate;
  bool operator==(const Filter&) const = default;
};
struct GatherEvery {
  static constexpr std::string_view kName = "GatherEvery";
  std::uint64_t n = 0; std::uint64_t offset = 0;
  bool operator==(const GatherEvery&) const = default;
};
// The three outer lists go by input and the inner ones hold the texts. Their lengths come from the
// input and are not tied to num_inputs by the type, so do not index one by the size of another
// unchecked.
struct GroupBy {
  static constexpr std::string_view kName = "GroupBy";
  std::uint64_t num_inputs = 0; std::vector<StringList> key_per_input; std::vector<StringList> fused_agg_inputs_per_input;
  std::vector<StringList> aggs_per_input;
  bool operator==(const GroupBy&) const = default;
};
// The slice is unsigned, and the order is period, then every, the reverse of the IR kind.
struct DynamicGroupBy {
  static constexpr std::string_view kName = "DynamicGroupBy";
  std::string index_column; std::string period; std::string every; std::string offset; std::string start_by;
  std::string label; bool include_boundaries = false; std::string closed_window; StringList aggs; OptUSlice slice;
  bool operator==(const DynamicGroupBy&) const = default;
};
// Here slice stands before aggs, while SortedGroupBy has aggs before slice; mind this when fields
// are taken by position.
struct RollingGroupBy {
  static constexpr std::string_view kName = "RollingGroupBy";
  std::string index_column; std::string period; std::string offset; std::string closed_window; OptUSlice slice;
  StringList aggs;
  bool operator==(const RollingGroupBy&) const = default;
};
struct SortedGroupBy {
  static constexpr std::string_view kName = "SortedGroupBy";
  std::string key; StringList aggs; OptUSlice slice;
  bool operator==(const SortedGroupBy&) const = default;
};
struct InMemoryMap {
  static constexpr std::string_view kName = "InMemoryMap";
  std::string format_str;
  bool operator==(const InMemoryMap&) const = default;
};
// Sits at position 11 and has no struct among the uploaded kinds, where it becomes Default. This
// is the first point at which positions in the two variants drift apart.
struct Window {
  static constexpr std::string_view kName = "Window";
  StringList partition_by; OptText order_by; StringList exprs; bool ordered_eval = false; bool maintain_order = false;
  bool operator==(const Window&) const = default;
};
struct InMemorySource {
  static constexpr std::string_view kName = "InMemorySource";
  std::uint64_t n_rows = 0; StringList schema_names;
  bool operator==(const InMemorySource&) const = default;
};
struct InputIndependentSelect {
  static constexpr std::string_view kName = "InputIndependentSelect";
  StringList selectors;
  bool operator==(const InputIndependentSelect&) const = default;
};
// The as-of joins differ in the form of their keys: one text, or a list.
template <Name N, class Key>
struct AsOf {
  // Comes from the template argument, so the two as-of kinds share a layout yet answer to
  // different tags.
  static constexpr std::string_view kName = N.view();
  // Both sides use the same Key type, so a text on one side and a list on the other cannot be
  // expressed.
  Key left_on; Key right_on; OptList left_by; OptList right_by; std::string strategy;
  std::optional<TextPair> tolerance; OptText suffix; OptSlice slice; std::string coalesce; bool allow_eq = false;
  bool check_sortedness = false;
  bool operator==(const AsOf&) const = default;
};
using AsOfJoin = AsOf<"AsOfJoin", std::string>;
using InMemoryAsOfJoin = AsOf<"InMemoryAsOfJoin", StringList>;
struct RangeJoin {
  static constexpr std::string_view kName = "RangeJoin";
  StringList left_on; StringList right_on; OptText suffix; OptSlice slice; std::string coalesce;
  bool descending = false;
  bool operator==(const RangeJoin&) const = default;
};
struct CrossJoin {
  static constexpr std::string_view kName = "CrossJoin";
  std::string maintain_order; OptText suffix;
  bool operator==(const CrossJoin&) const = default;
};
// The one physical join here with a fused_predicate; it has no slice.
struct EquiJoin {
  static constexpr std::string_view kName = "EquiJoin";
  std::string how; StringList left_on; StringList right_on; OptList fused_predicate; bool nulls_equal = false;
  std::string coalesce; std::string maintain_order; std::string validation; OptText suffix;
  bool operator==(const EquiJoin&) const = default;
};
// descending and nulls_last apply to the key as a whole, not to single columns.
struct MergeJoin {
  static constexpr std::string_view kName = "MergeJoin";
  std::string how; StringList left_on; StringList right_on; bool keys_row_encoded = false; bool descending = false;
  bool nulls_last = false; bool nulls_equal = false; std::string coalesce; std::string maintain_order;
  std::string validation; OptText suffix;
  bool operator==(const MergeJoin&) const = default;
};
struct InMemoryJoin {
  static constexpr std::string_view kName = "InMemoryJoin";
  std::string how; StringList left_on; StringList right_on; bool nulls_equal = false; std::string coalesce;
  std::string maintain_order; std::string validation; OptText suffix; OptSlice slice;
  bool operator==(const InMemoryJoin&) const = default;
};
// The operators are parsed into InequalityOperator, so one that is none of the four has no
// representation here. The uploaded kind holds texts again.
struct InMemoryIEJoin {
  static constexpr std::string_view kName = "InMemoryIEJoin";
  StringList left_on; StringList right_on; std::vector<InequalityOperator> inequality_operators; OptText suffix;
  OptSlice slice;
  bool operator==(const InMemoryIEJoin&) const = default;
};
// pre_slice is read and kept here but has no member in the uploaded MultiScan.
// projected_file_columns is a plain list, so an empty projection and a missing one look the same.
struct MultiScan {
  static constexpr std::string_view kName = "MultiScan";
  std::string scan_type; std::uint64_t num_sources = 0; OptText first_source; StringList projected_file_columns;
  OptText row_index_name; OptU64 row_index_offset; OptSlice pre_slice; OptText predicate;
  std::optional<PredicateFileSkipDescription> predicate_file_skip_applied; bool has_table_statistics = false;
  OptText include_file_paths; OptText deletion_files_type; OptList hive_columns;
  bool operator==(const MultiScan&) const = default;
};
// Twins: one shape under two kind names.
template <Name N>
struct SliceKind {
  static constexpr std::string_view kName = N.view();
  // offset is signed for both twins, so the type alone does not keep a negative offset out of
  // Slice or a positive one out of NegativeSlice.
  std::int64_t offset = 0; std::uint64_t length = 0;
  bool operator==(const SliceKind&) const = default;
};
using NegativeSlice = SliceKind<"NegativeSlice">;
using Slice = SliceKind<"Slice">;
// The ordered and the unordered union differ only in their tag; the template keeps their fields
// from drifting apart.
template <Name N>
struct UnionKind {
  static constexpr std::string_view kName = N.view();
  std::uint64_t num_inputs = 0;
  bool operator==(const UnionKind&) const = default;
};
using OrderedUnion = UnionKind<"OrderedUnion">;
using UnorderedUnion = UnionKind<"UnorderedUnion">;
// file_path_provider is a nested record that starts as Hive with an empty extension. include_keys
// distinguishes "not given" from false.
struct PartitionSink {
  static constexpr std::string_view kName = "PartitionSink";
  std::string base_path; FileProviderDescription file_path_provider; std::string file_format;
  std::string partition_strategy; OptList partition_key_exprs; std::optional<bool> include_keys;
  bool maintain_order = false; std::uint64_t max_rows_per_file = 0; std::uint64_t approximate_bytes_per_file = 0;
  bool operator==(const PartitionSink&) const = default;
};
struct Reduce {
  static constexpr std::string_view kName = "Reduce";
  StringList exprs;
  bool operator==(const Reduce&) const = default;
};
struct Select {
  static constexpr std::string_view kName = "Select";
  StringList selectors; bool extend_original = false;
  bool operator==(const Select&) const = default;
};
struct Shift {
  static constexpr std::string_view kName = "Shift";
  bool has_fill = false;
  bool operator==(const Shift&) const = default;
};
// Shared by the forward and backward fill. An absent limit is a different value from 0 and must
// not be replaced by it.
template <Name N>
struct Fill {
  static constexpr std::string_view kName = N.view();
  OptU64 limit;
  bool operator==(const Fill&) const = default;
};
using ForwardFill = Fill<"ForwardFill">;
using BackwardFill = Fill<"BackwardFill">;
struct SimpleProjection {
  static constexpr std::string_view kName = "SimpleProjection";
  StringList columns;
  bool operator==(const SimpleProjection&) const = default;
};
struct SinkMultiple {
  static constexpr std::string_view kName = "SinkMultiple";
  std::uint64_t num_sinks = 0;
  bool operator==(const SinkMultiple&) const = default;
};
// Unlike the IR Sort, the slice has no extra text, and there is a multithreaded flag.
struct Sort {
  static constexpr std::string_view kName = "Sort";
  std::vector<SortColumnDescription> sort_columns; OptSlice slice; bool multithreaded = false;
  bool maintain_order = false; OptU64 limit;
  bool operator==(const Sort&) const = default;
};
// Shape shared by the two kinds whose only content is a list of keys; being distinct types, they
// keep separate positions in the variant.
template <Name N>
struct KeysKind {
  static constexpr std::string_view kName = N.view();
  StringList keys;
  bool operator==(const KeysKind&) const = default;
};
using SortedUnique = KeysKind<"SortedUnique">;
using IsFirstDistinct = KeysKind<"IsFirstDistinct">;
// reverse and nulls_last are flag lists beside by_exprs; nothing here guarantees that the three
// have the same length.
struct TopK {
  static constexpr std::string_view kName = "TopK";
  StringList by_exprs; std::vector<bool> reverse; std::vector<bool> nulls_last; OptText dyn_pred;
  bool operator==(const TopK&) const = default;
};
struct WithRowIndex {
  static constexpr std::string_view kName = "WithRowIndex";
  std::string name; OptU64 offset;
  bool operator==(const WithRowIndex&) const = default;
};
struct Zip {
  static constexpr std::string_view kName = "Zip";
  std::uint64_t num_inputs = 0; std::string zip_behavior;
  bool operator==(const Zip&) const = default;
};
struct CumAgg {
  static constexpr std::string_view kName = "CumAgg";
  std::string kind;
  bool operator==(const CumAgg&) const = default;
};
// alpha is the only floating-point field of either union. A NaN makes the defaulted comparison
// false even against a copy, which matters in tests that compare what was read. canonical_json
// writes it as the text "NaN".
struct Ewm {
  static constexpr std::string_view kName = "Ewm";
  std::string variant; double alpha = 0.0; bool adjust = false; bool bias = false; std::uint64_t min_periods = 0;
  bool ignore_nulls = false;
  bool operator==(const Ewm&) const = default;
};
struct SemiAntiJoin {
  static constexpr std::string_view kName = "SemiAntiJoin";
  StringList left_on; StringList right_on; bool nulls_equal = false; bool output_as_bool = false;
  bool operator==(const SemiAntiJoin&) const = default;
};
struct MergeSorted {
  static constexpr std::string_view kName = "MergeSorted";
  bool maintain_order = false;
  bool operator==(const MergeSorted&) const = default;
};
// Same fields in the same order as the IR PythonScan. The uploaded form turns the structured
// predicate into an optional text.
struct PythonScan {
  static constexpr std::string_view kName = "PythonScan";
  std::string scan_source_type; OptU64 n_rows; OptList projection; PythonPredicateDescription predicate;
  StringList schema_names; bool is_pure = false; bool validate_schema = false; OptText explain_name;
  OptText explain_detail;
  bool operator==(const PythonScan&) const = default;
};
struct StrptimeInfer {
  static constexpr std::string_view kName = "StrptimeInfer";
  OptText format; bool strict = false; bool exact = false;
  bool operator==(const StrptimeInfer&) const = default;
};
struct Interpolate {
  static constexpr std::string_view kName = "Interpolate";
  std::string method;
  bool operator==(const Interpolate&) const = default;
};
struct Gather {
  static constexpr std::string_view kName = "Gather";
  bool null_on_oob = false;
  bool operator==(const Gather&) const = default;
};
// num_inputs is always a number here and optional in the uploaded kind; only name can be absent.
struct ColumnarFunction {
  static constexpr std::string_view kName = "ColumnarFunction";
  std::uint64_t num_inputs = 0; OptText name;
  bool operator==(const ColumnarFunction&) const = default;
};
// Can be read and inspected, but becomes Default in the upload, so its name, offset and length do
// not reach it.
struct RollingFixedWindowFunction {
  static constexpr std::string_view kName = "RollingFixedWindowFunction";
  std::string name; std::int64_t offset = 0; std::uint64_t length = 0;
  bool operator==(const RollingFixedWindowFunction&) const = default;
};
// Both flags have three states. The kind is at position 59 here and at 57 among the uploaded
// kinds, since Window and RollingFixedWindowFunction come before it.
struct IsSorted {
  static constexpr std::string_view kName = "IsSorted";
  std::optional<bool> descending; std::optional<bool> nulls_last; std::string output_name;
  bool operator==(const IsSorted&) const = default;
};
}  // namespace phys_desc

// Alternative i is the kind at position i; the last one is the catch-all.
using PhysicalPropsVariant = desc::KindVariant<
    desc::Unit<"Default">, phys_desc::CallbackSink, desc::Unit<"DynamicSlice">, phys_desc::FileSink,
    phys_desc::Filter, phys_desc::GatherEvery, phys_desc::GroupBy, phys_desc::DynamicGroupBy,
    phys_desc::RollingGroupBy, phys_desc::SortedGroupBy, phys_desc::InMemoryMap, phys_desc::Window,
    desc::Unit<"InMemorySink">, phys_desc::InMemorySource, phys_desc::InputIndependentSelect, phys_desc::AsOfJoin,
    phys_desc::RangeJoin, phys_desc::CrossJoin, phys_desc::EquiJoin, phys_desc::MergeJoin, phys_desc::InMemoryJoin,
    phys_desc::InMemoryAsOfJoin, phys_desc::InMemoryIEJoin, desc::Unit<"Map">, phys_desc::MultiScan,
    desc::Unit<"Multiplexer">, phys_desc::NegativeSlice, phys_desc::OrderedUnion, phys_desc::UnorderedUnion,
    phys_desc::PartitionSink, desc::Unit<"PeakMin">, desc::Unit<"PeakMax">, phys_desc::Reduce, desc::Unit<"Repeat">,
    desc::Unit<"Rle">, desc::Unit<"RleId">, phys_desc::Select, phys_desc::Shift, phys_desc::ForwardFill,
    phys_desc::BackwardFill, phys_desc::SimpleProjection, phys_desc::SinkMultiple, phys_desc::Sort,
    phys_desc::SortedUnique, phys_desc::IsFirstDistinct, phys_desc::Slice, phys_desc::TopK, phys_desc::WithRowIndex,
    phys_desc::Zip, phys_desc::CumAgg, phys_desc::Ewm, phys_desc::SemiAntiJoin, phys_desc::MergeSorted,
    phys_desc::PythonScan, phys_desc::StrptimeInfer, phys_desc::Interpolate, phys_desc::Gather,
    phys_desc::ColumnarFunction, phys_desc::RollingFixedWindowFunction, phys_desc::IsSorted, desc::Unit<"Other">>;

// Owns the properties of one IR node. The variant is a public member, so code can replace the held
// kind directly; kind() then follows, as it is computed from the variant.
struct IrPropsDescription {
  using Variant = IrPropsVariant;
  // Names the record itself; unlike the kName of the kind structs it is not a tag.
  static constexpr std::string_view kName = "IrPropsDescription";
  // Other is the last alternative, at position 29. Naming it here keeps an unread record from
  // passing for Cache at position 0.
  Variant value{std::in_place_type<ir_desc::Other>};

  // Computed from the variant on each call, so it cannot disagree with the value held.
  std::size_t kind() const { return value.index(); }
  std::string_view kind_name() const;
  // Consumes exactly one value: a map holding the tag under "type" once, or an
  // array whose first element is the tag. The nesting budget is the reader's.
  static mr::Result<IrPropsDescription> deserialize(mr::Reader& r);
  // The same rules over a value already buffered.
  static mr::Result<IrPropsDescription> deserialize(const mr::Value& v);
  // The kind position the next value selects (a name, or a position).
  static mr::Result<std::size_t> read_tag(mr::Reader& r);
  // A node record given as a byte string yields single bytes, none of which is
  // a properties value.
  static mr::Error reject_integer(std::uint8_t n);
  bool operator==(const IrPropsDescription&) const = default;
};

// The physical counterpart of IrPropsDescription, with its own set of positions: Filter is 4 here
// and 3 there. A kind number means nothing without knowing which record it came from.
struct PhysicalPropsDescription {
  using Variant = PhysicalPropsVariant;
  static constexpr std::string_view kName = "PhysicalPropsDescription";
  // Starts at position 60, not at Default (0), so an unread record differs from a node that the
  // host marked Default. A name that is no kind selects the same position, so Other alone does not
  // tell the two cases apart.
  Variant value{std::in_place_type<desc::Unit<"Other">>};

  // This is the number kept in PhysicalNodeKind::kind. It is not the number of
  // PhysNodeProperties::kind(), which leaves out three of these kinds.
  std::size_t kind() const { return value.index(); }
  std::string_view kind_name() const;
  // Works on the live reader and moves it past the value, in contrast to the overload for a
  // buffered Value, which has no reader to move.
  static mr::Result<PhysicalPropsDescription> deserialize(mr::Reader& r);
  static mr::Result<PhysicalPropsDescription> deserialize(const mr::Value& v);
  // Yields only the position of the kind, with no description built. The position belongs to
  // PhysicalPropsVariant.
  static mr::Result<std::size_t> read_tag(mr::Reader& r);
  // Returns an Error and not a Result: there is no byte for which it succeeds.
  static mr::Error reject_integer(std::uint8_t n);
  // Whether the next value is a description that `deserialize` reads, and
  // its kind, without keeping it; false also when the answer takes the full
  // read. The reader's position is only meaningful after true.
  static bool skim(mr::Reader& r, std::size_t& kind);
  // A description of the kind at that position, every field at its initial
  // value (`Other` for a position past the kinds).
  static PhysicalPropsDescription of_kind(std::size_t kind);
  bool operator==(const PhysicalPropsDescription&) const = default;
};

// Calls f with the description's kind struct, `const K&` for K the kind held.
template <class F>
decltype(auto) visit_kind(F&& f, const IrPropsDescription& d) {
  // decltype(auto) passes on exactly what the visit returns, references included. That type is
  // fixed at compile time while the kind is known only at run time, so f must accept each kind and
  // give a result that fits one type.
  return d.value.visit(std::forward<F>(f));
}
// Chosen by the record type, so f sees the physical kinds here. A visitor that names ir_desc types
// will not match them, even where the kind names are equal.
template <class F>
decltype(auto) visit_kind(F&& f, const PhysicalPropsDescription& d) {
  return d.value.visit(std::forward<F>(f));
}
using desc::get;
using desc::get_if;
using desc::holds_alternative;
using desc::visit_kind;

// Kind position of a tag name, text or bytes alike; the catch-all for any
// name that is no kind.
std::size_t ir_props_variant(std::string_view name);
// For example "Window" gives 11, and a name that is no kind gives 60. A result of 60 is therefore
// a normal answer, not an error signal.
std::size_t physical_props_variant(std::string_view name);

// What the field tables say, for tests and tools: per kind in position order
// its name and, per field in declaration order, its name, presence
// ("required"/"optional"), value form and the number type its errors name.
struct DescriptionFieldInfo {
  // Only form owns its text; the other three members are views, so whatever they point to has to
  // outlive this record.
  std::string_view name;
  std::string_view presence;
  std::string form;
  std::string_view type_name;
};
// One kind with its fields; a kind without fields, such as Invalid, has an empty list.
struct DescriptionKindInfo {
  std::string_view name;
  std::vector<DescriptionFieldInfo> fields;
};
std::vector<DescriptionKindInfo> ir_props_kinds();
// Positions follow PhysicalPropsVariant, so entry 11 describes Window; the uploaded kinds have
// their own list in phys_kind_names().
std::vector<DescriptionKindInfo> physical_props_kinds();

// {"type": kind, each field by name}: absent values null, tuples as arrays,
// records as objects, variants as {"Name": content or null}, non-finite
// floats as "NaN", "inf", "-inf".
nlohmann::json canonical_json(const IrPropsDescription& d);
// Shows the description as it was read, including what the upload leaves out, such as the
// pre_slice of a MultiScan or the fields of a Window. Use PhysNodeProperties::serialize for the
// uploaded form.
nlohmann::json canonical_json(const PhysicalPropsDescription& d);

}  // namespace oc_observatory_models
