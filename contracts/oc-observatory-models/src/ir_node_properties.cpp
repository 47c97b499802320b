#include "oc_observatory_models/ir_node_properties.hpp"

#include <array>
#include <limits>
#include <utility>

#include "codecs.hpp"
#include "ir_internal.hpp"
#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/errors.hpp"

namespace oc_observatory_models {

namespace {

using namespace codec;
namespace k = ir_kind;
namespace errors = mr::errors;
using P = mr::Presence;

template <class K>
struct T;

template <class K>
using FieldsOf = std::span<const mr::Field<K>>;

// ---- the field tables, one per kind, in declaration order -----------------

template <> struct T<k::Cache> {
  static constexpr std::string_view name = "Cache";
  static constexpr auto fields = std::to_array<mr::Field<k::Cache>>({fld<&k::Cache::id>("id")});
};
template <> struct T<k::DataFrameScan> {
  static constexpr std::string_view name = "DataFrameScan";
  static constexpr auto fields = std::to_array<mr::Field<k::DataFrameScan>>({
      fld<&k::DataFrameScan::n_rows>("n_rows"), fld<&k::DataFrameScan::schema_names>("schema_names")});
};
template <> struct T<k::Distinct> {
  static constexpr std::string_view name = "Distinct";
  static constexpr auto fields = std::to_array<mr::Field<k::Distinct>>({
      opt<&k::Distinct::subset>("subset"), fld<&k::Distinct::maintain_order>("maintain_order"),
      fld<&k::Distinct::keep_strategy>("keep_strategy"), opt<&k::Distinct::slice>("slice")});
};
template <> struct T<k::ExtContext> {
  static constexpr std::string_view name = "ExtContext";
  static constexpr auto fields = std::to_array<mr::Field<k::ExtContext>>({
      fld<&k::ExtContext::num_contexts>("num_contexts"), fld<&k::ExtContext::schema_names>("schema_names")});
};
template <> struct T<k::Filter> {
  static constexpr std::string_view name = "Filter";
  static constexpr auto fields = std::to_array<mr::Field<k::Filter>>({fld<&k::Filter::predicate, TextOrList>("predicate")});
};
template <> struct T<k::Gather> {
  static constexpr std::string_view name = "Gather";
  static constexpr auto fields = std::to_array<mr::Field<k::Gather>>({fld<&k::Gather::null_on_oob>("null_on_oob")});
};
template <> struct T<k::GroupBy> {
  static constexpr std::string_view name = "GroupBy";
  static constexpr bool group_by = true;
  static constexpr auto fields = std::to_array<mr::Field<k::GroupBy>>({
      fld<&k::GroupBy::keys>("keys"), fld<&k::GroupBy::aggs, Agg>("aggs", P::Flattened),
      fld<&k::GroupBy::maintain_order>("maintain_order"), opt<&k::GroupBy::slice>("slice")});
};
template <> struct T<k::HConcat> {
  static constexpr std::string_view name = "HConcat";
  static constexpr auto fields = std::to_array<mr::Field<k::HConcat>>({
      opt<&k::HConcat::num_inputs>("num_inputs"), fld<&k::HConcat::schema_names>("schema_names"),
      fld<&k::HConcat::strict>("strict")});
};
template <> struct T<k::HStack> {
  static constexpr std::string_view name = "HStack";
  static constexpr auto fields = std::to_array<mr::Field<k::HStack>>({
      fld<&k::HStack::exprs>("exprs"), fld<&k::HStack::should_broadcast>("should_broadcast")});
};
template <> struct T<k::Invalid> {
  static constexpr std::string_view name = "Invalid";
  static constexpr std::array<mr::Field<k::Invalid>, 0> fields{};
};
template <> struct T<k::Join> {
  static constexpr std::string_view name = "Join";
  static constexpr auto fields = std::to_array<mr::Field<k::Join>>({
      fld<&k::Join::how>("how"), fld<&k::Join::left_on>("left_on"), fld<&k::Join::right_on>("right_on"),
      opt<&k::Join::fused_predicate, OptTextOrList>("fused_predicate"), fld<&k::Join::nulls_equal>("nulls_equal"),
      fld<&k::Join::coalesce>("coalesce"), fld<&k::Join::maintain_order>("maintain_order"),
      fld<&k::Join::validation>("validation"), opt<&k::Join::suffix>("suffix"), opt<&k::Join::slice>("slice")});
};
template <> struct T<k::CrossJoin> {
  static constexpr std::string_view name = "CrossJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::CrossJoin>>({
      fld<&k::CrossJoin::maintain_order>("maintain_order"), opt<&k::CrossJoin::slice>("slice"),
      opt<&k::CrossJoin::predicate, OptTextOrList>("predicate"), opt<&k::CrossJoin::suffix>("suffix")});
};
template <> struct T<k::MapFunction> {
  static constexpr std::string_view name = "MapFunction";
  static constexpr auto fields = std::to_array<mr::Field<k::MapFunction>>({fld<&k::MapFunction::function>("function")});
};
template <> struct T<k::Scan> {
  static constexpr std::string_view name = "Scan";
  static constexpr auto fields = std::to_array<mr::Field<k::Scan>>({
      fld<&k::Scan::scan_type>("scan_type"), fld<&k::Scan::num_sources>("num_sources"),
      opt<&k::Scan::first_source>("first_source"), opt<&k::Scan::file_columns>("file_columns"),
      opt<&k::Scan::projection>("projection"), opt<&k::Scan::row_index_name>("row_index_name"),
      opt<&k::Scan::row_index_offset>("row_index_offset"), opt<&k::Scan::pre_slice>("pre_slice"),
      opt<&k::Scan::predicate, OptTextOrList>("predicate"),
      opt<&k::Scan::predicate_file_skip_applied>("predicate_file_skip_applied"),
      fld<&k::Scan::has_table_statistics>("has_table_statistics"), opt<&k::Scan::include_file_paths>("include_file_paths"),
      opt<&k::Scan::column_mapping_type>("column_mapping_type"), opt<&k::Scan::hive_columns>("hive_columns")});
};
template <> struct T<k::Select> {
  static constexpr std::string_view name = "Select";
  static constexpr auto fields = std::to_array<mr::Field<k::Select>>({fld<&k::Select::exprs>("exprs")});
};
template <> struct T<k::SimpleProjection> {
  static constexpr std::string_view name = "SimpleProjection";
  static constexpr auto fields = std::to_array<mr::Field<k::SimpleProjection>>({fld<&k::SimpleProjection::columns>("columns")});
};
template <> struct T<k::Sink> {
  static constexpr std::string_view name = "Sink";
  static constexpr auto fields = std::to_array<mr::Field<k::Sink>>({
      fld<&k::Sink::sink_type>("sink_type"), opt<&k::Sink::file_format>("file_format"), opt<&k::Sink::location>("location")});
};
template <> struct T<k::SinkMultiple> {
  static constexpr std::string_view name = "SinkMultiple";
  static constexpr auto fields = std::to_array<mr::Field<k::SinkMultiple>>({opt<&k::SinkMultiple::num_inputs>("num_inputs")});
};
template <> struct T<k::Slice> {
  static constexpr std::string_view name = "Slice";
  static constexpr auto fields = std::to_array<mr::Field<k::Slice>>({fld<&k::Slice::offset>("offset"), fld<&k::Slice::len>("len")});
};
template <> struct T<k::Sort> {
  static constexpr std::string_view name = "Sort";
  static constexpr auto fields = std::to_array<mr::Field<k::Sort>>({
      fld<&k::Sort::sort_columns>("sort_columns"), opt<&k::Sort::slice>("slice"),
      fld<&k::Sort::maintain_order>("maintain_order"), opt<&k::Sort::limit>("limit")});
};
template <> struct T<k::Union> {
  static constexpr std::string_view name = "Union";
  static constexpr auto fields = std::to_array<mr::Field<k::Union>>({
      opt<&k::Union::num_inputs>("num_inputs"), fld<&k::Union::maintain_order>("maintain_order"), opt<&k::Union::slice>("slice")});
};
template <> struct T<k::AsOfJoin> {
  static constexpr std::string_view name = "AsOfJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::AsOfJoin>>({
      fld<&k::AsOfJoin::left_on, TextOrList>("left_on"), fld<&k::AsOfJoin::right_on, TextOrList>("right_on"),
      opt<&k::AsOfJoin::left_by>("left_by"), opt<&k::AsOfJoin::right_by>("right_by"), fld<&k::AsOfJoin::strategy>("strategy"),
      opt<&k::AsOfJoin::tolerance>("tolerance"), opt<&k::AsOfJoin::suffix>("suffix"), opt<&k::AsOfJoin::slice>("slice"),
      fld<&k::AsOfJoin::coalesce>("coalesce"), fld<&k::AsOfJoin::allow_eq>("allow_eq"),
      fld<&k::AsOfJoin::check_sortedness>("check_sortedness")});
};
template <> struct T<k::IEJoin> {
  static constexpr std::string_view name = "IEJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::IEJoin>>({
      fld<&k::IEJoin::left_on>("left_on"), fld<&k::IEJoin::right_on>("right_on"),
      fld<&k::IEJoin::inequality_operators>("inequality_operators"), opt<&k::IEJoin::suffix>("suffix"),
      opt<&k::IEJoin::slice>("slice")});
};
template <> struct T<k::DynamicGroupBy> {
  static constexpr std::string_view name = "DynamicGroupBy";
  static constexpr bool group_by = true;
  static constexpr auto fields = std::to_array<mr::Field<k::DynamicGroupBy>>({
      fld<&k::DynamicGroupBy::index_column>("index_column"), fld<&k::DynamicGroupBy::aggs, Agg>("aggs", P::Flattened),
      fld<&k::DynamicGroupBy::every>("every"), fld<&k::DynamicGroupBy::period>("period"),
      fld<&k::DynamicGroupBy::offset>("offset"), fld<&k::DynamicGroupBy::label>("label"),
      fld<&k::DynamicGroupBy::include_boundaries>("include_boundaries"),
      fld<&k::DynamicGroupBy::closed_window>("closed_window"), fld<&k::DynamicGroupBy::group_by>("group_by"),
      fld<&k::DynamicGroupBy::start_by>("start_by")});
};
template <> struct T<k::RollingGroupBy> {
  static constexpr std::string_view name = "RollingGroupBy";
  static constexpr bool group_by = true;
  static constexpr auto fields = std::to_array<mr::Field<k::RollingGroupBy>>({
      fld<&k::RollingGroupBy::keys>("keys"), fld<&k::RollingGroupBy::aggs, Agg>("aggs", P::Flattened),
      fld<&k::RollingGroupBy::index_column>("index_column"), fld<&k::RollingGroupBy::period>("period"),
      fld<&k::RollingGroupBy::offset>("offset"), fld<&k::RollingGroupBy::closed_window>("closed_window"),
      opt<&k::RollingGroupBy::slice>("slice")});
};
template <> struct T<k::MergeSorted> {
  static constexpr std::string_view name = "MergeSorted";
  static constexpr auto fields = std::to_array<mr::Field<k::MergeSorted>>({
      fld<&k::MergeSorted::keys>("keys"), fld<&k::MergeSorted::maintain_order>("maintain_order")});
};
template <> struct T<k::PythonScan> {
  static constexpr std::string_view name = "PythonScan";
  static constexpr auto fields = std::to_array<mr::Field<k::PythonScan>>({
      fld<&k::PythonScan::scan_source_type>("scan_source_type"), opt<&k::PythonScan::n_rows>("n_rows"),
      opt<&k::PythonScan::projection>("projection"), opt<&k::PythonScan::predicate, OptTextOrList>("predicate"),
      fld<&k::PythonScan::schema_names>("schema_names"), fld<&k::PythonScan::is_pure>("is_pure"),
      fld<&k::PythonScan::validate_schema>("validate_schema"), opt<&k::PythonScan::explain_name>("explain_name"),
      opt<&k::PythonScan::explain_detail>("explain_detail")});
};
template <> struct T<k::PythonMultiScan> {
  static constexpr std::string_view name = "PythonMultiScan";
  static constexpr auto fields = std::to_array<mr::Field<k::PythonMultiScan>>({
      fld<&k::PythonMultiScan::n_scans>("n_scans"), fld<&k::PythonMultiScan::maintain_order>("maintain_order")});
};
template <> struct T<k::ShuffleRead> {
  static constexpr std::string_view name = "ShuffleRead";
  static constexpr auto fields = std::to_array<mr::Field<k::ShuffleRead>>({
      fld<&k::ShuffleRead::shuffle_number>("shuffle_number"), fld<&k::ShuffleRead::partitioning>("partitioning"),
      fld<&k::ShuffleRead::is_local>("is_local"), fld<&k::ShuffleRead::schema_names>("schema_names")});
};
template <> struct T<k::ShuffleWrite> {
  static constexpr std::string_view name = "ShuffleWrite";
  static constexpr auto fields = std::to_array<mr::Field<k::ShuffleWrite>>({
      fld<&k::ShuffleWrite::shuffle_number>("shuffle_number"), fld<&k::ShuffleWrite::partitioning>("partitioning"),
      opt<&k::ShuffleWrite::collect_samples_col>("collect_samples_col"),
      fld<&k::ShuffleWrite::add_order_tag>("add_order_tag", P::Defaulted)});
};
template <> struct T<k::Sink2> {
  static constexpr std::string_view name = "Sink2";
  static constexpr auto fields = std::to_array<mr::Field<k::Sink2>>({
      fld<&k::Sink2::sink_type>("sink_type"), fld<&k::Sink2::file_format>("file_format"),
      fld<&k::Sink2::location>("location"), opt<&k::Sink2::partition_strategy>("partition_strategy")});
};
template <> struct T<k::CallbackSink> {
  static constexpr std::string_view name = "CallbackSink";
  static constexpr auto fields = std::to_array<mr::Field<k::CallbackSink>>({fld<&k::CallbackSink::maintain_order>("maintain_order")});
};
template <> struct T<k::FlightSink> {
  static constexpr std::string_view name = "FlightSink";
  static constexpr auto fields = std::to_array<mr::Field<k::FlightSink>>({fld<&k::FlightSink::maintain_order>("maintain_order")});
};
template <> struct T<k::UnoptimizedDispatch> {
  static constexpr std::string_view name = "UnoptimizedDispatch";
  static constexpr auto fields = std::to_array<mr::Field<k::UnoptimizedDispatch>>({
      opt<&k::UnoptimizedDispatch::num_inputs>("num_inputs"), fld<&k::UnoptimizedDispatch::operation>("operation")});
};
template <> struct T<k::RemoveOverlap> {
  static constexpr std::string_view name = "RemoveOverlap";
  static constexpr std::array<mr::Field<k::RemoveOverlap>, 0> fields{};
};
template <> struct T<k::Window> {
  static constexpr std::string_view name = "Window";
  static constexpr auto fields = std::to_array<mr::Field<k::Window>>({
      fld<&k::Window::partition_by>("partition_by"), opt<&k::Window::order_by>("order_by"), fld<&k::Window::exprs>("exprs"),
      fld<&k::Window::maintain_order>("maintain_order"), fld<&k::Window::ordered_eval>("ordered_eval")});
};

template <class K>
constexpr bool is_group_by() {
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
  bool (*read_in_one_pass)(mr::Reader&, Value&, IRNodeProperties&);
};

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, IRNodeVariant>;

template <std::size_t I>
constexpr auto names_of() {
  constexpr auto& f = T<KindAt<I>>::fields;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(f)>>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = f[i].name;
  return out;
}
template <std::size_t I>
inline constexpr auto kNamesOf = names_of<I>();

const std::string& expected_text(std::size_t kind);

template <class K>
Status read_group_by(const Value& v, FieldsOf<K> fields, std::string_view expected, K& rec) {
  if (v.type != mr::Type::Map) return mr::fail(errors::invalid_type(mr::describe(v), expected));
  std::uint64_t seen = 0;
  std::vector<FlatEntry> kept;
  for (std::size_t e = 0; e < v.size(); ++e) {
    const Value& key = v.key(e);
    if (key.type == mr::Type::Str || key.type == mr::Type::Bin) {
      const std::size_t idx = mr::detail::match_name(key.bytes, fields);
      if (idx < fields.size()) {
        if (seen >> idx & 1) return mr::fail(errors::duplicate_field(fields[idx].name));
        seen |= std::uint64_t{1} << idx;
        if (auto s = fields[idx].buffered(v.val(e), rec); !s) return s;
        continue;
      }
      kept.push_back({&key, &v.val(e)});
    } else if (key.is_index_uint()) {
      kept.push_back({&key, &v.val(e)});
    } else {
      return mr::fail(errors::invalid_type(mr::describe(key), "field identifier"));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == P::Required && !(seen >> i & 1)) return mr::fail(errors::missing_field(fields[i].name));
  auto agg = AggKind::deserialize(kept);
  if (!agg) return tl::unexpected(agg.error());
  rec.aggs = std::move(*agg);
  return {};
}

template <std::size_t I>
Status read_kind(const Value& v, IRNodeProperties& out) {
  using K = KindAt<I>;
  auto& rec = out.value.template emplace<I>();
  const std::string& expected = expected_text(I);
  if constexpr (T<K>::fields.size() == 0) {
    if (v.type == mr::Type::Nil) return {};
    return mr::fail(errors::invalid_type(mr::describe(v), expected));
  } else if constexpr (is_group_by<K>()) {
    return read_group_by<K>(v, T<K>::fields, expected, rec);
  } else {
    const mr::Shape shape{expected, false, false};
    return mr::read_record<K>(v, FieldsOf<K>(T<K>::fields), shape, rec);
  }
}

// Field `idx` of a one-pass read, once only: straight from the bytes where its
// direct reader agrees, else buffered into `slot` first.
template <class K>
bool read_field_in_one_pass(mr::Reader& r, Value& slot, FieldsOf<K> fields, std::size_t idx, std::uint64_t& seen, K& rec) {
  if (seen >> idx & 1) return false;
  seen |= std::uint64_t{1} << idx;
  const auto& f = fields[idx];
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
  auto& rec = out.value.template emplace<I>();
  auto m = r.marker();
  if (!m || !mr::is_map(*m)) return false;
  auto n = r.length(*m);
  if (!n || !r.enter()) return false;
  std::uint64_t seen = 0;
  for (std::uint32_t e = 0; e < *n; ++e) {
    auto km = r.marker();
    if (!km) return false;
    std::size_t idx;
    if (mr::is_str(*km) || mr::is_bin(*km)) {
      auto s = r.str_payload(*km);
      if (!s) return false;
      idx = mr::detail::match_name(*s, fields);
    } else if (*km <= 0x7f || *km == 0xcc || *km == 0xcf) {  // the index encodings of buffered keys
      r.unread(*km);
      auto v = r.read_uint(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return false;
      idx = *v < fields.size() ? static_cast<std::size_t>(*v) : fields.size();
    } else {
      return false;
    }
    if (idx >= fields.size()) {
      if (!r.read_value_into(slot)) return false;
      continue;
    }
    if (!read_field_in_one_pass(r, slot, fields, idx, seen, rec)) return false;
  }
  r.leave();
  const mr::Shape shape{{}, false, false};
  return mr::detail::check_missing(fields, shape, seen).has_value();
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
  if (!r.try_marker(m) || !mr::is_map(m) || !r.try_length(m, n) || !r.try_enter()) return false;
  std::uint64_t seen = 0;
  bool has_agg = false;
  for (std::uint32_t e = 0; e < n; ++e) {
    std::uint8_t km;
    std::string_view key;
    if (!r.try_marker(km) || !(mr::is_str(km) || mr::is_bin(km)) || !r.try_str_payload(km, key)) return false;
    const std::size_t idx = mr::detail::match_name(key, fields);
    if (idx < fields.size()) {
      if (!read_field_in_one_pass(r, slot, fields, idx, seen, rec)) return false;
      continue;
    }
    const bool aggs = mr::same_bytes(key, "aggs"), apply = mr::same_bytes(key, "apply");
    if (!has_agg && (aggs || apply)) {
      has_agg = true;
      if (aggs) {
        rec.aggs.kind = AggKind::Kind::Aggs;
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
  return has_agg && mr::detail::check_missing(fields, shape, seen).has_value();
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
  if constexpr (is_group_by<K>()) one_pass = &read_group_by_in_one_pass<I>;
  else if constexpr (T<K>::fields.size() != 0) one_pass = &read_kind_in_one_pass<I>;
  return KindDesc{T<K>::name, T<K>::fields.size() == 0, &read_kind<I>, &emit_kind<I>, kNamesOf<I>, one_pass};
}

template <std::size_t... I>
constexpr std::array<KindDesc, sizeof...(I)> all_kinds(std::index_sequence<I...>) {
  return {desc_of<I>()...};
}

constexpr std::array<KindDesc, kIrKindCount> kKinds = all_kinds(std::make_index_sequence<kIrKindCount>{});

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> kind_name_list(std::index_sequence<I...>) {
  return {T<KindAt<I>>::name...};
}
constexpr std::array<std::string_view, kIrKindCount> kKindNames = kind_name_list(std::make_index_sequence<kIrKindCount>{});

const std::string& expected_text(std::size_t kind) {
  static const auto texts = [] {
    std::array<std::string, kIrKindCount> t;
    for (std::size_t i = 0; i < kIrKindCount; ++i)
      t[i] = std::string(kKinds[i].unit ? "unit variant IRNodeProperties::" : "struct variant IRNodeProperties::") +
             std::string(kKinds[i].name);
    return t;
  }();
  return texts[kind];
}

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
std::vector<std::string_view> ir_kind_field_names(std::size_t kind) {
  return {kKinds[kind].field_names.begin(), kKinds[kind].field_names.end()};
}
std::string_view ir_kind_expected(std::size_t kind) { return expected_text(kind); }
std::string_view IRNodeProperties::kind_name() const { return kKindNames[kind()]; }

Result<std::size_t> ir_node_properties_variant(const Value& designator) {
  return mr::buffered::variant_index(designator, kKindNames);
}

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
    ++cursor;
    return which;
  }
  return std::nullopt;
}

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
  auto kind = ir_node_properties_variant(*designator);
  if (!kind) return kind;
  if (payload) {
    if (auto s = mr::buffered::expect_unit(*payload); !s) return tl::unexpected(s.error());
  }
  return kind;
}

Result<IRNodeProperties> IRNodeProperties::read_properties(std::size_t kind, const Value& properties) {
  IRNodeProperties out;
  if (auto s = kKinds[kind].read(properties, out); !s) return tl::unexpected(s.error());
  return out;
}

bool IRNodeProperties::read_properties_in_one_pass(std::size_t kind, mr::Reader& r, Value& slot, IRNodeProperties& out) {
  if (kKinds[kind].read_in_one_pass) return kKinds[kind].read_in_one_pass(r, slot, out);
  if (!r.read_value_into(slot)) return false;
  auto props = read_properties(kind, slot);
  if (!props) return false;
  out = std::move(*props);
  return true;
}

mr::Error IRNodeProperties::missing_predicate() { return {errors::missing_field("predicate")}; }
mr::Error IRNodeProperties::missing_partitioning() { return {errors::missing_field("partitioning")}; }

Result<IRNodeProperties> IRNodeProperties::read_envelope(std::span<KeptEntry> entries) {
  std::size_t cursor = 0;
  const Value* held = nullptr;
  auto first = next_key(entries, cursor, held);
  if (!first) return mr::fail(errors::missing_field("type_id"));
  Result<IRNodeProperties> result;
  if (*first == EnvelopeKey::TypeId) {
    auto kind = read_tag(*held);
    if (!kind) return tl::unexpected(kind.error());
    auto second = next_key(entries, cursor, held);
    if (!second) {
      if (!kKinds[*kind].unit) return mr::fail(errors::missing_field("properties"));
      result = read_properties(*kind, Value::nil());
    } else if (*second == EnvelopeKey::TypeId) {
      return mr::fail(errors::duplicate_field("type_id"));
    } else {
      result = read_properties(*kind, *held);
    }
  } else {
    const Value* props = held;
    auto second = next_key(entries, cursor, held);
    if (!second) return mr::fail(errors::missing_field("type_id"));
    if (*second == EnvelopeKey::Properties) return mr::fail(errors::duplicate_field("properties"));
    auto kind = read_tag(*held);
    if (!kind) return tl::unexpected(kind.error());
    result = read_properties(*kind, *props);
  }
  if (!result) return result;
  if (auto third = next_key(entries, cursor, held)) {
    return mr::fail(errors::duplicate_field(*third == EnvelopeKey::TypeId ? "type_id" : "properties"));
  }
  return result;
}

std::size_t field_position(std::size_t kind, std::string_view key) { return position_in(kind, key); }
std::size_t join_field(std::string_view key) { return position_in(10, key); }
std::size_t asof_join_field(std::string_view key) { return position_in(21, key); }
std::size_t iejoin_field(std::string_view key) { return position_in(22, key); }
std::size_t cross_join_field(std::string_view key) { return position_in(11, key); }
std::size_t scan_field(std::string_view key) { return position_in(13, key); }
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
void write_ir_properties(const IRNodeProperties& p, nlohmann::json& properties) { kKinds[p.kind()].emit(p, properties); }
}  // namespace detail

}  // namespace oc_observatory_models
