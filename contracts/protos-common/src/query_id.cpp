#include "protos_common/query_id.hpp"

namespace protos_common {

QueryId to_query_id(const contract_utils::Uuid& id) { return QueryId{id.to_string()}; }
ComputeId to_compute_id(const contract_utils::Uuid& id) { return ComputeId{id.to_string()}; }
QueryIdRequest to_query_id_request(const contract_utils::Uuid& id) { return QueryIdRequest{to_query_id(id)}; }

client_core::Result<contract_utils::Uuid> parse_query_id(const QueryId& id) {
  auto parsed = contract_utils::Uuid::parse(id.query_id);
  if (!parsed)
    return tl::unexpected(client_core::ClientError::uuid_parsing({"invalid query identifier: " + parsed.error()}));
  return *parsed;
}

}  // namespace protos_common
