#pragma once
// Query and compute-cluster identifiers: UUIDs carried as their 36-character
// lower-case hyphenated text.

#include "client_core/error.hpp"
#include "contract_utils/uuid.hpp"
#include "protos_common/messages.hpp"

namespace protos_common {

QueryId to_query_id(const contract_utils::Uuid& id);
ComputeId to_compute_id(const contract_utils::Uuid& id);
QueryIdRequest to_query_id_request(const contract_utils::Uuid& id);

// Accepts every text form of the UUID facility; anything else is a
// UuidParsingError described as "invalid query identifier".
client_core::Result<contract_utils::Uuid> parse_query_id(const QueryId& id);

}  // namespace protos_common
