/*
 * Reads a workspace's cluster defaults through a caller-owned slot, and polls a compute cluster
 * until it shows the wanted status. The slot's outer optional says whether a fetch has succeeded,
 * the inner one whether defaults exist. The wait reads once, pauses, then reads a bounded number
 * of times; a failed read or a cancelled pause ends it early with an error.
 */
#include "client_core/context/context.hpp"

#include <string>

#include "client_core/log.hpp"
#include "contract_utils/try.hpp"

namespace client_core::context {
namespace {

constexpr const char* kTarget = "client_core::context";

ClientError cancelled() { return ClientError::other("the wait for the compute cluster was cancelled"); }

}  // namespace

asio::awaitable<Result<std::optional<api_models::WorkspaceClusterDefaultsModel>>> get_cluster_defaults(
    std::shared_ptr<ControlPlaneApi> client, Uuid workspace_id, ClusterDefaultsSlot& slot) {
  // The slot is held by reference across the request, so it must outlive the call.
  if (!slot) {
    OZ_CO_TRY(answer, co_await client->get_workspace_cluster_defaults(workspace_id));
    // An answer of "no defaults" still engages the outer optional, so it is not asked for again.
    slot.emplace(std::move(*answer));
  }
  co_return *slot;
}

ClientError failed_state_error() { return ClientError::other("Compute cluster in failed state"); }

asio::awaitable<Result<Unit>> wait_for_compute_status(std::shared_ptr<ControlPlaneApi> client, Uuid workspace_id,
                                                     Uuid compute_id, api_models::ComputeStatusModel desired,
                                                     std::chrono::nanoseconds initial_wait,
                                                     std::chrono::nanoseconds poll_interval,
                                                     std::chrono::nanoseconds timeout) {
  OZ_CO_TRY(first, co_await client->get_compute_cluster(workspace_id, compute_id));
  if (first->status == desired) co_return Unit{};

  const auto span = timeout - initial_wait;
  // Whole intervals that fit: 62 s less 10 s at 5 s gives 10 reads. A zero or negative interval or
  // span gives 0, which also avoids dividing by zero; the initial pause and the time-out error
  // still follow.
  const long long tries = poll_interval.count() > 0 && span.count() > 0 ? span / poll_interval : 0;
  if (!co_await pause(initial_wait)) co_return tl::unexpected(cancelled());
  for (long long t = 0; t < tries; ++t) {
    log::debug(kTarget, "Polling compute status (try " + std::to_string(t) + ")");
    OZ_CO_TRY(cluster, co_await client->get_compute_cluster(workspace_id, compute_id));
    log::debug(kTarget, "Got compute status " + std::string(api_models::as_str(cluster->status)));
    // Tested before Failed, so a caller that waits for Failed itself succeeds.
    if (cluster->status == desired) co_return Unit{};
    if (cluster->status == api_models::ComputeStatusModel::Failed) {
      log::event(log::Level::Info, kTarget, "Compute cluster in failed state");
      co_return tl::unexpected(failed_state_error());
    }
    if (!co_await pause(poll_interval)) co_return tl::unexpected(cancelled());
  }
  // The cast drops fractions of a second: a timeout of 1500 ms is reported as 1.
  const std::string text = "Compute context failed to reach desired state " +
                           std::string(api_models::as_str(desired)) + " after polling for " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                           " seconds";
  log::event(log::Level::Info, kTarget, text);
  co_return tl::unexpected(ClientError::other(text));
}

}  // namespace client_core::context
