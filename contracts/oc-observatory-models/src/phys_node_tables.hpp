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
namespace k = phys_kind;

// Write-only fields: these records are never read back, so a field carries
// its name and its JSON form only.
template <auto M, class Form = J<mr::type_of<M>>>
constexpr mr::Field<mr::owner_of<M>> out(std::string_view name) {
  return {name, mr::Presence::Required, nullptr, nullptr, &mr::detail::emit_thunk<M, Form>};
}

template <class K>
struct W;

// ---- the field tables, one per kind, in the order the upload writes them ----

template <> struct W<k::Default> {
  static constexpr std::string_view name = "Default";
  static constexpr std::array<mr::Field<k::Default>, 0> fields{};
};
template <> struct W<k::CallbackSink> {
  static constexpr std::string_view name = "CallbackSink";
  static constexpr auto fields = std::to_array<mr::Field<k::CallbackSink>>({
      out<&k::CallbackSink::maintain_order>("maintain_order"),
      out<&k::CallbackSink::chunk_size, ChunkSize>("chunk_size")});
};
template <> struct W<k::DynamicSlice> {
  static constexpr std::string_view name = "DynamicSlice";
  static constexpr std::array<mr::Field<k::DynamicSlice>, 0> fields{};
};
template <> struct W<k::FileSink> {
  static constexpr std::string_view name = "FileSink";
  static constexpr auto fields = std::to_array<mr::Field<k::FileSink>>({
      out<&k::FileSink::target>("target"),
      out<&k::FileSink::file_format>("file_format"),
      out<&k::FileSink::maintain_order>("maintain_order"),
      out<&k::FileSink::shuffle_id>("shuffle_id")});
};
template <> struct W<k::Filter> {
  static constexpr std::string_view name = "Filter";
  static constexpr auto fields = std::to_array<mr::Field<k::Filter>>({
      out<&k::Filter::predicate>("predicate")});
};
template <> struct W<k::GatherEvery> {
  static constexpr std::string_view name = "GatherEvery";
  static constexpr auto fields = std::to_array<mr::Field<k::GatherEvery>>({
      out<&k::GatherEvery::n>("n"),
      out<&k::GatherEvery::offset>("offset")});
};
template <> struct W<k::GroupBy> {
  static constexpr std::string_view name = "GroupBy";
  static constexpr auto fields = std::to_array<mr::Field<k::GroupBy>>({
      out<&k::GroupBy::num_inputs>("num_inputs"),
      out<&k::GroupBy::key_per_input>("key_per_input"),
      out<&k::GroupBy::fused_agg_inputs_per_input>("fused_agg_inputs_per_input"),
      out<&k::GroupBy::aggs_per_input>("aggs_per_input")});
};
template <> struct W<k::DynamicGroupBy> {
  static constexpr std::string_view name = "DynamicGroupBy";
  static constexpr auto fields = std::to_array<mr::Field<k::DynamicGroupBy>>({
      out<&k::DynamicGroupBy::index_column>("index_column"),
      out<&k::DynamicGroupBy::period>("period"),
      out<&k::DynamicGroupBy::every>("every"),
      out<&k::DynamicGroupBy::offset>("offset"),
      out<&k::DynamicGroupBy::start_by>("start_by"),
      out<&k::DynamicGroupBy::label>("label"),
      out<&k::DynamicGroupBy::include_boundaries>("include_boundaries"),
      out<&k::DynamicGroupBy::closed_window>("closed_window"),
      out<&k::DynamicGroupBy::aggs>("aggs"),
      out<&k::DynamicGroupBy::slice>("slice")});
};
template <> struct W<k::RollingGroupBy> {
  static constexpr std::string_view name = "RollingGroupBy";
  static constexpr auto fields = std::to_array<mr::Field<k::RollingGroupBy>>({
      out<&k::RollingGroupBy::index_column>("index_column"),
      out<&k::RollingGroupBy::period>("period"),
      out<&k::RollingGroupBy::offset>("offset"),
      out<&k::RollingGroupBy::closed_window>("closed_window"),
      out<&k::RollingGroupBy::slice>("slice"),
      out<&k::RollingGroupBy::aggs>("aggs")});
};
template <> struct W<k::SortedGroupBy> {
  static constexpr std::string_view name = "SortedGroupBy";
  static constexpr auto fields = std::to_array<mr::Field<k::SortedGroupBy>>({
      out<&k::SortedGroupBy::key>("key"),
      out<&k::SortedGroupBy::aggs>("aggs"),
      out<&k::SortedGroupBy::slice>("slice")});
};
template <> struct W<k::InMemoryMap> {
  static constexpr std::string_view name = "InMemoryMap";
  static constexpr auto fields = std::to_array<mr::Field<k::InMemoryMap>>({
      out<&k::InMemoryMap::format_str>("format_str")});
};
template <> struct W<k::InMemorySink> {
  static constexpr std::string_view name = "InMemorySink";
  static constexpr std::array<mr::Field<k::InMemorySink>, 0> fields{};
};
template <> struct W<k::InMemorySource> {
  static constexpr std::string_view name = "InMemorySource";
  static constexpr auto fields = std::to_array<mr::Field<k::InMemorySource>>({
      out<&k::InMemorySource::n_rows>("n_rows"),
      out<&k::InMemorySource::schema_names>("schema_names")});
};
template <> struct W<k::InputIndependentSelect> {
  static constexpr std::string_view name = "InputIndependentSelect";
  static constexpr auto fields = std::to_array<mr::Field<k::InputIndependentSelect>>({
      out<&k::InputIndependentSelect::selectors>("selectors")});
};
template <> struct W<k::AsOfJoin> {
  static constexpr std::string_view name = "AsOfJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::AsOfJoin>>({
      out<&k::AsOfJoin::left_on>("left_on"),
      out<&k::AsOfJoin::right_on>("right_on"),
      out<&k::AsOfJoin::left_by>("left_by"),
      out<&k::AsOfJoin::right_by>("right_by"),
      out<&k::AsOfJoin::strategy>("strategy"),
      out<&k::AsOfJoin::tolerance>("tolerance"),
      out<&k::AsOfJoin::suffix>("suffix"),
      out<&k::AsOfJoin::slice>("slice"),
      out<&k::AsOfJoin::coalesce>("coalesce"),
      out<&k::AsOfJoin::allow_eq>("allow_eq"),
      out<&k::AsOfJoin::check_sortedness>("check_sortedness")});
};
template <> struct W<k::RangeJoin> {
  static constexpr std::string_view name = "RangeJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::RangeJoin>>({
      out<&k::RangeJoin::left_on>("left_on"),
      out<&k::RangeJoin::right_on>("right_on"),
      out<&k::RangeJoin::suffix>("suffix"),
      out<&k::RangeJoin::slice>("slice"),
      out<&k::RangeJoin::coalesce>("coalesce"),
      out<&k::RangeJoin::descending>("descending")});
};
template <> struct W<k::CrossJoin> {
  static constexpr std::string_view name = "CrossJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::CrossJoin>>({
      out<&k::CrossJoin::maintain_order>("maintain_order"),
      out<&k::CrossJoin::suffix>("suffix")});
};
template <> struct W<k::EquiJoin> {
  static constexpr std::string_view name = "EquiJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::EquiJoin>>({
      out<&k::EquiJoin::how>("how"),
      out<&k::EquiJoin::left_on>("left_on"),
      out<&k::EquiJoin::right_on>("right_on"),
      out<&k::EquiJoin::fused_predicate>("fused_predicate"),
      out<&k::EquiJoin::nulls_equal>("nulls_equal"),
      out<&k::EquiJoin::coalesce>("coalesce"),
      out<&k::EquiJoin::maintain_order>("maintain_order"),
      out<&k::EquiJoin::validation>("validation"),
      out<&k::EquiJoin::suffix>("suffix")});
};
template <> struct W<k::MergeJoin> {
  static constexpr std::string_view name = "MergeJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::MergeJoin>>({
      out<&k::MergeJoin::how>("how"),
      out<&k::MergeJoin::left_on>("left_on"),
      out<&k::MergeJoin::right_on>("right_on"),
      out<&k::MergeJoin::keys_row_encoded>("keys_row_encoded"),
      out<&k::MergeJoin::descending>("descending"),
      out<&k::MergeJoin::nulls_last>("nulls_last"),
      out<&k::MergeJoin::nulls_equal>("nulls_equal"),
      out<&k::MergeJoin::coalesce>("coalesce"),
      out<&k::MergeJoin::maintain_order>("maintain_order"),
      out<&k::MergeJoin::validation>("validation"),
      out<&k::MergeJoin::suffix>("suffix")});
};
template <> struct W<k::InMemoryJoin> {
  static constexpr std::string_view name = "InMemoryJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::InMemoryJoin>>({
      out<&k::InMemoryJoin::how>("how"),
      out<&k::InMemoryJoin::left_on>("left_on"),
      out<&k::InMemoryJoin::right_on>("right_on"),
      out<&k::InMemoryJoin::nulls_equal>("nulls_equal"),
      out<&k::InMemoryJoin::coalesce>("coalesce"),
      out<&k::InMemoryJoin::maintain_order>("maintain_order"),
      out<&k::InMemoryJoin::validation>("validation"),
      out<&k::InMemoryJoin::suffix>("suffix"),
      out<&k::InMemoryJoin::slice>("slice")});
};
template <> struct W<k::InMemoryAsOfJoin> {
  static constexpr std::string_view name = "InMemoryAsOfJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::InMemoryAsOfJoin>>({
      out<&k::InMemoryAsOfJoin::left_on>("left_on"),
      out<&k::InMemoryAsOfJoin::right_on>("right_on"),
      out<&k::InMemoryAsOfJoin::left_by>("left_by"),
      out<&k::InMemoryAsOfJoin::right_by>("right_by"),
      out<&k::InMemoryAsOfJoin::strategy>("strategy"),
      out<&k::InMemoryAsOfJoin::tolerance>("tolerance"),
      out<&k::InMemoryAsOfJoin::suffix>("suffix"),
      out<&k::InMemoryAsOfJoin::slice>("slice"),
      out<&k::InMemoryAsOfJoin::coalesce>("coalesce"),
      out<&k::InMemoryAsOfJoin::allow_eq>("allow_eq"),
      out<&k::InMemoryAsOfJoin::check_sortedness>("check_sortedness")});
};
template <> struct W<k::InMemoryIEJoin> {
  static constexpr std::string_view name = "InMemoryIEJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::InMemoryIEJoin>>({
      out<&k::InMemoryIEJoin::left_on>("left_on"),
      out<&k::InMemoryIEJoin::right_on>("right_on"),
      out<&k::InMemoryIEJoin::inequality_operators>("inequality_operators"),
      out<&k::InMemoryIEJoin::suffix>("suffix"),
      out<&k::InMemoryIEJoin::slice>("slice")});
};
template <> struct W<k::Map> {
  static constexpr std::string_view name = "Map";
  static constexpr std::array<mr::Field<k::Map>, 0> fields{};
};
template <> struct W<k::MultiScan> {
  static constexpr std::string_view name = "MultiScan";
  static constexpr auto fields = std::to_array<mr::Field<k::MultiScan>>({
      out<&k::MultiScan::scan_type>("scan_type"),
      out<&k::MultiScan::num_sources>("num_sources"),
      out<&k::MultiScan::first_source>("first_source"),
      out<&k::MultiScan::projected_file_columns>("projected_file_columns"),
      out<&k::MultiScan::row_index_name>("row_index_name"),
      out<&k::MultiScan::row_index_offset>("row_index_offset"),
      out<&k::MultiScan::predicate>("predicate"),
      out<&k::MultiScan::predicate_file_skip_applied>("predicate_file_skip_applied"),
      out<&k::MultiScan::has_table_statistics>("has_table_statistics"),
      out<&k::MultiScan::include_file_paths>("include_file_paths"),
      out<&k::MultiScan::deletion_files_type>("deletion_files_type"),
      out<&k::MultiScan::hive_columns>("hive_columns"),
      out<&k::MultiScan::shuffle_id>("shuffle_id")});
};
template <> struct W<k::Multiplexer> {
  static constexpr std::string_view name = "Multiplexer";
  static constexpr std::array<mr::Field<k::Multiplexer>, 0> fields{};
};
template <> struct W<k::NegativeSlice> {
  static constexpr std::string_view name = "NegativeSlice";
  static constexpr auto fields = std::to_array<mr::Field<k::NegativeSlice>>({
      out<&k::NegativeSlice::offset>("offset"),
      out<&k::NegativeSlice::length>("length")});
};
template <> struct W<k::OrderedUnion> {
  static constexpr std::string_view name = "OrderedUnion";
  static constexpr auto fields = std::to_array<mr::Field<k::OrderedUnion>>({
      out<&k::OrderedUnion::num_inputs>("num_inputs")});
};
template <> struct W<k::UnorderedUnion> {
  static constexpr std::string_view name = "UnorderedUnion";
  static constexpr auto fields = std::to_array<mr::Field<k::UnorderedUnion>>({
      out<&k::UnorderedUnion::num_inputs>("num_inputs")});
};
template <> struct W<k::PartitionSink> {
  static constexpr std::string_view name = "PartitionSink";
  static constexpr auto fields = std::to_array<mr::Field<k::PartitionSink>>({
      out<&k::PartitionSink::base_path>("base_path"),
      out<&k::PartitionSink::file_path_provider>("file_path_provider"),
      out<&k::PartitionSink::file_format>("file_format"),
      out<&k::PartitionSink::partition_strategy>("partition_strategy"),
      out<&k::PartitionSink::partition_key_exprs>("partition_key_exprs"),
      out<&k::PartitionSink::include_keys>("include_keys"),
      out<&k::PartitionSink::maintain_order>("maintain_order"),
      out<&k::PartitionSink::max_rows_per_file>("max_rows_per_file"),
      out<&k::PartitionSink::approximate_bytes_per_file>("approximate_bytes_per_file"),
      out<&k::PartitionSink::shuffle_id>("shuffle_id")});
};
template <> struct W<k::PeakMin> {
  static constexpr std::string_view name = "PeakMin";
  static constexpr std::array<mr::Field<k::PeakMin>, 0> fields{};
};
template <> struct W<k::PeakMax> {
  static constexpr std::string_view name = "PeakMax";
  static constexpr std::array<mr::Field<k::PeakMax>, 0> fields{};
};
template <> struct W<k::Reduce> {
  static constexpr std::string_view name = "Reduce";
  static constexpr auto fields = std::to_array<mr::Field<k::Reduce>>({
      out<&k::Reduce::exprs>("exprs")});
};
template <> struct W<k::Repeat> {
  static constexpr std::string_view name = "Repeat";
  static constexpr std::array<mr::Field<k::Repeat>, 0> fields{};
};
template <> struct W<k::Rle> {
  static constexpr std::string_view name = "Rle";
  static constexpr std::array<mr::Field<k::Rle>, 0> fields{};
};
template <> struct W<k::RleId> {
  static constexpr std::string_view name = "RleId";
  static constexpr std::array<mr::Field<k::RleId>, 0> fields{};
};
template <> struct W<k::Select> {
  static constexpr std::string_view name = "Select";
  static constexpr auto fields = std::to_array<mr::Field<k::Select>>({
      out<&k::Select::selectors>("selectors"),
      out<&k::Select::extend_original>("extend_original")});
};
template <> struct W<k::Shift> {
  static constexpr std::string_view name = "Shift";
  static constexpr auto fields = std::to_array<mr::Field<k::Shift>>({
      out<&k::Shift::has_fill>("has_fill")});
};
template <> struct W<k::ForwardFill> {
  static constexpr std::string_view name = "ForwardFill";
  static constexpr auto fields = std::to_array<mr::Field<k::ForwardFill>>({
      out<&k::ForwardFill::limit>("limit")});
};
template <> struct W<k::BackwardFill> {
  static constexpr std::string_view name = "BackwardFill";
  static constexpr auto fields = std::to_array<mr::Field<k::BackwardFill>>({
      out<&k::BackwardFill::limit>("limit")});
};
template <> struct W<k::SimpleProjection> {
  static constexpr std::string_view name = "SimpleProjection";
  static constexpr auto fields = std::to_array<mr::Field<k::SimpleProjection>>({
      out<&k::SimpleProjection::columns>("columns")});
};
template <> struct W<k::SinkMultiple> {
  static constexpr std::string_view name = "SinkMultiple";
  static constexpr auto fields = std::to_array<mr::Field<k::SinkMultiple>>({
      out<&k::SinkMultiple::num_sinks>("num_sinks")});
};
template <> struct W<k::Sort> {
  static constexpr std::string_view name = "Sort";
  static constexpr auto fields = std::to_array<mr::Field<k::Sort>>({
      out<&k::Sort::sort_columns>("sort_columns"),
      out<&k::Sort::slice>("slice"),
      out<&k::Sort::multithreaded>("multithreaded"),
      out<&k::Sort::maintain_order>("maintain_order"),
      out<&k::Sort::limit>("limit")});
};
template <> struct W<k::SortedUnique> {
  static constexpr std::string_view name = "SortedUnique";
  static constexpr auto fields = std::to_array<mr::Field<k::SortedUnique>>({
      out<&k::SortedUnique::keys>("keys")});
};
template <> struct W<k::IsFirstDistinct> {
  static constexpr std::string_view name = "IsFirstDistinct";
  static constexpr auto fields = std::to_array<mr::Field<k::IsFirstDistinct>>({
      out<&k::IsFirstDistinct::keys>("keys")});
};
template <> struct W<k::Slice> {
  static constexpr std::string_view name = "Slice";
  static constexpr auto fields = std::to_array<mr::Field<k::Slice>>({
      out<&k::Slice::offset>("offset"),
      out<&k::Slice::length>("length")});
};
template <> struct W<k::TopK> {
  static constexpr std::string_view name = "TopK";
  static constexpr auto fields = std::to_array<mr::Field<k::TopK>>({
      out<&k::TopK::by_exprs>("by_exprs"),
      out<&k::TopK::reverse>("reverse"),
      out<&k::TopK::nulls_last>("nulls_last"),
      out<&k::TopK::dyn_pred>("dyn_pred")});
};
template <> struct W<k::WithRowIndex> {
  static constexpr std::string_view name = "WithRowIndex";
  static constexpr auto fields = std::to_array<mr::Field<k::WithRowIndex>>({
      out<&k::WithRowIndex::name>("name"),
      out<&k::WithRowIndex::offset>("offset")});
};
template <> struct W<k::Zip> {
  static constexpr std::string_view name = "Zip";
  static constexpr auto fields = std::to_array<mr::Field<k::Zip>>({
      out<&k::Zip::num_inputs>("num_inputs"),
      out<&k::Zip::zip_behavior>("zip_behavior")});
};
template <> struct W<k::CumAgg> {
  static constexpr std::string_view name = "CumAgg";
  static constexpr auto fields = std::to_array<mr::Field<k::CumAgg>>({
      out<&k::CumAgg::kind>("kind")});
};
template <> struct W<k::Ewm> {
  static constexpr std::string_view name = "Ewm";
  static constexpr auto fields = std::to_array<mr::Field<k::Ewm>>({
      out<&k::Ewm::variant>("variant"),
      out<&k::Ewm::alpha, Alpha>("alpha"),
      out<&k::Ewm::adjust>("adjust"),
      out<&k::Ewm::bias>("bias"),
      out<&k::Ewm::min_periods>("min_periods"),
      out<&k::Ewm::ignore_nulls>("ignore_nulls")});
};
template <> struct W<k::SemiAntiJoin> {
  static constexpr std::string_view name = "SemiAntiJoin";
  static constexpr auto fields = std::to_array<mr::Field<k::SemiAntiJoin>>({
      out<&k::SemiAntiJoin::left_on>("left_on"),
      out<&k::SemiAntiJoin::right_on>("right_on"),
      out<&k::SemiAntiJoin::nulls_equal>("nulls_equal"),
      out<&k::SemiAntiJoin::output_as_bool>("output_as_bool")});
};
template <> struct W<k::MergeSorted> {
  static constexpr std::string_view name = "MergeSorted";
  static constexpr auto fields = std::to_array<mr::Field<k::MergeSorted>>({
      out<&k::MergeSorted::maintain_order>("maintain_order")});
};
template <> struct W<k::PythonScan> {
  static constexpr std::string_view name = "PythonScan";
  static constexpr auto fields = std::to_array<mr::Field<k::PythonScan>>({
      out<&k::PythonScan::scan_source_type>("scan_source_type"),
      out<&k::PythonScan::n_rows>("n_rows"),
      out<&k::PythonScan::projection>("projection"),
      out<&k::PythonScan::predicate>("predicate"),
      out<&k::PythonScan::schema_names>("schema_names"),
      out<&k::PythonScan::is_pure>("is_pure"),
      out<&k::PythonScan::validate_schema>("validate_schema"),
      out<&k::PythonScan::explain_name>("explain_name"),
      out<&k::PythonScan::explain_detail>("explain_detail")});
};
template <> struct W<k::StrptimeInfer> {
  static constexpr std::string_view name = "StrptimeInfer";
  static constexpr auto fields = std::to_array<mr::Field<k::StrptimeInfer>>({
      out<&k::StrptimeInfer::format>("format"),
      out<&k::StrptimeInfer::strict>("strict"),
      out<&k::StrptimeInfer::exact>("exact")});
};
template <> struct W<k::Interpolate> {
  static constexpr std::string_view name = "Interpolate";
  static constexpr auto fields = std::to_array<mr::Field<k::Interpolate>>({
      out<&k::Interpolate::method>("method")});
};
template <> struct W<k::Gather> {
  static constexpr std::string_view name = "Gather";
  static constexpr auto fields = std::to_array<mr::Field<k::Gather>>({
      out<&k::Gather::null_on_oob>("null_on_oob")});
};
template <> struct W<k::ColumnarFunction> {
  static constexpr std::string_view name = "ColumnarFunction";
  static constexpr auto fields = std::to_array<mr::Field<k::ColumnarFunction>>({
      out<&k::ColumnarFunction::num_inputs>("num_inputs"),
      out<&k::ColumnarFunction::name>("name")});
};
template <> struct W<k::IsSorted> {
  static constexpr std::string_view name = "IsSorted";
  static constexpr auto fields = std::to_array<mr::Field<k::IsSorted>>({
      out<&k::IsSorted::descending>("descending"),
      out<&k::IsSorted::nulls_last>("nulls_last"),
      out<&k::IsSorted::output_name>("output_name")});
};

}  // namespace oc_observatory_models::phys_tables
