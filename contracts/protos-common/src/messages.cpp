/*
 * Ties the query messages to their Protobuf fields and maps raw status numbers to a closed enum.
 * Each table row names a field number, a kind and the member that holds the value, and nested
 * messages are reached through their own tables. Enum fields keep the number they were sent with,
 * so an unknown value survives decoding and is judged only when a caller asks for it.
 * SingleSettings has no fields and spells out its functions by hand.
 */
#include "protos_common/messages.hpp"

#include "protos_common/codec.hpp"

namespace protos_common {
using namespace codec;

// Maps a status number from the wire to a listed enumerator: 6 gives Active, while 7 and -1 give
// Unspecified. The switch has no default label, so a compiler that checks enum switches can point
// out an enumerator missing from the list; until it is added, that status reads as Unspecified.
QueryStatus decode_query_status(std::int32_t wire) {
  const auto s = static_cast<QueryStatus>(wire);
  switch (s) {
    case QueryStatus::Unspecified:
    case QueryStatus::Scheduled:
    case QueryStatus::InProgress:
    case QueryStatus::Succeeded:
    case QueryStatus::Failed:
    case QueryStatus::Canceled:
    case QueryStatus::Active: return s;
  }
  return QueryStatus::Unspecified;
}

// Identifiers travel as plain strings, and these tables do not check their form; parse_query_id
// does that for query ids. The request adds one level of nesting: a 36-character id makes a
// QueryId of 38 bytes and a QueryIdRequest of 40.
OZ_PROTO_DEFINE(QueryId, "QueryId", plain<1, Kind::String, &QueryId::query_id>("query_id"))
OZ_PROTO_DEFINE(QueryIdRequest, "QueryIdRequest", message<1, &QueryIdRequest::query_id>("query_id"))
OZ_PROTO_DEFINE(ComputeId, "ComputeId", plain<1, Kind::String, &ComputeId::compute_id>("compute_id"))
OZ_PROTO_DEFINE(SubmitQueryResponse, "SubmitQueryResponse",
                message<1, &SubmitQueryResponse::query_id>("query_id"))

const MessageInfo<SingleSettings>& SingleSettings::proto_info() {
  // With an empty field list, whatever field arrives is unknown to this message.
  return OZ_AT_LOAD(MessageInfo<SingleSettings>{"SingleSettings", {}});
}
// The body is empty, but a parent that has this message set still writes its key and a zero
// length, 12 00 in QuerySettings. Those two bytes are what selects single execution.
std::size_t SingleSettings::encoded_len() const { return 0; }
void SingleSettings::encode(std::string&) const {}
std::string SingleSettings::encode_to_string() const { return {}; }
// Passing the address of buf gives the decoder an owner whose storage decoded byte fields can
// share.
DecodeResult<SingleSettings> SingleSettings::decode(const Bytes& buf) {
  return decode_from<SingleSettings>(buf.data(), buf.size(), &buf);
}
// A string_view owns nothing, so there is no owner to pass on.
DecodeResult<SingleSettings> SingleSettings::decode(std::string_view buf) {
  return decode_from<SingleSettings>(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size(), nullptr);
}

// In the tables from here on, a plain field at its zero value is left out of the bytes, while an
// optional one is written whenever it is set, so zero and absent stay distinct. The trailing
// number in QuerySettings marks a one-of: single and distributed share group 0, count and range
// share group 1, and decoding one member clears the other. Numbers missing from a table, such as 3
// in QuerySettings, are skipped as unknown on input.
OZ_PROTO_DEFINE(ShuffleOptions, "ShuffleOptions",
                plain<1, Kind::Enum, &ShuffleOptions::format>("format"),
                plain<2, Kind::Enum, &ShuffleOptions::compression>("compression"),
                optional<3, Kind::Int32, &ShuffleOptions::compression_level>("compression_level"))

OZ_PROTO_DEFINE(DistributedSettings, "DistributedSettings",
                message<1, &DistributedSettings::shuffle>("shuffle"),
                plain<2, Kind::Bool, &DistributedSettings::pre_aggregation>("pre_aggregation"),
                plain<3, Kind::Bool, &DistributedSettings::sort_partitioned>("sort_partitioned"),
                plain<4, Kind::UInt64, &DistributedSettings::equi_join_broadcast_limit>("equi_join_broadcast_limit"),
                optional<5, Kind::UInt32, &DistributedSettings::partitions_per_worker>("partitions_per_worker"),
                optional<8, Kind::Enum, &DistributedSettings::single_worker_ops>("single_worker_ops"),
                optional<9, Kind::Bool, &DistributedSettings::expression_lowering>("expression_lowering"),
                optional<10, Kind::Enum, &DistributedSettings::planner>("planner"))

OZ_PROTO_DEFINE(WorkerRange, "WorkerRange", optional<1, Kind::UInt32, &WorkerRange::min>("min"),
                optional<2, Kind::UInt32, &WorkerRange::max>("max"))

OZ_PROTO_DEFINE(Duration, "Duration", plain<1, Kind::Int64, &Duration::seconds>("seconds"),
                plain<2, Kind::Int32, &Duration::nanos>("nanos"))

OZ_PROTO_DEFINE(FlightSettings, "FlightSettings", message<1, &FlightSettings::ttl>("ttl"),
                optional<2, Kind::Bool, &FlightSettings::maintain_order>("maintain_order"))

OZ_PROTO_DEFINE(QuerySettings, "QuerySettings",
                plain<1, Kind::Enum, &QuerySettings::engine>("engine"),
                message<2, &QuerySettings::single>("single", 0),
                message<4, &QuerySettings::distributed>("distributed", 0),
                plain<5, Kind::Int32, &QuerySettings::plan_format>("plan_format"),
                plain<6, Kind::UInt32, &QuerySettings::n_retries>("n_retries"),
                optional<7, Kind::UInt32, &QuerySettings::optimization_flags>("optimization_flags"),
                optional<8, Kind::UInt32, &QuerySettings::count>("count", 1),
                message<9, &QuerySettings::range>("range", 1),
                message<10, &QuerySettings::flight>("flight"),
                plain<11, Kind::Int32, &QuerySettings::priority>("priority"),
                plain<12, Kind::Enum, &QuerySettings::execute_until>("execute_until"))

OZ_PROTO_DEFINE(Label, "Label", plain<1, Kind::String, &Label::value>("value"))

OZ_PROTO_DEFINE(LineageContext, "LineageContext",
                plain<1, Kind::String, &LineageContext::job_namespace>("job_namespace"),
                plain<2, Kind::String, &LineageContext::job_name>("job_name"),
                optional<3, Kind::String, &LineageContext::parent_run_id>("parent_run_id"),
                optional<4, Kind::String, &LineageContext::parent_job_namespace>("parent_job_namespace"),
                optional<5, Kind::String, &LineageContext::parent_job_name>("parent_job_name"))

OZ_PROTO_DEFINE(QueryMetadata, "QueryMetadata", repeated_message<1, &QueryMetadata::labels>("labels"),
                optional<2, Kind::String, &QueryMetadata::execution_id>("execution_id"),
                message<3, &QueryMetadata::lineage_context>("lineage_context"))

OZ_PROTO_DEFINE(Destination, "Destination", optional<1, Kind::String, &Destination::location>("location", 0))

OZ_PROTO_DEFINE(QueryOutput, "QueryOutput", message<1, &QueryOutput::destination>("destination"),
                plain<2, Kind::Enum, &QueryOutput::file_type>("file_type"),
                plain<3, Kind::UInt64, &QueryOutput::n_rows_result>("n_rows_result"))

OZ_PROTO_DEFINE(Error, "Error", plain<1, Kind::String, &Error::message>("message"))

OZ_PROTO_DEFINE(QueryResult, "QueryResult", plain<1, Kind::UInt32, &QueryResult::total_stages>("total_stages"),
                plain<2, Kind::UInt32, &QueryResult::finished_stages>("finished_stages"),
                plain<3, Kind::UInt32, &QueryResult::failed_stages>("failed_stages"),
                repeated_message<4, &QueryResult::errors>("errors"),
                message<5, &QueryResult::output>("output"))

}  // namespace protos_common
