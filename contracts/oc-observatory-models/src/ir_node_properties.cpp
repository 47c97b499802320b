/*
 * Reads and writes the properties of IR plan nodes, held as a variant with one record type per
 * node kind. A compile-time field table per kind drives everything: templates turn each table into
 * a reader, a one-pass reader and an emitter, and kKinds collects their pointers by variant index
 * so that a kind known only at run time can be dispatched. An envelope is read by finding its
 * type_id and properties entries in either order, turning the first into a kind index and handing
 * the second to that kind's reader. The one-pass readers skip the buffering but report only
 * success or failure.
 */
#include "oc_observatory_models/ir_node_properties.hpp"

#include <array>
#include <limits>
#include <utility>

#include "codecs.hpp"
#include "contract_utils/try.hpp"
#include "ir_internal.hpp"
#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/errors.hpp"
#include "process_life/at_load.hpp"

namespace oc_observatory_models {

namespace {

using namespace codec;
namespace ik = ir_kind;
namespace errors = mr::errors;
using P = mr::Presence;

// Declared but not defined, so a kind in IRNodeVariant without its own specialisation fails to
// compile. Each specialisation gives the kind's wire name and its fields; the order of the fields
// is part of the contract, since integer keys and the position lookups at the end count along it.
template <class K>
struct T;

// A span hides the length of the table, so helpers depend on the record type alone.
template <class K>
using FieldsOf = std::span<const mr::Field<K>>;

// ---- the field tables, one per kind, in declaration order -----------------

template <> struct T<ik::Cache> {
  static constexpr std::string_view name = "Cache";
  static constexpr auto fields = std::to_array<mr::Field<ik::Cache>>({fld<&ik::Cache::id>("id")});
};
template <> struct T<ik::DataFrameScan> {
  static constexpr std::string_view name = "DataFrameScan";
  static constexpr auto fields = std::to_array<mr::Field<ik::DataFrameScan>>({
      fld<&ik::DataFrameScan::n_rows>("n_rows"), fld<&ik::DataFrameScan::schema_names>("schema_names")});
};
template <> struct T<ik::Distinct> {
  static constexpr std::string_view name = "Distinct";
  static constexpr auto fields = std::to_array<mr::Field<ik::Distinct>>({
      opt<&ik::Distinct::subset>("subset"), fld<&ik::Distinct::maintain_order>("maintain_order"),
      fld<&ik::Distinct::keep_strategy>("keep_strategy"), opt<&ik::Distinct::slice>("slice")});
};
template <> struct T<ik::ExtContext> {
  static constexpr std::string_view name = "ExtContext";
  static constexpr auto fields = std::to_array<mr::Field<ik::ExtContext>>({
      fld<&ik::ExtContext::num_contexts>("num_contexts"), fld<&ik::ExtContext::schema_names>("schema_names")});
};
template <> struct T<ik::Filter> {
  static constexpr std::string_view name = "Filter";
  // Names its codec explicitly instead of taking the one that goes with the member's type; the
  // other predicate fields do the same with OptTextOrList.
  static constexpr auto fields = std::to_array<mr::Field<ik::Filter>>({fld<&ik::Filter::predicate, TextOrList>("predicate")});
};
template <> struct T<ik::Gather> {
  static constexpr std::string_view name = "Gather";
  static constexpr auto fields = std::to_array<mr::Field<ik::Gather>>({fld<&ik::Gather::null_on_oob>("null_on_oob")});
};
template <> struct T<ik::GroupBy> {
  static constexpr std::string_view name = "GroupBy";
  // Marks a kind whose aggregation is flattened: its entry lies among the node's own keys rather
  // than under a field of its own. is_group_by looks for this flag and sends the kind to the
  // group-by readers.
  static constexpr bool group_by = true;
  // The flattened aggs entry keeps its place in the table, so keys is position 0, maintain_order 2
  // and slice 3.
  static constexpr auto fields = std::to_array<mr::Field<ik::GroupBy>>({
      fld<&ik::GroupBy::keys>("keys"), fld<&ik::GroupBy::aggs, Agg>("aggs", P::Flattened),
      fld<&ik::GroupBy::maintain_order>("maintain_order"), opt<&ik::GroupBy::slice>("slice")});
};
template <> struct T<ik::HConcat> {
  static constexpr std::string_view name = "HConcat";
  static constexpr auto fields = std::to_array<mr::Field<ik::HConcat>>({
      opt<&ik::HConcat::num_inputs>("num_inputs"), fld<&ik::HConcat::schema_names>("schema_names"),
      fld<&ik::HConcat::strict>("strict")});
};
template <> struct T<ik::HStack> {
  static constexpr std::string_view name = "HStack";
  static constexpr auto fields = std::to_array<mr::Field<ik::HStack>>({
      fld<&ik::HStack::exprs>("exprs"), fld<&ik::HStack::should_broadcast>("should_broadcast")});
};
template <> struct T<ik::Invalid> {
  static constexpr std::string_view name = "Invalid";
  // An empty table is what makes a kind a unit kind: it takes nil as its properties and gets no
  // one-pass reader. The array type is spelled out because std::to_array cannot deduce an element
  // type from empty braces.
  static constexpr std::array<mr::Field<ik::Invalid>, 0> fields{};
};
template <> struct T<ik::Join> {
  static constexpr std::string_view name = "Join";
  static constexpr auto fields = std::to_array<mr::Field<ik::Join>>({
      fld<&ik::Join::how>("how"), fld<&ik::Join::left_on>("left_on"), fld<&ik::Join::right_on>("right_on"),
      opt<&ik::Join::fused_predicate, OptTextOrList>("fused_predicate"), fld<&ik::Join::nulls_equal>("nulls_equal"),
      fld<&ik::Join::coalesce>("coalesce"), fld<&ik::Join::maintain_order>("maintain_order"),
      fld<&ik::Join::validation>("validation"), opt<&ik::Join::suffix>("suffix"), opt<&ik::Join::slice>("slice")});
};
template <> struct T<ik::CrossJoin> {
  static constexpr std::string_view name = "CrossJoin";
  // Positions are not shared with Join: slice is 1 here and 9 there, so a position is meaningful
  // only together with its kind.
  static constexpr auto fields = std::to_array<mr::Field<ik::CrossJoin>>({
      fld<&ik::CrossJoin::maintain_order>("maintain_order"), opt<&ik::CrossJoin::slice>("slice"),
      opt<&ik::CrossJoin::predicate, OptTextOrList>("predicate"), opt<&ik::CrossJoin::suffix>("suffix")});
};
template <> struct T<ik::MapFunction> {
  static constexpr std::string_view name = "MapFunction";
  static constexpr auto fields =
      std::to_array<mr::Field<ik::MapFunction>>({fld<&ik::MapFunction::function>("function")});
};
template <> struct T<ik::Scan> {
  static constexpr std::string_view name = "Scan";
  // With 14 fields this is the longest table. The readers track the fields met as bits of a 64-bit
  // mask, so no table may grow beyond 64 entries.
  static constexpr auto fields = std::to_array<mr::Field<ik::Scan>>({
      fld<&ik::Scan::scan_type>("scan_type"), fld<&ik::Scan::num_sources>("num_sources"),
      opt<&ik::Scan::first_source>("first_source"), opt<&ik::Scan::file_columns>("file_columns"),
      opt<&ik::Scan::projection>("projection"), opt<&ik::Scan::row_index_name>("row_index_name"),
      opt<&ik::Scan::row_index_offset>("row_index_offset"), opt<&ik::Scan::pre_slice>("pre_slice"),
      opt<&ik::Scan::predicate, OptTextOrList>("predicate"),
      opt<&ik::Scan::predicate_file_skip_applied>("predicate_file_skip_applied"),
      fld<&ik::Scan::has_table_statistics>("has_table_statistics"), opt<&ik::Scan::include_file_paths>("include_file_paths"),
      opt<&ik::Scan::column_mapping_type>("column_mapping_type"), opt<&ik::Scan::hive_columns>("hive_columns")});
};
template <> struct T<ik::Select> {
  static constexpr std::string_view name = "Select";
  static constexpr auto fields = std::to_array<mr::Field<ik::Select>>({fld<&ik::Select::exprs>("exprs")});
};
template <> struct T<ik::SimpleProjection> {
  static constexpr std::string_view name = "SimpleProjection";
  static constexpr auto fields = std::to_array<mr::Field<ik::SimpleProjection>>({fld<&ik::SimpleProjection::columns>("columns")});
};
template <> struct T<ik::Sink> {
  static constexpr std::string_view name = "Sink";
  static constexpr auto fields = std::to_array<mr::Field<ik::Sink>>({
      fld<&ik::Sink::sink_type>("sink_type"), opt<&ik::Sink::file_format>("file_format"), opt<&ik::Sink::location>("location")});
};
template <> struct T<ik::SinkMultiple> {
  static constexpr std::string_view name = "SinkMultiple";
  static constexpr auto fields = std::to_array<mr::Field<ik::SinkMultiple>>({opt<&ik::SinkMultiple::num_inputs>("num_inputs")});
};
template <> struct T<ik::Slice> {
  static constexpr std::string_view name = "Slice";
  static constexpr auto fields = std::to_array<mr::Field<ik::Slice>>({fld<&ik::Slice::offset>("offset"), fld<&ik::Slice::len>("len")});
};
template <> struct T<ik::Sort> {
  static constexpr std::string_view name = "Sort";
  static constexpr auto fields = std::to_array<mr::Field<ik::Sort>>({
      fld<&ik::Sort::sort_columns>("sort_columns"), opt<&ik::Sort::slice>("slice"),
      fld<&ik::Sort::maintain_order>("maintain_order"), opt<&ik::Sort::limit>("limit")});
};
template <> struct T<ik::Union> {
  static constexpr std::string_view name = "Union";
  static constexpr auto fields = std::to_array<mr::Field<ik::Union>>({
      opt<&ik::Union::num_inputs>("num_inputs"), fld<&ik::Union::maintain_order>("maintain_order"), opt<&ik::Union::slice>("slice")});
};
template <> struct T<ik::AsOfJoin> {
  static constexpr std::string_view name = "AsOfJoin";
  // Here left_on and right_on go through TextOrList, unlike the fields of the same names in Join
  // and IEJoin, which use the default codec of their member.
  static constexpr auto fields = std::to_array<mr::Field<ik::AsOfJoin>>({
      fld<&ik::AsOfJoin::left_on, TextOrList>("left_on"), fld<&ik::AsOfJoin::right_on, TextOrList>("right_on"),
      opt<&ik::AsOfJoin::left_by>("left_by"), opt<&ik::AsOfJoin::right_by>("right_by"), fld<&ik::AsOfJoin::strategy>("strategy"),
      opt<&ik::AsOfJoin::tolerance>("tolerance"), opt<&ik::AsOfJoin::suffix>("suffix"), opt<&ik::AsOfJoin::slice>("slice"),
      fld<&ik::AsOfJoin::coalesce>("coalesce"), fld<&ik::AsOfJoin::allow_eq>("allow_eq"),
      fld<&ik::AsOfJoin::check_sortedness>("check_sortedness")});
};
template <> struct T<ik::IEJoin> {
  static constexpr std::string_view name = "IEJoin";
  static constexpr auto fields = std::to_array<mr::Field<ik::IEJoin>>({
      fld<&ik::IEJoin::left_on>("left_on"), fld<&ik::IEJoin::right_on>("right_on"),
      fld<&ik::IEJoin::inequality_operators>("inequality_operators"), opt<&ik::IEJoin::suffix>("suffix"),
      opt<&ik::IEJoin::slice>("slice")});
};
template <> struct T<ik::DynamicGroupBy> {
  static constexpr std::string_view name = "DynamicGroupBy";
  static constexpr bool group_by = true;
  // The group_by entry is an ordinary field of the record and is unrelated to the flag above it,
  // which belongs to the table.
  static constexpr auto fields = std::to_array<mr::Field<ik::DynamicGroupBy>>({
      fld<&ik::DynamicGroupBy::index_column>("index_column"), fld<&ik::DynamicGroupBy::aggs, Agg>("aggs", P::Flattened),
      fld<&ik::DynamicGroupBy::every>("every"), fld<&ik::DynamicGroupBy::period>("period"),
      fld<&ik::DynamicGroupBy::offset>("offset"), fld<&ik::DynamicGroupBy::label>("label"),
      fld<&ik::DynamicGroupBy::include_boundaries>("include_boundaries"),
      fld<&ik::DynamicGroupBy::closed_window>("closed_window"), fld<&ik::DynamicGroupBy::group_by>("group_by"),
      fld<&ik::DynamicGroupBy::start_by>("start_by")});
};
template <> struct T<ik::RollingGroupBy> {
  static constexpr std::string_view name = "RollingGroupBy";
  static constexpr bool group_by = true;
  static constexpr auto fields = std::to_array<mr::Field<ik::RollingGroupBy>>({
      fld<&ik::RollingGroupBy::keys>("keys"), fld<&ik::RollingGroupBy::aggs, Agg>("aggs", P::Flattened),
      fld<&ik::RollingGroupBy::index_column>("index_column"), fld<&ik::RollingGroupBy::period>("period"),
      fld<&ik::RollingGroupBy::offset>("offset"), fld<&ik::RollingGroupBy::closed_window>("closed_window"),
      opt<&ik::RollingGroupBy::slice>("slice")});
};
template <> struct T<ik::MergeSorted> {
  static constexpr std::string_view name = "MergeSorted";
  static constexpr auto fields = std::to_array<mr::Field<ik::MergeSorted>>({
      fld<&ik::MergeSorted::keys>("keys"), fld<&ik::MergeSorted::maintain_order>("maintain_order")});
};
template <> struct T<ik::PythonScan> {
  static constexpr std::string_view name = "PythonScan";
  static constexpr auto fields = std::to_array<mr::Field<ik::PythonScan>>({
      fld<&ik::PythonScan::scan_source_type>("scan_source_type"), opt<&ik::PythonScan::n_rows>("n_rows"),
      opt<&ik::PythonScan::projection>("projection"), opt<&ik::PythonScan::predicate, OptTextOrList>("predicate"),
      fld<&ik::PythonScan::schema_names>("schema_names"), fld<&ik::PythonScan::is_pure>("is_pure"),
      fld<&ik::PythonScan::validate_schema>("validate_schema"), opt<&ik::PythonScan::explain_name>("explain_name"),
      opt<&ik::PythonScan::explain_detail>("explain_detail")});
};
template <> struct T<ik::PythonMultiScan> {
  static constexpr std::string_view name = "PythonMultiScan";
  static constexpr auto fields = std::to_array<mr::Field<ik::PythonMultiScan>>({
      fld<&ik::PythonMultiScan::n_scans>("n_scans"), fld<&ik::PythonMultiScan::maintain_order>("maintain_order")});
};
template <> struct T<ik::ShuffleRead> {
  static constexpr std::string_view name = "ShuffleRead";
  static constexpr auto fields = std::to_array<mr::Field<ik::ShuffleRead>>({
      fld<&ik::ShuffleRead::shuffle_number>("shuffle_number"), fld<&ik::ShuffleRead::partitioning>("partitioning"),
      fld<&ik::ShuffleRead::is_local>("is_local"), fld<&ik::ShuffleRead::schema_names>("schema_names")});
};
template <> struct T<ik::ShuffleWrite> {
  static constexpr std::string_view name = "ShuffleWrite";
  static constexpr auto fields = std::to_array<mr::Field<ik::ShuffleWrite>>({
      fld<&ik::ShuffleWrite::shuffle_number>("shuffle_number"), fld<&ik::ShuffleWrite::partitioning>("partitioning"),
      opt<&ik::ShuffleWrite::collect_samples_col>("collect_samples_col"),
      fld<&ik::ShuffleWrite::add_order_tag>("add_order_tag", P::Defaulted)});
};
template <> struct T<ik::Sink2> {
  static constexpr std::string_view name = "Sink2";
  static constexpr auto fields = std::to_array<mr::Field<ik::Sink2>>({
      fld<&ik::Sink2::sink_type>("sink_type"), fld<&ik::Sink2::file_format>("file_format"),
      fld<&ik::Sink2::location>("location"), opt<&ik::Sink2::partition_strategy>("partition_strategy")});
};
template <> struct T<ik::CallbackSink> {
  static constexpr std::string_view name = "CallbackSink";
  static constexpr auto fields = std::to_array<mr::Field<ik::CallbackSink>>({fld<&ik::CallbackSink::maintain_order>("maintain_order")});
};
template <> struct T<ik::FlightSink> {
  static constexpr std::string_view name = "FlightSink";
  static constexpr auto fields = std::to_array<mr::Field<ik::FlightSink>>({fld<&ik::FlightSink::maintain_order>("maintain_order")});
};
template <> struct T<ik::UnoptimizedDispatch> {
  static constexpr std::string_view name = "UnoptimizedDispatch";
  static constexpr auto fields = std::to_array<mr::Field<ik::UnoptimizedDispatch>>({
      opt<&ik::UnoptimizedDispatch::num_inputs>("num_inputs"), fld<&ik::UnoptimizedDispatch::operation>("operation")});
};
template <> struct T<ik::RemoveOverlap> {
  static constexpr std::string_view name = "RemoveOverlap";
  // The second unit kind besides Invalid.
  static constexpr std::array<mr::Field<ik::RemoveOverlap>, 0> fields{};
};
template <> struct T<ik::Window> {
  static constexpr std::string_view name = "Window";
  static constexpr auto fields = std::to_array<mr::Field<ik::Window>>({
      fld<&ik::Window::partition_by>("partition_by"), opt<&ik::Window::order_by>("order_by"), fld<&ik::Window::exprs>("exprs"),
      fld<&ik::Window::maintain_order>("maintain_order"), fld<&ik::Window::ordered_eval>("ordered_eval")});
};

template <class K>
constexpr bool is_group_by() {
  // Tests whether the table declares the flag at all, so that ordinary kinds can leave it out. The
  // test is made on T<K> and not on K, because a record may have a member of the same name, as
  // DynamicGroupBy does.
  if constexpr (requires { T<K>::group_by; }) return T<K>::group_by;
  return false;
}

// ---- per-kind operations generated from the tables ------------------------

struct KindDesc {
  std::string_view name;
  bool unit;
  Status (*read)(const Value&, IRNodeProperties&);
  void (*emit)(const IRNodeProperties&, nlohmann::json&);
  std::span<const std::string_view> field_names;
  // Null for the unit kinds; read_properties_in_one_pass then buffers the value and uses read.
  bool (*read_in_one_pass)(mr::Reader&, Value&, IRNodeProperties&);
};

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, IRNodeVariant>;

template <std::size_t I>
constexpr auto names_of() {
  // The size comes from the type of the table's array, so the result always has one name per
  // field, in table order.
  constexpr auto& f = T<KindAt<I>>::fields;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(f)>>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = f[i].name;
  return out;
}
template <std::size_t I>
inline constexpr auto kNamesOf = names_of<I>();

// Declared ahead because of a cycle: read_kind needs these texts, they are built from kKinds, and
// kKinds holds the addresses of the read_kind instances.
const std::string& expected_text(std::size_t kind);

template <class K>
Status read_group_by(const Value& v, FieldsOf<K> fields, std::string_view expected, K& rec) {
  // An array is refused, since a flattened aggregation is found by key and has no position.
  if (v.type != mr::Type::Map) return mr::fail(errors::invalid_type(mr::describe(v), expected));
  std::uint64_t seen = 0;
  // Holds pointers into v, so it must not outlive the value being read.
  std::vector<FlatEntry> kept;
  for (std::size_t e = 0; e < v.size(); ++e) {
    const Value& key = v.key(e);
    if (key.type == mr::Type::Str || key.type == mr::Type::Bin) {
      const std::size_t idx = mr::match_name(key.bytes, fields);
      if (idx < fields.size()) {
        // Bit idx is set once field idx has been met. For GroupBy, keys and maintain_order
        // together give binary 101; a second keys entry finds bit 0 set and is a duplicate.
        if (seen >> idx & 1) return mr::fail(errors::duplicate_field(fields[idx].name));
        seen |= std::uint64_t{1} << idx;
        OZ_TRY(fields[idx].buffered(v.val(e), rec));
        continue;
      }
      kept.push_back({&key, &v.val(e)});
    } else if (key.is_index_uint()) {
      // An integer key is not taken as a field position here, as it is in read_kind_in_one_pass,
      // but handed on with the unknown entries.
      kept.push_back({&key, &v.val(e)});
    } else {
      return mr::fail(errors::invalid_type(mr::describe(key), "field identifier"));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == P::Required && !(seen >> i & 1)) return mr::fail(errors::missing_field(fields[i].name));
  rec.aggs = OZ_TRY(AggKind::deserialize(kept));
  return {};
}

template <std::size_t I>
Status read_kind(const Value& v, IRNodeProperties& out) {
  using K = KindAt<I>;
  auto& rec = out.value.template emplace<I>();
  const std::string& expected = expected_text(I);
  if constexpr (T<K>::fields.size() == 0) {
    // A unit kind accepts nil and nothing else; read_envelope passes nil when the properties entry
    // is absent.
    if (v.type == mr::Type::Nil) return {};
    return mr::fail(errors::invalid_type(mr::describe(v), expected));
  } else if constexpr (is_group_by<K>()) {
    return read_group_by<K>(v, T<K>::fields, expected, rec);
  } else {
    // The expected text names the kind, so a value of the wrong type gives an error that says
    // which variant was wanted.
    const mr::Shape shape{expected, false, false};
    return mr::read_record<K>(v, FieldsOf<K>(T<K>::fields), shape, rec);
  }
}

// Field `idx` of a one-pass read, once only: straight from the bytes where its
// direct reader agrees, else buffered into `slot` first.
template <class K>
bool read_field_in_one_pass(mr::Reader& r, Value& slot, FieldsOf<K> fields, std::size_t idx, std::uint64_t& seen, K& rec) {
  if (seen >> idx & 1) return false;
  // Marked before the value is read; a failed read ends the whole pass, so the bit is never
  // consulted after it.
  seen |= std::uint64_t{1} << idx;
  const auto& f = fields[idx];
  // The direct reader is used only where the table says it gives the same outcome as the buffered
  // one. Otherwise a value could be accepted here and refused by read_kind, or the reverse.
  if (f.direct_agrees) return f.direct(r, rec).has_value();
  return r.read_value_into(slot) && f.buffered(slot, rec);
}

// The buffered record rules of read_kind applied while reading: keys as the
// buffered reading identifies them, fields whose direct reader agrees read
// straight from the bytes, the others buffered one at a time into `slot`.
template <std::size_t I>
bool read_kind_in_one_pass(mr::Reader& r, Value& slot, IRNodeProperties& out) {
  using K = KindAt<I>;
  const FieldsOf<K> fields(T<K>::fields);
  // The record is filled in place. When the result is false, out may be half filled and the reader
  // may stand anywhere inside the value, so neither can be used further.
  auto& rec = out.value.template emplace<I>();
  auto m = r.marker();
  // Only the map form is handled; any other form ends the pass with false, without saying whether
  // read_kind would accept it.
  if (!m || !mr::is_map(*m)) return false;
  auto n = r.length(*m);
  // Paired with the leave after the loop. The failing returns skip that call, another reason not
  // to continue with the same reader after false.
  if (!n || !r.enter()) return false;
  std::uint64_t seen = 0;
  for (std::uint32_t e = 0; e < *n; ++e) {
    auto km = r.marker();
    if (!km) return false;
    std::size_t idx;
    if (mr::is_str(*km) || mr::is_bin(*km)) {
      auto s = r.str_payload(*km);
      if (!s) return false;
      idx = mr::match_name(*s, fields);
    } else if (*km <= 0x7f || *km == 0xcc || *km == 0xcf) {  // the index encodings of buffered keys
      // The marker is already consumed and can hold the number itself, so it is put back for
      // read_uint to decode the key as a whole.
      r.unread(*km);
      auto v = r.read_uint(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return false;
      // Compared as 64 bits before the cast, so a huge key cannot be cut down to a valid position.
      // For Slice, key 1 is len, while key 7 becomes 2, the table size, which means unknown.
      idx = *v < fields.size() ? static_cast<std::size_t>(*v) : fields.size();
    } else {
      return false;
    }
    if (idx >= fields.size()) {
      // The value of an unknown key must still be read, or the next marker would be taken from the
      // middle of it.
      if (!r.read_value_into(slot)) return false;
      continue;
    }
    if (!read_field_in_one_pass(r, slot, fields, idx, seen, rec)) return false;
  }
  r.leave();
  // The expected text is left empty because only success or failure is returned and the message is
  // dropped.
  const mr::Shape shape{{}, false, false};
  return mr::check_missing(fields, shape, seen).has_value();
}

// read_group_by applied while reading, for maps whose keys are all texts:
// the named fields as read_kind_in_one_pass reads them, the first "aggs" (a
// list of texts) or "apply" (unit) entry as the aggregation, other entries
// checked for form and passed over.
template <std::size_t I>
bool read_group_by_in_one_pass(mr::Reader& r, Value& slot, IRNodeProperties& out) {
  using K = KindAt<I>;
  const FieldsOf<K> fields(T<K>::fields);
  auto& rec = out.value.template emplace<I>();
  std::uint8_t m;
  std::uint32_t n;
  // The steps must run in this order, as each uses what the one before read: marker, map check,
  // entry count, then entering the map.
  if (!r.try_marker(m) || !mr::is_map(m) || !r.try_length(m, n) || !r.try_enter()) return false;
  std::uint64_t seen = 0;
  bool has_agg = false;
  for (std::uint32_t e = 0; e < n; ++e) {
    std::uint8_t km;
    std::string_view key;
    // Integer keys end the pass here although read_group_by keeps them, so this path accepts fewer
    // inputs than the buffered one.
    if (!r.try_marker(km) || !(mr::is_str(km) || mr::is_bin(km)) || !r.try_str_payload(km, key)) return false;
    const std::size_t idx = mr::match_name(key, fields);
    if (idx < fields.size()) {
      if (!read_field_in_one_pass(r, slot, fields, idx, seen, rec)) return false;
      continue;
    }
    const bool aggs = mr::same_bytes(key, "aggs"), apply = mr::same_bytes(key, "apply");
    // Reached only for names that match no field. The first aggregation entry wins: after "apply",
    // a later "aggs" fails this test and is skipped as an unknown entry.
    if (!has_agg && (aggs || apply)) {
      has_agg = true;
      if (aggs) {
        rec.aggs.kind = AggKind::Kind::Aggs;
        // Reads the texts directly into the record, without the slot.
        if (!mr::Codec<StringList>::direct(r, rec.aggs.aggs)) return false;
      } else {
        rec.aggs.kind = AggKind::Kind::Apply;
        if (!r.read_value_into(slot) || !mr::buffered::expect_unit(slot)) return false;
      }
      continue;
    }
    if (!r.read_value_into(slot)) return false;
  }
  r.leave();
  const mr::Shape shape{{}, false, false};
  // The aggregation is flattened and has no bit in the mask, so has_agg carries the requirement
  // that one was found.
  return has_agg && mr::check_missing(fields, shape, seen).has_value();
}

template <std::size_t I>
void emit_kind(const IRNodeProperties& p, nlohmann::json& props) {
  using K = KindAt<I>;
  const K& rec = std::get<I>(p.value);
  for (const auto& f : T<K>::fields) f.emit(rec, f.name, &props);
}

template <std::size_t I>
constexpr KindDesc desc_of() {
  using K = KindAt<I>;
  bool (*one_pass)(mr::Reader&, Value&, IRNodeProperties&) = nullptr;
  // The group-by test has to come first: those kinds have fields too and would otherwise get the
  // ordinary reader, which does not look for a flattened aggregation. Unit kinds match neither
  // branch and keep the null pointer.
  if constexpr (is_group_by<K>()) one_pass = &read_group_by_in_one_pass<I>;
  else if constexpr (T<K>::fields.size() != 0) one_pass = &read_kind_in_one_pass<I>;
  return KindDesc{T<K>::name, T<K>::fields.size() == 0, &read_kind<I>, &emit_kind<I>, kNamesOf<I>, one_pass};
}

template <std::size_t... I>
constexpr std::array<KindDesc, sizeof...(I)> all_kinds(std::index_sequence<I...>) {
  return {desc_of<I>()...};
}

// Lookups into this table do no range check, so a kind index must be below kIrKindCount. Those
// from read_tag or IRNodeProperties::kind() come from the same list of kinds.
constexpr std::array<KindDesc, kIrKindCount> kKinds = all_kinds(std::make_index_sequence<kIrKindCount>{});

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> kind_name_list(std::index_sequence<I...>) {
  return {T<KindAt<I>>::name...};
}
// The names once more as one contiguous array, the form variant_index takes. The position of a
// name in it is the kind index.
constexpr std::array<std::string_view, kIrKindCount> kKindNames = kind_name_list(std::make_index_sequence<kIrKindCount>{});

const std::string& expected_text(std::size_t kind) {
  // Built once for all kinds, giving texts such as "struct variant IRNodeProperties::Filter" or
  // "unit variant IRNodeProperties::Invalid".
  const auto& texts = OZ_AT_LOAD([] {
    std::array<std::string, kIrKindCount> t;
    for (std::size_t i = 0; i < kIrKindCount; ++i)
      t[i] = std::string(kKinds[i].unit ? "unit variant IRNodeProperties::" : "struct variant IRNodeProperties::") +
             std::string(kKinds[i].name);
    return t;
  }());
  return texts[kind];
}

// Returns the field's position in the kind's table, or the number of fields when the key is not
// one of them. For Join, "right_on" gives 2 and an unknown key gives 10, so callers compare with
// the field count to detect a miss.
std::size_t position_in(std::size_t kind, std::string_view key) {
  const auto names = kKinds[kind].field_names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return names.size();
}

bool is_envelope_key(const Value& key, std::string_view name) {
  return (key.type == mr::Type::Str || (key.type == mr::Type::Bin && mr::valid_utf8(key.bytes))) && key.bytes == name;
}

}  // namespace

std::span<const std::string_view> ir_kind_names() { return kKindNames; }
bool ir_kind_is_unit(std::size_t kind) { return kKinds[kind].unit; }
// The vector is new on each call, but the views in it point at the static tables and stay valid.
std::vector<std::string_view> ir_kind_field_names(std::size_t kind) {
  return {kKinds[kind].field_names.begin(), kKinds[kind].field_names.end()};
}
std::string_view ir_kind_expected(std::size_t kind) { return expected_text(kind); }
std::string_view IRNodeProperties::kind_name() const { return kKindNames[kind()]; }

// Maps a kind name to its index in kKindNames, which is also the variant index and the row in
// kKinds.
Result<std::size_t> ir_node_properties_variant(const Value& designator) {
  return mr::buffered::variant_index(designator, kKindNames);
}

// Finds the next untaken type_id or properties entry from cursor on, marks it taken and points
// held at its value. Other entries stay untaken, so the owner of the list can still tell them
// apart. The pointer refers into entries, which must stay alive and unmoved while it is used.
std::optional<IRNodeProperties::EnvelopeKey> IRNodeProperties::next_key(std::span<KeptEntry> entries, std::size_t& cursor,
                                                                        const Value*& held) {
  for (; cursor < entries.size(); ++cursor) {
    auto& e = entries[cursor];
    if (e.taken) continue;
    std::optional<EnvelopeKey> which;
    if (is_envelope_key(e.key, "type_id")) which = EnvelopeKey::TypeId;
    else if (is_envelope_key(e.key, "properties")) which = EnvelopeKey::Properties;
    if (!which) continue;
    e.taken = true;
    held = &e.value;
    // Moves past the entry by hand, since returning skips the loop's own increment.
    ++cursor;
    return which;
  }
  return std::nullopt;
}

// Reads the kind from type_id, written either as a bare name such as "Filter" or as a map with
// that name as its single key.
Result<std::size_t> IRNodeProperties::read_tag(const Value& v) {
  const Value* designator;
  const Value* payload = nullptr;
  if (v.type == mr::Type::Str) {
    designator = &v;
  } else if (v.type == mr::Type::Map) {
    if (v.size() != 1) return mr::fail(std::string(errors::kSingleKey));
    designator = &v.key(0);
    payload = &v.val(0);
  } else {
    return mr::fail(errors::invalid_type(mr::describe(v), "string or map"));
  }
  auto kind = OZ_TRY(ir_node_properties_variant(*designator));
  // In the map form the value has to be a unit, because the fields of the node belong in the
  // separate properties entry.
  if (payload) {
    OZ_TRY(mr::buffered::expect_unit(*payload));
  }
  return kind;
}

// Expects kind to be a valid index. The record is built locally, so a failed read hands back the
// error and no half-filled properties.
Result<IRNodeProperties> IRNodeProperties::read_properties(std::size_t kind, const Value& properties) {
  IRNodeProperties out;
  OZ_TRY(kKinds[kind].read(properties, out));
  return out;
}

bool IRNodeProperties::read_properties_in_one_pass(std::size_t kind, mr::Reader& r, Value& slot, IRNodeProperties& out) {
  // The per-kind readers write to out as they go, whereas the unit kinds below change it only on
  // success.
  if (kKinds[kind].read_in_one_pass) return kKinds[kind].read_in_one_pass(r, slot, out);
  if (!r.read_value_into(slot)) return false;
  auto props = read_properties(kind, slot);
  if (!props) return false;
  out = std::move(*props);
  return true;
}

mr::Error IRNodeProperties::missing_predicate() { return {errors::missing_field("predicate")}; }
mr::Error IRNodeProperties::missing_partitioning() { return {errors::missing_field("partitioning")}; }

// Takes the two envelope entries in either order; all calls to next_key share one cursor, so each
// search goes on where the last one stopped. With type_id first, the properties can be read as
// soon as they are found. With properties first, their value is kept until the kind is known,
// since only the kind says how to read them.
Result<IRNodeProperties> IRNodeProperties::read_envelope(std::span<KeptEntry> entries) {
  std::size_t cursor = 0;
  const Value* held = nullptr;
  auto first = next_key(entries, cursor, held);
  if (!first) return mr::fail(errors::missing_field("type_id"));
  Result<IRNodeProperties> result;
  if (*first == EnvelopeKey::TypeId) {
    auto kind = OZ_TRY(read_tag(*held));
    auto second = next_key(entries, cursor, held);
    if (!second) {
      // Only a unit kind may come without properties; it is read as if nil had been given, so both
      // forms end in the same reader.
      if (!kKinds[kind].unit) return mr::fail(errors::missing_field("properties"));
      result = read_properties(kind, Value::nil());
    } else if (*second == EnvelopeKey::TypeId) {
      return mr::fail(errors::duplicate_field("type_id"));
    } else {
      result = read_properties(kind, *held);
    }
  } else {
    // Saved because the next call to next_key points held at another entry.
    const Value* props = held;
    auto second = next_key(entries, cursor, held);
    if (!second) return mr::fail(errors::missing_field("type_id"));
    if (*second == EnvelopeKey::Properties) return mr::fail(errors::duplicate_field("properties"));
    auto kind = OZ_TRY(read_tag(*held));
    result = read_properties(kind, *props);
  }
  // An error in the properties is returned before looking for a third entry, so it takes
  // precedence over a duplicate key.
  if (!result) return result;
  // Both keys have been used by now, so any further match is a repeat of one of them.
  if (auto third = next_key(entries, cursor, held)) {
    return mr::fail(errors::duplicate_field(*third == EnvelopeKey::TypeId ? "type_id" : "properties"));
  }
  return result;
}

std::size_t field_position(std::size_t kind, std::string_view key) { return position_in(kind, key); }
// The numbers in these lookups are variant indices, counted from 0 in the order of the tables
// above: Cache is 0, Join 10 and Window 35. Adding, removing or moving a kind shifts those after
// it, and the numbers must be changed along with it.
std::size_t join_field(std::string_view key) { return position_in(10, key); }
std::size_t asof_join_field(std::string_view key) { return position_in(21, key); }
std::size_t iejoin_field(std::string_view key) { return position_in(22, key); }
std::size_t cross_join_field(std::string_view key) { return position_in(11, key); }
std::size_t scan_field(std::string_view key) { return position_in(13, key); }
// Looks in the table of PythonScan, kind 26, whose neighbour PythonMultiScan is 27.
std::size_t python_scan_options_field(std::string_view key) { return position_in(26, key); }
std::size_t ext_context_field(std::string_view key) { return position_in(3, key); }
std::size_t sink_field(std::string_view key) { return position_in(16, key); }
std::size_t sink2_field(std::string_view key) { return position_in(30, key); }
std::size_t shuffle_read_field(std::string_view key) { return position_in(28, key); }
std::size_t shuffle_write_field(std::string_view key) { return position_in(29, key); }
std::size_t python_multi_scan_field(std::string_view key) { return position_in(27, key); }
std::size_t distinct_field(std::string_view key) { return position_in(2, key); }
std::size_t hconcat_field(std::string_view key) { return position_in(7, key); }
std::size_t hstack_field(std::string_view key) { return position_in(8, key); }
std::size_t sort_field(std::string_view key) { return position_in(19, key); }
std::size_t union_field(std::string_view key) { return position_in(20, key); }
std::size_t unoptimized_dispatch_field(std::string_view key) { return position_in(33, key); }
std::size_t window_field(std::string_view key) { return position_in(35, key); }

namespace detail {
// Choosing the row by the active kind is what makes the std::get in emit_kind succeed.
void write_ir_properties(const IRNodeProperties& p, nlohmann::json& properties) { kKinds[p.kind()].emit(p, properties); }
}  // namespace detail

}  // namespace oc_observatory_models
