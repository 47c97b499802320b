/*
 * Turns UUIDs into the string-based id messages sent on the wire and parses received ids back,
 * reporting an absent id and an unparsable one as different errors.
 */
#include "protos_common/query_id.hpp"

namespace protos_common {

QueryId to_query_id(const contract_utils::Uuid& id) { return QueryId{id.to_string()}; }
ComputeId to_compute_id(const contract_utils::Uuid& id) { return ComputeId{id.to_string()}; }
QueryIdRequest to_query_id_request(const contract_utils::Uuid& id) { return QueryIdRequest{to_query_id(id)}; }

tl::expected<contract_utils::Uuid, contract_utils::UuidError> parse_query_id(const QueryId& id) {
  auto parsed = contract_utils::Uuid::parse(id.query_id);
  if (!parsed) return tl::unexpected(contract_utils::UuidError{"invalid query identifier: " + parsed.error()});
  return *parsed;
}

// The response name is used only in the missing-field text. An id that is present but malformed
// gives InvalidQueryId, with the description parse_query_id already built moved in.
ResponseResult<contract_utils::Uuid> answered_query_id(const std::optional<QueryId>& id, std::string_view response) {
  if (!id) return missing_field(std::string(response) + " is missing query_id");
  auto parsed = parse_query_id(*id);
  if (!parsed) return tl::unexpected(ResponseError{ResponseError::Kind::InvalidQueryId, std::move(parsed.error().description)});
  return *parsed;
}

}  // namespace protos_common
