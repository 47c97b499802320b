#pragma once
// One lazy operation per remote call of the scheduler, with the waits and
// retries each call has (operations.cpp). No Python here; the module's frames
// wrap these operations in block_on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "client_core/error.hpp"
#include "contract_utils/retry.hpp"
#include "contract_utils/uuid.hpp"
#include "ostrel_zurud/query_scheduler/connect.hpp"
#include "protos_client_compute/client.hpp"

namespace ostrel_zurud::query_scheduler {

// The plan fetch's wait while the scheduler is unavailable.
inline constexpr contract_utils::retry::Backoff kPlansBackoff{std::chrono::milliseconds(50), 2.0,
                                                             std::chrono::milliseconds(250)};

struct Submission {
  protos_common::QuerySettings settings;
  protos_common::Bytes plan;
  std::string metadata;  // an encoded QueryMetadata; empty leaves it out
};
// The user-name header value: the first 64 characters, which must be
// visible ASCII; none when there is no name. The error is "Invalid username".
tl::expected<std::optional<std::string>, std::string> username_header(std::optional<std::string> username);

// username_value: the checked "x-ostrel-user" value, if any.
asio::awaitable<Result<contract_utils::Uuid>> submit_query(SchedulerClient client, Submission s,
                                                           std::optional<std::string> username_value);

// The first status of the stream, Unspecified for numbers outside 0..6.
asio::awaitable<Result<protos_common::QueryStatus>> get_query_status(SchedulerClient client, contract_utils::Uuid id);

// Longest wait a gRPC deadline can carry: 99,999,999 hours.
inline constexpr std::uint64_t kMaxResultTimeoutMs = 359999996400000ULL;
// The three parts of a scheduler's result; its status Unspecified for
// numbers outside 0..6.
struct QueryResultAnswer {
  protos_client_compute::QueryResult query_result;
  protos_client_compute::ComputeQueryInfo compute_info;
  protos_common::QueryStatus query_status = protos_common::QueryStatus::Unspecified;
};
// Absent: the deadline passed (or the scheduler said DEADLINE_EXCEEDED).
// UNAVAILABLE is asked again at most once a second until the deadline. An
// answer without its result or compute information is the accessor's error.
asio::awaitable<Result<std::optional<QueryResultAnswer>>> await_query_result(SchedulerClient client,
                                                                            contract_utils::Uuid id,
                                                                            std::uint64_t timeout_ms);

// UNAVAILABLE is retried without limit on the plan back-off.
asio::awaitable<Result<protos_client_compute::GetQueryPlansResponse>> get_query_plans(SchedulerClient client,
                                                                                      contract_utils::Uuid id, bool ir,
                                                                                      bool phys);

// The outcome is only logged (WARN with the status): callers return None.
asio::awaitable<client_core::Unit> cancel_query(SchedulerClient client, contract_utils::Uuid id);
asio::awaitable<client_core::Unit> delete_query_result(SchedulerClient client, contract_utils::Uuid id);

asio::awaitable<Result<protos_client_compute::GetComputeVersionsResponse>> get_compute_versions(
    SchedulerClient client);

}  // namespace ostrel_zurud::query_scheduler
