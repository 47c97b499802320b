/*
 * Ties each node record type to its kind name and to a compile-time array of field writers. The
 * out helper makes one writer from a member pointer, a key and a JSON form, and each
 * specialization of W gathers the writers of one record. Users go from a variant index to a record
 * type and then to W, so the variant sets a kind's number and the place of a specialization in
 * this header has no effect. The order of rows inside a table does show, in the list of field
 * names.
 */
#pragma once
// The field tables of the physical node properties kinds, one per kind, in
// the order the upload writes them. The JSON writer and the conversion from
// the host library's descriptions both work from them.

#include <array>
#include <string_view>

#include "codecs.hpp"
#include "oc_observatory_models/phys_node_properties.hpp"

namespace oc_observatory_models::phys_tables {

using namespace codec;
namespace pk = phys_kind;

// Write-only fields: these records are never read back, so a field carries
// its name and its JSON form only.
template <auto M, class Form = J<mr::type_of<M>>>
constexpr mr::Field<mr::owner_of<M>> out(std::string_view name) {
  // The two null slots stay empty, and the last one is the function the JSON writer calls with the
  // record, the key and the target object. The thunk is instantiated for one member and one form,
  // so members of different types can share one array of the same Field type. Rows that name no
  // Form get J of the member's own type; chunk_size and alpha are the two that choose another.
  return {name, mr::Presence::Required, nullptr, nullptr, &mr::emit_thunk<M, Form>};
}

// Declared without a body, so a kind that lacks a specialization stops the build as soon as its
// name or fields are used. A new variant alternative therefore needs an entry below.
template <class K>
struct W;

// ---- the field tables, one per kind, in the order the upload writes them ----

template <> struct W<pk::Default> {
  // This text becomes the value of the type key and the kind's entry in the name list, so editing
  // it changes the JSON. Static constexpr members are implicitly inline, which lets several
  // sources include the header.
  static constexpr std::string_view name = "Default";
  // std::to_array cannot take an empty list, so a kind without fields spells out an array of size
  // 0. The writer's loop then does nothing and the object holds just its type.
  static constexpr std::array<mr::Field<pk::Default>, 0> fields{};
};
template <> struct W<pk::CallbackSink> {
  static constexpr std::string_view name = "CallbackSink";
  // chunk_size goes through the ChunkSize form, which writes 0 as null: {true, 0} gives a null
  // chunk_size and {false, 512} gives 512. Dropping the form argument would still compile, but it
  // would lose that rule.
  static constexpr auto fields = std::to_array<mr::Field<pk::CallbackSink>>({
      out<&pk::CallbackSink::maintain_order>("maintain_order"),
      out<&pk::CallbackSink::chunk_size, ChunkSize>("chunk_size")});
};
template <> struct W<pk::DynamicSlice> {
  // Unlike Slice and NegativeSlice, this kind reports no offset or length, so its JSON is the type
  // alone.
  static constexpr std::string_view name = "DynamicSlice";
  static constexpr std::array<mr::Field<pk::DynamicSlice>, 0> fields{};
};
template <> struct W<pk::FileSink> {
  static constexpr std::string_view name = "FileSink";
  // A missing shuffle_id is written as null and the key stays, so readers can rely on it being
  // there. A present id keeps its full unsigned range: 4294967295, the largest 32-bit value, comes
  // out as that number.
  static constexpr auto fields = std::to_array<mr::Field<pk::FileSink>>({
      out<&pk::FileSink::target>("target"),
      out<&pk::FileSink::file_format>("file_format"),
      out<&pk::FileSink::maintain_order>("maintain_order"),
      out<&pk::FileSink::shuffle_id>("shuffle_id")});
};
template <> struct W<pk::Filter> {
  static constexpr std::string_view name = "Filter";
  // Each row gives the field twice, as a member pointer and as a key. The compiler checks the
  // pointer but not the text, so a misspelled key builds and shows up only when the names are
  // compared.
  static constexpr auto fields = std::to_array<mr::Field<pk::Filter>>({
      out<&pk::Filter::predicate>("predicate")});
};
template <> struct W<pk::GatherEvery> {
  static constexpr std::string_view name = "GatherEvery";
  static constexpr auto fields = std::to_array<mr::Field<pk::GatherEvery>>({
      out<&pk::GatherEvery::n>("n"),
      out<&pk::GatherEvery::offset>("offset")});
};
template <> struct W<pk::GroupBy> {
  static constexpr std::string_view name = "GroupBy";
  // The three per-input fields are lists of lists, with one inner list per input. With two inputs,
  // keys {{"a"}, {"b", "c"}} come out as [["a"],["b","c"]], and an input without entries keeps its
  // place as [].
  static constexpr auto fields = std::to_array<mr::Field<pk::GroupBy>>({
      out<&pk::GroupBy::num_inputs>("num_inputs"),
      out<&pk::GroupBy::key_per_input>("key_per_input"),
      out<&pk::GroupBy::fused_agg_inputs_per_input>("fused_agg_inputs_per_input"),
      out<&pk::GroupBy::aggs_per_input>("aggs_per_input")});
};
template <> struct W<pk::DynamicGroupBy> {
  static constexpr std::string_view name = "DynamicGroupBy";
  // Here aggs comes before slice, while RollingGroupBy has them the other way round. The
  // field-name list follows these rows, so the two tables cannot be lined up by position.
  static constexpr auto fields = std::to_array<mr::Field<pk::DynamicGroupBy>>({
      out<&pk::DynamicGroupBy::index_column>("index_column"),
      out<&pk::DynamicGroupBy::period>("period"),
      out<&pk::DynamicGroupBy::every>("every"),
      out<&pk::DynamicGroupBy::offset>("offset"),
      out<&pk::DynamicGroupBy::start_by>("start_by"),
      out<&pk::DynamicGroupBy::label>("label"),
      out<&pk::DynamicGroupBy::include_boundaries>("include_boundaries"),
      out<&pk::DynamicGroupBy::closed_window>("closed_window"),
      out<&pk::DynamicGroupBy::aggs>("aggs"),
      out<&pk::DynamicGroupBy::slice>("slice")});
};
template <> struct W<pk::RollingGroupBy> {
  static constexpr std::string_view name = "RollingGroupBy";
  // Has no every, start_by, label or include_boundaries, which the DynamicGroupBy table does have.
  // Code that handles both kinds has to look fields up by key.
  static constexpr auto fields = std::to_array<mr::Field<pk::RollingGroupBy>>({
      out<&pk::RollingGroupBy::index_column>("index_column"),
      out<&pk::RollingGroupBy::period>("period"),
      out<&pk::RollingGroupBy::offset>("offset"),
      out<&pk::RollingGroupBy::closed_window>("closed_window"),
      out<&pk::RollingGroupBy::slice>("slice"),
      out<&pk::RollingGroupBy::aggs>("aggs")});
};
template <> struct W<pk::SortedGroupBy> {
  static constexpr std::string_view name = "SortedGroupBy";
  // The slice takes an unsigned offset here, so 18446744073709551615 with length 1 comes out as
  // [18446744073709551615,1]. Sort's slice is signed and may start below zero, so the two slice
  // types are not interchangeable.
  static constexpr auto fields = std::to_array<mr::Field<pk::SortedGroupBy>>({
      out<&pk::SortedGroupBy::key>("key"),
      out<&pk::SortedGroupBy::aggs>("aggs"),
      out<&pk::SortedGroupBy::slice>("slice")});
};
template <> struct W<pk::InMemoryMap> {
  static constexpr std::string_view name = "InMemoryMap";
  static constexpr auto fields = std::to_array<mr::Field<pk::InMemoryMap>>({
      out<&pk::InMemoryMap::format_str>("format_str")});
};
template <> struct W<pk::InMemorySink> {
  static constexpr std::string_view name = "InMemorySink";
  static constexpr std::array<mr::Field<pk::InMemorySink>, 0> fields{};
};
template <> struct W<pk::InMemorySource> {
  static constexpr std::string_view name = "InMemorySource";
  // A default record still writes both keys, which is what lets the test expect three keys in all,
  // the type included.
  static constexpr auto fields = std::to_array<mr::Field<pk::InMemorySource>>({
      out<&pk::InMemorySource::n_rows>("n_rows"),
      out<&pk::InMemorySource::schema_names>("schema_names")});
};
template <> struct W<pk::InputIndependentSelect> {
  static constexpr std::string_view name = "InputIndependentSelect";
  // Shares the selectors key with Select but has no extend_original.
  static constexpr auto fields = std::to_array<mr::Field<pk::InputIndependentSelect>>({
      out<&pk::InputIndependentSelect::selectors>("selectors")});
};
template <> struct W<pk::AsOfJoin> {
  static constexpr std::string_view name = "AsOfJoin";
  // left_on and right_on are single texts here, written as "t" and not as ["t"]. left_by and
  // right_by are optional lists, so a join without them writes null and not []. A tolerance is a
  // pair of texts: {"5", "i64"} becomes ["5","i64"], so the first part is a string in the JSON
  // even when it looks like a number.
  static constexpr auto fields = std::to_array<mr::Field<pk::AsOfJoin>>({
      out<&pk::AsOfJoin::left_on>("left_on"),
      out<&pk::AsOfJoin::right_on>("right_on"),
      out<&pk::AsOfJoin::left_by>("left_by"),
      out<&pk::AsOfJoin::right_by>("right_by"),
      out<&pk::AsOfJoin::strategy>("strategy"),
      out<&pk::AsOfJoin::tolerance>("tolerance"),
      out<&pk::AsOfJoin::suffix>("suffix"),
      out<&pk::AsOfJoin::slice>("slice"),
      out<&pk::AsOfJoin::coalesce>("coalesce"),
      out<&pk::AsOfJoin::allow_eq>("allow_eq"),
      out<&pk::AsOfJoin::check_sortedness>("check_sortedness")});
};
template <> struct W<pk::RangeJoin> {
  static constexpr std::string_view name = "RangeJoin";
  // descending comes last, after coalesce, and the kind has no maintain_order or validation row,
  // unlike EquiJoin and MergeJoin.
  static constexpr auto fields = std::to_array<mr::Field<pk::RangeJoin>>({
      out<&pk::RangeJoin::left_on>("left_on"),
      out<&pk::RangeJoin::right_on>("right_on"),
      out<&pk::RangeJoin::suffix>("suffix"),
      out<&pk::RangeJoin::slice>("slice"),
      out<&pk::RangeJoin::coalesce>("coalesce"),
      out<&pk::RangeJoin::descending>("descending")});
};
template <> struct W<pk::CrossJoin> {
  static constexpr std::string_view name = "CrossJoin";
  // Has no key columns to report, so left_on and right_on are missing from the object altogether
  // and are not written as null.
  static constexpr auto fields = std::to_array<mr::Field<pk::CrossJoin>>({
      out<&pk::CrossJoin::maintain_order>("maintain_order"),
      out<&pk::CrossJoin::suffix>("suffix")});
};
template <> struct W<pk::EquiJoin> {
  static constexpr std::string_view name = "EquiJoin";
  // fused_predicate appears in this join table and in no other. Code that reads it from a join of
  // unknown kind must check the type first.
  static constexpr auto fields = std::to_array<mr::Field<pk::EquiJoin>>({
      out<&pk::EquiJoin::how>("how"),
      out<&pk::EquiJoin::left_on>("left_on"),
      out<&pk::EquiJoin::right_on>("right_on"),
      out<&pk::EquiJoin::fused_predicate>("fused_predicate"),
      out<&pk::EquiJoin::nulls_equal>("nulls_equal"),
      out<&pk::EquiJoin::coalesce>("coalesce"),
      out<&pk::EquiJoin::maintain_order>("maintain_order"),
      out<&pk::EquiJoin::validation>("validation"),
      out<&pk::EquiJoin::suffix>("suffix")});
};
template <> struct W<pk::MergeJoin> {
  static constexpr std::string_view name = "MergeJoin";
  // Compared with EquiJoin, fused_predicate gives way to keys_row_encoded, descending and
  // nulls_last, and the remaining rows keep their order.
  static constexpr auto fields = std::to_array<mr::Field<pk::MergeJoin>>({
      out<&pk::MergeJoin::how>("how"),
      out<&pk::MergeJoin::left_on>("left_on"),
      out<&pk::MergeJoin::right_on>("right_on"),
      out<&pk::MergeJoin::keys_row_encoded>("keys_row_encoded"),
      out<&pk::MergeJoin::descending>("descending"),
      out<&pk::MergeJoin::nulls_last>("nulls_last"),
      out<&pk::MergeJoin::nulls_equal>("nulls_equal"),
      out<&pk::MergeJoin::coalesce>("coalesce"),
      out<&pk::MergeJoin::maintain_order>("maintain_order"),
      out<&pk::MergeJoin::validation>("validation"),
      out<&pk::MergeJoin::suffix>("suffix")});
};
template <> struct W<pk::InMemoryJoin> {
  static constexpr std::string_view name = "InMemoryJoin";
  // Takes the EquiJoin rows without fused_predicate and adds slice at the end, after suffix.
  static constexpr auto fields = std::to_array<mr::Field<pk::InMemoryJoin>>({
      out<&pk::InMemoryJoin::how>("how"),
      out<&pk::InMemoryJoin::left_on>("left_on"),
      out<&pk::InMemoryJoin::right_on>("right_on"),
      out<&pk::InMemoryJoin::nulls_equal>("nulls_equal"),
      out<&pk::InMemoryJoin::coalesce>("coalesce"),
      out<&pk::InMemoryJoin::maintain_order>("maintain_order"),
      out<&pk::InMemoryJoin::validation>("validation"),
      out<&pk::InMemoryJoin::suffix>("suffix"),
      out<&pk::InMemoryJoin::slice>("slice")});
};
template <> struct W<pk::InMemoryAsOfJoin> {
  static constexpr std::string_view name = "InMemoryAsOfJoin";
  // Has the same keys in the same order as AsOfJoin, but left_on and right_on are lists, so {"t"}
  // is written as ["t"] and {"u", "v"} as ["u","v"]. A reader has to look at the type before it
  // parses these two keys.
  static constexpr auto fields = std::to_array<mr::Field<pk::InMemoryAsOfJoin>>({
      out<&pk::InMemoryAsOfJoin::left_on>("left_on"),
      out<&pk::InMemoryAsOfJoin::right_on>("right_on"),
      out<&pk::InMemoryAsOfJoin::left_by>("left_by"),
      out<&pk::InMemoryAsOfJoin::right_by>("right_by"),
      out<&pk::InMemoryAsOfJoin::strategy>("strategy"),
      out<&pk::InMemoryAsOfJoin::tolerance>("tolerance"),
      out<&pk::InMemoryAsOfJoin::suffix>("suffix"),
      out<&pk::InMemoryAsOfJoin::slice>("slice"),
      out<&pk::InMemoryAsOfJoin::coalesce>("coalesce"),
      out<&pk::InMemoryAsOfJoin::allow_eq>("allow_eq"),
      out<&pk::InMemoryAsOfJoin::check_sortedness>("check_sortedness")});
};
template <> struct W<pk::InMemoryIEJoin> {
  static constexpr std::string_view name = "InMemoryIEJoin";
  // inequality_operators sits between the key columns and suffix, and no other kind has it.
  static constexpr auto fields = std::to_array<mr::Field<pk::InMemoryIEJoin>>({
      out<&pk::InMemoryIEJoin::left_on>("left_on"),
      out<&pk::InMemoryIEJoin::right_on>("right_on"),
      out<&pk::InMemoryIEJoin::inequality_operators>("inequality_operators"),
      out<&pk::InMemoryIEJoin::suffix>("suffix"),
      out<&pk::InMemoryIEJoin::slice>("slice")});
};
template <> struct W<pk::Map> {
  static constexpr std::string_view name = "Map";
  static constexpr std::array<mr::Field<pk::Map>, 0> fields{};
};
template <> struct W<pk::MultiScan> {
  static constexpr std::string_view name = "MultiScan";
  // Most of the optional parts come out as null when absent, so a plain scan still carries all 13
  // keys plus the type. predicate_file_skip_applied is a nested object when present: {true, 7}
  // gives no_residual_predicate true and original_len 7. It is independent of predicate, which may
  // be null at the same time.
  static constexpr auto fields = std::to_array<mr::Field<pk::MultiScan>>({
      out<&pk::MultiScan::scan_type>("scan_type"),
      out<&pk::MultiScan::num_sources>("num_sources"),
      out<&pk::MultiScan::first_source>("first_source"),
      out<&pk::MultiScan::projected_file_columns>("projected_file_columns"),
      out<&pk::MultiScan::row_index_name>("row_index_name"),
      out<&pk::MultiScan::row_index_offset>("row_index_offset"),
      out<&pk::MultiScan::predicate>("predicate"),
      out<&pk::MultiScan::predicate_file_skip_applied>("predicate_file_skip_applied"),
      out<&pk::MultiScan::has_table_statistics>("has_table_statistics"),
      out<&pk::MultiScan::include_file_paths>("include_file_paths"),
      out<&pk::MultiScan::deletion_files_type>("deletion_files_type"),
      out<&pk::MultiScan::hive_columns>("hive_columns"),
      out<&pk::MultiScan::shuffle_id>("shuffle_id")});
};
template <> struct W<pk::Multiplexer> {
  static constexpr std::string_view name = "Multiplexer";
  static constexpr std::array<mr::Field<pk::Multiplexer>, 0> fields{};
};
template <> struct W<pk::NegativeSlice> {
  static constexpr std::string_view name = "NegativeSlice";
  // Slice uses the same two keys, so only the type tells the kinds apart. The offset is signed
  // here: {-5, 10} gives offset -5 and length 10.
  static constexpr auto fields = std::to_array<mr::Field<pk::NegativeSlice>>({
      out<&pk::NegativeSlice::offset>("offset"),
      out<&pk::NegativeSlice::length>("length")});
};
template <> struct W<pk::OrderedUnion> {
  static constexpr std::string_view name = "OrderedUnion";
  // OrderedUnion and UnorderedUnion write the same single key, and the difference between them is
  // carried by the type alone.
  static constexpr auto fields = std::to_array<mr::Field<pk::OrderedUnion>>({
      out<&pk::OrderedUnion::num_inputs>("num_inputs")});
};
template <> struct W<pk::UnorderedUnion> {
  static constexpr std::string_view name = "UnorderedUnion";
  static constexpr auto fields = std::to_array<mr::Field<pk::UnorderedUnion>>({
      out<&pk::UnorderedUnion::num_inputs>("num_inputs")});
};
template <> struct W<pk::PartitionSink> {
  static constexpr std::string_view name = "PartitionSink";
  // Shares file_format, maintain_order and shuffle_id with FileSink, but has base_path where
  // FileSink has target.
  static constexpr auto fields = std::to_array<mr::Field<pk::PartitionSink>>({
      out<&pk::PartitionSink::base_path>("base_path"),
      out<&pk::PartitionSink::file_path_provider>("file_path_provider"),
      out<&pk::PartitionSink::file_format>("file_format"),
      out<&pk::PartitionSink::partition_strategy>("partition_strategy"),
      out<&pk::PartitionSink::partition_key_exprs>("partition_key_exprs"),
      out<&pk::PartitionSink::include_keys>("include_keys"),
      out<&pk::PartitionSink::maintain_order>("maintain_order"),
      out<&pk::PartitionSink::max_rows_per_file>("max_rows_per_file"),
      out<&pk::PartitionSink::approximate_bytes_per_file>("approximate_bytes_per_file"),
      out<&pk::PartitionSink::shuffle_id>("shuffle_id")});
};
template <> struct W<pk::PeakMin> {
  static constexpr std::string_view name = "PeakMin";
  // PeakMin and PeakMax have no fields, so a PeakMin record serializes to {"type":"PeakMin"} and
  // nothing more.
  static constexpr std::array<mr::Field<pk::PeakMin>, 0> fields{};
};
template <> struct W<pk::PeakMax> {
  static constexpr std::string_view name = "PeakMax";
  static constexpr std::array<mr::Field<pk::PeakMax>, 0> fields{};
};
template <> struct W<pk::Reduce> {
  static constexpr std::string_view name = "Reduce";
  static constexpr auto fields = std::to_array<mr::Field<pk::Reduce>>({
      out<&pk::Reduce::exprs>("exprs")});
};
template <> struct W<pk::Repeat> {
  static constexpr std::string_view name = "Repeat";
  static constexpr std::array<mr::Field<pk::Repeat>, 0> fields{};
};
template <> struct W<pk::Rle> {
  static constexpr std::string_view name = "Rle";
  static constexpr std::array<mr::Field<pk::Rle>, 0> fields{};
};
template <> struct W<pk::RleId> {
  static constexpr std::string_view name = "RleId";
  static constexpr std::array<mr::Field<pk::RleId>, 0> fields{};
};
template <> struct W<pk::Select> {
  static constexpr std::string_view name = "Select";
  // The rows are bound to this record through mr::Field<pk::Select>, so although
  // InputIndependentSelect also has selectors, its row cannot be reused here.
  static constexpr auto fields = std::to_array<mr::Field<pk::Select>>({
      out<&pk::Select::selectors>("selectors"),
      out<&pk::Select::extend_original>("extend_original")});
};
template <> struct W<pk::Shift> {
  static constexpr std::string_view name = "Shift";
  static constexpr auto fields = std::to_array<mr::Field<pk::Shift>>({
      out<&pk::Shift::has_fill>("has_fill")});
};
template <> struct W<pk::ForwardFill> {
  static constexpr std::string_view name = "ForwardFill";
  // ForwardFill and BackwardFill both write just limit, so the direction has to be read from the
  // type.
  static constexpr auto fields = std::to_array<mr::Field<pk::ForwardFill>>({
      out<&pk::ForwardFill::limit>("limit")});
};
template <> struct W<pk::BackwardFill> {
  static constexpr std::string_view name = "BackwardFill";
  static constexpr auto fields = std::to_array<mr::Field<pk::BackwardFill>>({
      out<&pk::BackwardFill::limit>("limit")});
};
template <> struct W<pk::SimpleProjection> {
  static constexpr std::string_view name = "SimpleProjection";
  static constexpr auto fields = std::to_array<mr::Field<pk::SimpleProjection>>({
      out<&pk::SimpleProjection::columns>("columns")});
};
template <> struct W<pk::SinkMultiple> {
  static constexpr std::string_view name = "SinkMultiple";
  static constexpr auto fields = std::to_array<mr::Field<pk::SinkMultiple>>({
      out<&pk::SinkMultiple::num_sinks>("num_sinks")});
};
template <> struct W<pk::Sort> {
  static constexpr std::string_view name = "Sort";
  // Each sort column becomes an object, so {"a", true, false} gives expr "a", descending true and
  // nulls_last false. With no columns the list is [], while an absent slice or limit is null. The
  // slice offset may be negative, as in [-3,10].
  static constexpr auto fields = std::to_array<mr::Field<pk::Sort>>({
      out<&pk::Sort::sort_columns>("sort_columns"),
      out<&pk::Sort::slice>("slice"),
      out<&pk::Sort::multithreaded>("multithreaded"),
      out<&pk::Sort::maintain_order>("maintain_order"),
      out<&pk::Sort::limit>("limit")});
};
template <> struct W<pk::SortedUnique> {
  static constexpr std::string_view name = "SortedUnique";
  // SortedUnique and IsFirstDistinct have the same one-row table under different kind names.
  static constexpr auto fields = std::to_array<mr::Field<pk::SortedUnique>>({
      out<&pk::SortedUnique::keys>("keys")});
};
template <> struct W<pk::IsFirstDistinct> {
  static constexpr std::string_view name = "IsFirstDistinct";
  static constexpr auto fields = std::to_array<mr::Field<pk::IsFirstDistinct>>({
      out<&pk::IsFirstDistinct::keys>("keys")});
};
template <> struct W<pk::Slice> {
  static constexpr std::string_view name = "Slice";
  static constexpr auto fields = std::to_array<mr::Field<pk::Slice>>({
      out<&pk::Slice::offset>("offset"),
      out<&pk::Slice::length>("length")});
};
template <> struct W<pk::TopK> {
  static constexpr std::string_view name = "TopK";
  // reverse and nulls_last are lists of bools here, not single flags as nulls_last is in IsSorted.
  // They are written at the length they have: two by_exprs with nulls_last {false} give [false],
  // with no padding to match.
  static constexpr auto fields = std::to_array<mr::Field<pk::TopK>>({
      out<&pk::TopK::by_exprs>("by_exprs"),
      out<&pk::TopK::reverse>("reverse"),
      out<&pk::TopK::nulls_last>("nulls_last"),
      out<&pk::TopK::dyn_pred>("dyn_pred")});
};
template <> struct W<pk::WithRowIndex> {
  static constexpr std::string_view name = "WithRowIndex";
  // The name key holds the record's own member and is separate from the kind name, which is
  // written under type. ColumnarFunction has such a key as well.
  static constexpr auto fields = std::to_array<mr::Field<pk::WithRowIndex>>({
      out<&pk::WithRowIndex::name>("name"),
      out<&pk::WithRowIndex::offset>("offset")});
};
template <> struct W<pk::Zip> {
  static constexpr std::string_view name = "Zip";
  // num_inputs is also reported by GroupBy, the two unions and ColumnarFunction, under the same
  // key.
  static constexpr auto fields = std::to_array<mr::Field<pk::Zip>>({
      out<&pk::Zip::num_inputs>("num_inputs"),
      out<&pk::Zip::zip_behavior>("zip_behavior")});
};
template <> struct W<pk::CumAgg> {
  static constexpr std::string_view name = "CumAgg";
  // This kind is a member of the record and goes out under its own key, while the node's kind is
  // the variant index and appears as type.
  static constexpr auto fields = std::to_array<mr::Field<pk::CumAgg>>({
      out<&pk::CumAgg::kind>("kind")});
};
template <> struct W<pk::Ewm> {
  static constexpr std::string_view name = "Ewm";
  // JSON has no NaN or infinity, and the Alpha form writes those values as null. An alpha of 0.5
  // stays 0.5, while NaN and negative infinity both become null, so a reader cannot tell which one
  // it was.
  static constexpr auto fields = std::to_array<mr::Field<pk::Ewm>>({
      out<&pk::Ewm::variant>("variant"),
      out<&pk::Ewm::alpha, Alpha>("alpha"),
      out<&pk::Ewm::adjust>("adjust"),
      out<&pk::Ewm::bias>("bias"),
      out<&pk::Ewm::min_periods>("min_periods"),
      out<&pk::Ewm::ignore_nulls>("ignore_nulls")});
};
template <> struct W<pk::SemiAntiJoin> {
  static constexpr std::string_view name = "SemiAntiJoin";
  // Has no suffix, coalesce or maintain_order row, unlike the EquiJoin and MergeJoin tables.
  static constexpr auto fields = std::to_array<mr::Field<pk::SemiAntiJoin>>({
      out<&pk::SemiAntiJoin::left_on>("left_on"),
      out<&pk::SemiAntiJoin::right_on>("right_on"),
      out<&pk::SemiAntiJoin::nulls_equal>("nulls_equal"),
      out<&pk::SemiAntiJoin::output_as_bool>("output_as_bool")});
};
template <> struct W<pk::MergeSorted> {
  static constexpr std::string_view name = "MergeSorted";
  static constexpr auto fields = std::to_array<mr::Field<pk::MergeSorted>>({
      out<&pk::MergeSorted::maintain_order>("maintain_order")});
};
template <> struct W<pk::PythonScan> {
  static constexpr std::string_view name = "PythonScan";
  // predicate is text and is written unchanged, so "a > 1" stays "a > 1". projection is an
  // optional list, while schema_names is a plain list. explain_name and explain_detail are
  // optional separately: the first can be null while the second holds "x".
  static constexpr auto fields = std::to_array<mr::Field<pk::PythonScan>>({
      out<&pk::PythonScan::scan_source_type>("scan_source_type"),
      out<&pk::PythonScan::n_rows>("n_rows"),
      out<&pk::PythonScan::projection>("projection"),
      out<&pk::PythonScan::predicate>("predicate"),
      out<&pk::PythonScan::schema_names>("schema_names"),
      out<&pk::PythonScan::is_pure>("is_pure"),
      out<&pk::PythonScan::validate_schema>("validate_schema"),
      out<&pk::PythonScan::explain_name>("explain_name"),
      out<&pk::PythonScan::explain_detail>("explain_detail")});
};
template <> struct W<pk::StrptimeInfer> {
  static constexpr std::string_view name = "StrptimeInfer";
  static constexpr auto fields = std::to_array<mr::Field<pk::StrptimeInfer>>({
      out<&pk::StrptimeInfer::format>("format"),
      out<&pk::StrptimeInfer::strict>("strict"),
      out<&pk::StrptimeInfer::exact>("exact")});
};
template <> struct W<pk::Interpolate> {
  static constexpr std::string_view name = "Interpolate";
  static constexpr auto fields = std::to_array<mr::Field<pk::Interpolate>>({
      out<&pk::Interpolate::method>("method")});
};
template <> struct W<pk::Gather> {
  static constexpr std::string_view name = "Gather";
  static constexpr auto fields = std::to_array<mr::Field<pk::Gather>>({
      out<&pk::Gather::null_on_oob>("null_on_oob")});
};
template <> struct W<pk::ColumnarFunction> {
  static constexpr std::string_view name = "ColumnarFunction";
  // The order is num_inputs and then name, and the field-name list repeats it even though the JSON
  // text sorts name first.
  static constexpr auto fields = std::to_array<mr::Field<pk::ColumnarFunction>>({
      out<&pk::ColumnarFunction::num_inputs>("num_inputs"),
      out<&pk::ColumnarFunction::name>("name")});
};
template <> struct W<pk::IsSorted> {
  static constexpr std::string_view name = "IsSorted";
  // nulls_last can be absent and is then null, which is different from false, so a reader needs
  // three cases for it.
  static constexpr auto fields = std::to_array<mr::Field<pk::IsSorted>>({
      out<&pk::IsSorted::descending>("descending"),
      out<&pk::IsSorted::nulls_last>("nulls_last"),
      out<&pk::IsSorted::output_name>("output_name")});
};

}  // namespace oc_observatory_models::phys_tables
