/*
 * Gives each kind of physical-plan node its own plain value struct and gathers them in one
 * std::variant, whose index serves as the kind number. A PhysNodeProperties is filled from the
 * host's description by convert_physical_node, which matches fields by name, and leaves as JSON
 * through serialize. A member's name therefore has to agree with the description's field as well
 * as with the uploaded key. Positions here are not those of PhysicalPropsVariant: Window,
 * RollingFixedWindowFunction and Other have no struct of their own here, so later kinds sit at
 * lower numbers.
 */
#pragma once
// The kind and properties of one physical-plan node as the query telemetry
// uploads them: 58 kinds, each one C++ type and one field table (in
// phys_node_properties.cpp) from which the JSON object is written. The plan
// export fills these from the host library's physical property descriptions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "oc_observatory_models/json_fields.hpp"
#include "oc_observatory_models/plan_values.hpp"

namespace oc_observatory_models {

namespace phys_kind {
using OptList = std::optional<StringList>;
using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using OptSlice = std::optional<SlicePair>;

// First alternative of the variant, so a default-constructed PhysNodeProperties holds it. It also
// receives the host kinds that have no upload form (Window, RollingFixedWindowFunction, Other), so
// seeing Default here does not prove that the host sent Default.
struct Default { bool operator==(const Default&) const = default; };
// chunk_size is a plain number here but optional in phys_desc::CallbackSink. The conversion has to
// settle on a number for an absent size, and the JSON cannot show that it was absent.
struct CallbackSink {
  bool maintain_order = false; std::uint64_t chunk_size = 0;
  bool operator==(const CallbackSink&) const = default;
};
struct DynamicSlice { bool operator==(const DynamicSlice&) const = default; };
// shuffle_id has no counterpart in phys_desc::FileSink, so matching by name finds no source for
// it. While it is absent it is uploaded as null.
struct FileSink {
  std::string target; std::string file_format; bool maintain_order = false; std::optional<std::uint32_t> shuffle_id;
  bool operator==(const FileSink&) const = default;
};
struct Filter { std::string predicate; bool operator==(const Filter&) const = default; };
struct GatherEvery {
  std::uint64_t n = 0; std::uint64_t offset = 0;
  bool operator==(const GatherEvery&) const = default;
};
// Each list holds one text list per input. Nothing in the type ties the outer lengths to each
// other or to num_inputs, so check sizes before indexing them together. num_inputs is optional
// here although the description always carries a number.
struct GroupBy {
  OptU64 num_inputs; std::vector<StringList> key_per_input; std::vector<StringList> fused_agg_inputs_per_input;
  std::vector<StringList> aggs_per_input;
  bool operator==(const GroupBy&) const = default;
};
// period, every and offset are texts, unlike the numeric offset of GatherEvery or Slice. The slice
// is an UnsignedSlice, whereas the joins and Sort use SlicePair with its signed offset.
struct DynamicGroupBy {
  std::string index_column; std::string period; std::string every; std::string offset; std::string start_by;
  std::string label; bool include_boundaries = false; std::string closed_window; StringList aggs;
  std::optional<UnsignedSlice> slice;
  bool operator==(const DynamicGroupBy&) const = default;
};
struct RollingGroupBy {
  std::string index_column; std::string period; std::string offset; std::string closed_window;
  std::optional<UnsignedSlice> slice; StringList aggs;
  bool operator==(const RollingGroupBy&) const = default;
};
// Grouped by a single key text, where GroupBy has lists of keys per input.
struct SortedGroupBy {
  std::string key; StringList aggs; std::optional<UnsignedSlice> slice;
  bool operator==(const SortedGroupBy&) const = default;
};
struct InMemoryMap { std::string format_str; bool operator==(const InMemoryMap&) const = default; };
struct InMemorySink { bool operator==(const InMemorySink&) const = default; };
struct InMemorySource {
  std::uint64_t n_rows = 0; StringList schema_names;
  bool operator==(const InMemorySource&) const = default;
};
struct InputIndependentSelect {
  StringList selectors;
  bool operator==(const InputIndependentSelect&) const = default;
};
// Takes one key text per side; InMemoryAsOfJoin has the same eleven fields but lists of keys. For
// left_by and right_by an absent list and an empty one are different values, and the absent one is
// uploaded as null.
struct AsOfJoin {
  std::string left_on; std::string right_on; OptList left_by; OptList right_by; std::string strategy;
  std::optional<TextPair> tolerance; OptText suffix; OptSlice slice; std::string coalesce; bool allow_eq = false;
  bool check_sortedness = false;
  bool operator==(const AsOfJoin&) const = default;
};
struct RangeJoin {
  StringList left_on; StringList right_on; OptText suffix; OptSlice slice; std::string coalesce;
  bool descending = false;
  bool operator==(const RangeJoin&) const = default;
};
struct CrossJoin { std::string maintain_order; OptText suffix; bool operator==(const CrossJoin&) const = default; };
// Carries a fused_predicate but no slice; InMemoryJoin is the reverse. A field added to one join
// does not reach the others, since they share no base.
struct EquiJoin {
  std::string how; StringList left_on; StringList right_on; OptList fused_predicate; bool nulls_equal = false;
  std::string coalesce; std::string maintain_order; std::string validation; OptText suffix;
  bool operator==(const EquiJoin&) const = default;
};
// Has neither fused_predicate nor slice, but adds how the keys are encoded and sorted. descending
// and nulls_last are single flags for the whole key, not one per key column.
struct MergeJoin {
  std::string how; StringList left_on; StringList right_on; bool keys_row_encoded = false; bool descending = false;
  bool nulls_last = false; bool nulls_equal = false; std::string coalesce; std::string maintain_order;
  std::string validation; OptText suffix;
  bool operator==(const MergeJoin&) const = default;
};
struct InMemoryJoin {
  std::string how; StringList left_on; StringList right_on; bool nulls_equal = false; std::string coalesce;
  std::string maintain_order; std::string validation; OptText suffix; OptSlice slice;
  bool operator==(const InMemoryJoin&) const = default;
};
struct InMemoryAsOfJoin {
  StringList left_on; StringList right_on; OptList left_by; OptList right_by; std::string strategy;
  std::optional<TextPair> tolerance; OptText suffix; OptSlice slice; std::string coalesce; bool allow_eq = false;
  bool check_sortedness = false;
  bool operator==(const InMemoryAsOfJoin&) const = default;
};
// The operators are texts here, while the description holds InequalityOperator values, so this
// field changes form in the conversion instead of being copied.
struct InMemoryIEJoin {
  StringList left_on; StringList right_on; StringList inequality_operators; OptText suffix; OptSlice slice;
  bool operator==(const InMemoryIEJoin&) const = default;
};
struct Map { bool operator==(const Map&) const = default; };
// The description's pre_slice has no member here and is lost in the upload, while shuffle_id
// exists only on this side. With 13 fields this kind is one short of the 14 that members() can
// bind.
struct MultiScan {
  std::string scan_type; std::uint64_t num_sources = 0; OptText first_source; StringList projected_file_columns;
  OptText row_index_name; OptU64 row_index_offset; OptText predicate;
  std::optional<PredicateFileSkip> predicate_file_skip_applied; bool has_table_statistics = false;
  OptText include_file_paths; OptText deletion_files_type; OptList hive_columns;
  std::optional<std::uint32_t> shuffle_id;
  bool operator==(const MultiScan&) const = default;
};
struct Multiplexer { bool operator==(const Multiplexer&) const = default; };
// Same two fields as Slice, but a separate type, so that the variant index alone tells the two
// kinds apart.
struct NegativeSlice {
  std::int64_t offset = 0; std::uint64_t length = 0;
  bool operator==(const NegativeSlice&) const = default;
};
// The count is optional here and plain in the description, so a converted 0 can be told from an
// absent count.
struct OrderedUnion { OptU64 num_inputs; bool operator==(const OrderedUnion&) const = default; };
struct UnorderedUnion { OptU64 num_inputs; bool operator==(const UnorderedUnion&) const = default; };
// file_path_provider is one text here, whereas the description has a FileProviderDescription with
// a kind and an extension; the conversion has to flatten it. include_keys has three states: true,
// false and not given.
struct PartitionSink {
  std::string base_path; std::string file_path_provider; std::string file_format; std::string partition_strategy;
  OptList partition_key_exprs; std::optional<bool> include_keys; bool maintain_order = false;
  std::uint64_t max_rows_per_file = 0; std::uint64_t approximate_bytes_per_file = 0;
  std::optional<std::uint32_t> shuffle_id;
  bool operator==(const PartitionSink&) const = default;
};
struct PeakMin { bool operator==(const PeakMin&) const = default; };
struct PeakMax { bool operator==(const PeakMax&) const = default; };
struct Reduce { StringList exprs; bool operator==(const Reduce&) const = default; };
struct Repeat { bool operator==(const Repeat&) const = default; };
struct Rle { bool operator==(const Rle&) const = default; };
struct RleId { bool operator==(const RleId&) const = default; };
struct Select { StringList selectors; bool extend_original = false; bool operator==(const Select&) const = default; };
struct Shift { bool has_fill = false; bool operator==(const Shift&) const = default; };
// An absent limit is uploaded as null and is distinct from a limit of 0.
struct ForwardFill { OptU64 limit; bool operator==(const ForwardFill&) const = default; };
struct BackwardFill { OptU64 limit; bool operator==(const BackwardFill&) const = default; };
struct SimpleProjection { StringList columns; bool operator==(const SimpleProjection&) const = default; };
struct SinkMultiple { std::uint64_t num_sinks = 0; bool operator==(const SinkMultiple&) const = default; };
// Elements are SortColumn, not the description's SortColumnDescription, so the list is converted
// element by element. slice and limit are independent; either, both or neither may be present.
struct Sort {
  std::vector<SortColumn> sort_columns; OptSlice slice; bool multithreaded = false; bool maintain_order = false;
  OptU64 limit;
  bool operator==(const Sort&) const = default;
};
struct SortedUnique { StringList keys; bool operator==(const SortedUnique&) const = default; };
struct IsFirstDistinct { StringList keys; bool operator==(const IsFirstDistinct&) const = default; };
struct Slice { std::int64_t offset = 0; std::uint64_t length = 0; bool operator==(const Slice&) const = default; };
// reverse and nulls_last run beside by_exprs, but the type does not enforce equal lengths. As
// std::vector<bool> they yield proxy objects, so a loop with auto& over their elements does not
// compile.
struct TopK {
  StringList by_exprs; std::vector<bool> reverse; std::vector<bool> nulls_last; OptText dyn_pred;
  bool operator==(const TopK&) const = default;
};
struct WithRowIndex { std::string name; OptU64 offset; bool operator==(const WithRowIndex&) const = default; };
struct Zip { OptU64 num_inputs; std::string zip_behavior; bool operator==(const Zip&) const = default; };
struct CumAgg { std::string kind; bool operator==(const CumAgg&) const = default; };
// The only kind here with a floating-point field. If alpha is NaN, the defaulted comparison makes
// the value unequal even to itself.
struct Ewm {
  std::string variant; double alpha = 0.0; bool adjust = false; bool bias = false; std::uint64_t min_periods = 0;
  bool ignore_nulls = false;
  bool operator==(const Ewm&) const = default;
};
struct SemiAntiJoin {
  StringList left_on; StringList right_on; bool nulls_equal = false; bool output_as_bool = false;
  bool operator==(const SemiAntiJoin&) const = default;
};
struct MergeSorted { bool maintain_order = false; bool operator==(const MergeSorted&) const = default; };
// predicate is an optional text here; the description holds a PythonPredicateDescription with a
// kind and a residual flag, so it must be rendered on the way.
struct PythonScan {
  std::string scan_source_type; OptU64 n_rows; OptList projection; OptText predicate; StringList schema_names;
  bool is_pure = false; bool validate_schema = false; OptText explain_name; OptText explain_detail;
  bool operator==(const PythonScan&) const = default;
};
struct StrptimeInfer {
  OptText format; bool strict = false; bool exact = false;
  bool operator==(const StrptimeInfer&) const = default;
};
struct Interpolate { std::string method; bool operator==(const Interpolate&) const = default; };
struct Gather { bool null_on_oob = false; bool operator==(const Gather&) const = default; };
struct ColumnarFunction {
  OptU64 num_inputs; OptText name;
  bool operator==(const ColumnarFunction&) const = default;
};
// descending and nulls_last each keep "not given" apart from false; collapsing them to plain bool
// would lose that.
struct IsSorted {
  std::optional<bool> descending; std::optional<bool> nulls_last; std::string output_name;
  bool operator==(const IsSorted&) const = default;
};
}  // namespace phys_kind

// Alternative i is the kind at position i.
using PhysNodeVariant = std::variant<
    phys_kind::Default, phys_kind::CallbackSink, phys_kind::DynamicSlice, phys_kind::FileSink, phys_kind::Filter,
    phys_kind::GatherEvery, phys_kind::GroupBy, phys_kind::DynamicGroupBy, phys_kind::RollingGroupBy,
    phys_kind::SortedGroupBy, phys_kind::InMemoryMap, phys_kind::InMemorySink, phys_kind::InMemorySource,
    phys_kind::InputIndependentSelect, phys_kind::AsOfJoin, phys_kind::RangeJoin, phys_kind::CrossJoin,
    phys_kind::EquiJoin, phys_kind::MergeJoin, phys_kind::InMemoryJoin, phys_kind::InMemoryAsOfJoin,
    phys_kind::InMemoryIEJoin, phys_kind::Map, phys_kind::MultiScan, phys_kind::Multiplexer,
    phys_kind::NegativeSlice, phys_kind::OrderedUnion, phys_kind::UnorderedUnion, phys_kind::PartitionSink,
    phys_kind::PeakMin, phys_kind::PeakMax, phys_kind::Reduce, phys_kind::Repeat, phys_kind::Rle, phys_kind::RleId,
    phys_kind::Select, phys_kind::Shift, phys_kind::ForwardFill, phys_kind::BackwardFill,
    phys_kind::SimpleProjection, phys_kind::SinkMultiple, phys_kind::Sort, phys_kind::SortedUnique,
    phys_kind::IsFirstDistinct, phys_kind::Slice, phys_kind::TopK, phys_kind::WithRowIndex, phys_kind::Zip,
    phys_kind::CumAgg, phys_kind::Ewm, phys_kind::SemiAntiJoin, phys_kind::MergeSorted, phys_kind::PythonScan,
    phys_kind::StrptimeInfer, phys_kind::Interpolate, phys_kind::Gather, phys_kind::ColumnarFunction,
    phys_kind::IsSorted>;

// Follows the variant by itself, currently 58, so valid positions run from 0 to 57.
inline constexpr std::size_t kPhysKindCount = std::variant_size_v<PhysNodeVariant>;

// Default construction gives the Default kind, unlike a PhysicalPropsDescription, which starts as
// Other.
struct PhysNodeProperties {
  PhysNodeVariant value;

  // A position in PhysNodeVariant only. From position 11 on it differs from
  // PhysicalPropsDescription::kind(): Slice is 44 here and 45 there, IsSorted 57 here and 59
  // there. Map between the two by name, not by number.
  std::size_t kind() const { return value.index(); }
  std::string_view kind_name() const;
  // {"type": kind name, one member per field}; keys in ascending byte order,
  // absent optional values as null.
  nlohmann::json serialize() const;
  // Compares the kind first, then the fields of that kind, as std::variant does.
  bool operator==(const PhysNodeProperties&) const = default;
};

// The 58 kind names in position order, and each kind's field keys.
std::span<const std::string_view> phys_kind_names();
// kind is a position in PhysNodeVariant: 11 means InMemorySink here, while 11 in the description
// variant is Window.
std::vector<std::string_view> phys_kind_field_names(std::size_t kind);

}  // namespace oc_observatory_models
