/*
 * Binds each compute-plane message struct to its protobuf field numbers and kinds, from which the
 * shared codec derives length, encoding and decoding. The numbers and kinds are the wire contract:
 * changing one breaks exchange with peers that use the old one, while the quoted names label
 * fields in decode errors. Messages without fields get short hand-written encoders that write
 * nothing, yet their decoders still walk the input, skipping unknown fields and failing on
 * malformed ones. The helpers at the end translate the wire's plan format into the client's enum
 * and into log text.
 */
#include "protos_client_compute/messages.hpp"

#include "protos_common/codec.hpp"

namespace protos_client_compute {
using namespace protos_common::codec;

// The maker chosen decides what an unset field looks like on the wire. A present settings is
// written even when it has no content, whereas an empty plan or metadata leaves no trace. A plan
// of 3 bytes takes 5: key 0x12 (2 << 3 | 2), length 3, then the bytes.
OZ_PROTO_DEFINE(SubmitQueryRequest, "SubmitQueryRequest", message<1, &SubmitQueryRequest::settings>("settings"),
                plain<2, Kind::Bytes, &SubmitQueryRequest::plan>("plan"),
                plain<3, Kind::Bytes, &SubmitQueryRequest::metadata>("metadata"))

OZ_PROTO_DEFINE(GetQueryStatusResponse, "GetQueryStatusResponse",
                plain<1, Kind::Enum, &GetQueryStatusResponse::status>("status"))

OZ_PROTO_DEFINE(PlanFieldMask, "PlanFieldMask", repeated<1, Kind::String, &PlanFieldMask::paths>("paths"))

OZ_PROTO_DEFINE(GetQueryPlansRequest, "GetQueryPlansRequest",
                message<1, &GetQueryPlansRequest::query_id>("query_id"),
                message<2, &GetQueryPlansRequest::field_mask>("field_mask"))

OZ_PROTO_DEFINE(ClientQueryPlans, "ClientQueryPlans", plain<1, Kind::Enum, &ClientQueryPlans::format>("format"),
                optional<2, Kind::String, &ClientQueryPlans::ir_plan>("ir_plan"),
                plain<3, Kind::Bytes, &ClientQueryPlans::stage_graph>("stage_graph"))

// Field 1 is not defined: the reader skips it like any unknown field.
OZ_PROTO_DEFINE(GetQueryPlansResponse, "GetQueryPlansResponse",
                message<2, &GetQueryPlansResponse::plans>("plans"))

OZ_PROTO_DEFINE(StageStatistics, "StageStatistics",
                plain<1, Kind::UInt32, &StageStatistics::num_workers_used>("num_workers_used"))

OZ_PROTO_DEFINE(QueryStageStatistics, "QueryStageStatistics",
                u32_map<1, &QueryStageStatistics::stage_statistics>("stage_statistics"))

OZ_PROTO_DEFINE(ComputeQueryInfo, "ComputeQueryInfo", optional<1, Kind::Bytes, &ComputeQueryInfo::data>("data", 0),
                optional<2, Kind::String, &ComputeQueryInfo::error>("error", 0),
                message<3, &ComputeQueryInfo::stage_statistics>("stage_statistics"),
                plain<4, Kind::Int32, &ComputeQueryInfo::execute_until>("execute_until"))

OZ_PROTO_DEFINE(GetQueryResultResponse, "GetQueryResultResponse",
                message<1, &GetQueryResultResponse::query_result>("query_result"),
                message<2, &GetQueryResultResponse::compute_info>("compute_info"),
                plain<3, Kind::Enum, &GetQueryResultResponse::query_status>("query_status"))

#define OZ_EMPTY_MESSAGE(M)                                                                                   \
  const MessageInfo<M>& M::proto_info() { return OZ_AT_LOAD(MessageInfo<M>{#M, {}}); }                       \
  std::size_t M::encoded_len() const { return 0; }                                                            \
  void M::encode(std::string&) const {}                                                                       \
  std::string M::encode_to_string() const { return {}; }                                                      \
  protos_common::DecodeResult<M> M::decode(const protos_common::Bytes& buf) {                                 \
    return decode_from<M>(buf.data(), buf.size(), &buf);                                                      \
  }                                                                                                           \
  protos_common::DecodeResult<M> M::decode(std::string_view buf) {                                            \
    return decode_from<M>(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size(), nullptr);            \
  }

OZ_EMPTY_MESSAGE(CancelQueryResponse)
OZ_EMPTY_MESSAGE(DeleteQueryResultResponse)
OZ_EMPTY_MESSAGE(GetComputeVersionsRequest)

OZ_PROTO_DEFINE(ComputeVersions, "ComputeVersions",
                plain<1, Kind::String, &ComputeVersions::compute_plane_version>("compute_plane_version"),
                plain<2, Kind::String, &ComputeVersions::ostrel_python_version>("ostrel_python_version"),
                plain<3, Kind::String, &ComputeVersions::ostrel_rust_revision>("ostrel_rust_revision"))

OZ_PROTO_DEFINE(GetComputeVersionsResponse, "GetComputeVersionsResponse",
                message<1, &GetComputeVersionsResponse::versions>("versions"))

std::string fmt_debug(const std::optional<PlanFormat>& f) {
  // The empty case must come first, because the next line dereferences f.
  if (!f) return "None";
  // With two enumerators, whatever is not Dot prints as Explain; a third one would need its own
  // branch here.
  return *f == PlanFormat::Dot ? "Some(Dot)" : "Some(Explain)";
}

// Turns the open wire number into the closed enum: 1 gives Dot, 2 gives Explain, and 0 or, say, 7
// gives nullopt. The decoder accepts numbers the schema does not list, so this is where they are
// sorted out.
std::optional<PlanFormat> plan_format_from_wire(std::int32_t format) {
  switch (format) {
    case plan_format::kDot: return PlanFormat::Dot;
    case plan_format::kExplain: return PlanFormat::Explain;
    // Unspecified and unknown numbers end up alike, so a caller who must tell them apart has to
    // look at the raw format.
    default: return std::nullopt;
  }
}

}  // namespace protos_client_compute
