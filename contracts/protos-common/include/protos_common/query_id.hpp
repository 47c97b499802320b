#pragma once
// Query and compute-cluster identifiers: UUIDs carried as their 36-character
// lower-case hyphenated text.

#include <tl/expected.hpp>

#include "contract_utils/uuid.hpp"
#include "protos_common/messages.hpp"
#include "protos_common/response_error.hpp"

namespace protos_common {

QueryId to_query_id(const contract_utils::Uuid& id);
ComputeId to_compute_id(const contract_utils::Uuid& id);
QueryIdRequest to_query_id_request(const contract_utils::Uuid& id);

// Accepts every text form of the UUID facility; anything else is an error
// described as "invalid query identifier: <why>".
tl::expected<contract_utils::Uuid, contract_utils::UuidError> parse_query_id(const QueryId& id);

// The query identifier an answer carries: "<response> is missing query_id"
// when it has none, an InvalidQueryId error when it is not a UUID.
ResponseResult<contract_utils::Uuid> answered_query_id(const std::optional<QueryId>& id, std::string_view response);

}  // namespace protos_common
