#pragma once
// What starting a compute cluster needs beyond the request itself: the
// workspace's cluster defaults, fetched at most once per slot, and the wait
// for a started cluster to reach a status.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "api_models/compute.hpp"
#include "api_models/compute_requests.hpp"
#include "client_core/client_control_plane/api.hpp"
#include "client_core/error.hpp"
#include "contract_utils/retry.hpp"

namespace client_core::context {

using client_control_plane::ControlPlaneApi;
using contract_utils::Uuid;

// Empty until the first successful fetch; then the answer (which may be
// "no defaults") for every later use.
using ClusterDefaultsSlot = std::optional<std::optional<api_models::WorkspaceClusterDefaultsModel>>;

// The first call fetches and fills the slot; later calls give the kept answer
// without a request. A failed fetch leaves the slot empty.
asio::awaitable<Result<std::optional<api_models::WorkspaceClusterDefaultsModel>>> get_cluster_defaults(
    std::shared_ptr<ControlPlaneApi> client, Uuid workspace_id, ClusterDefaultsSlot& slot);

// A pause on a timer of the caller's executor; false when it was cancelled.
inline asio::awaitable<bool> pause(std::chrono::nanoseconds duration) { return contract_utils::retry::sleep_for(duration); }

// "Compute cluster in failed state".
ClientError failed_state_error();

// One read at once (done when it shows `desired`), then after
// `initial_wait` up to (timeout - initial_wait) / poll_interval reads, each
// followed by a pause of `poll_interval` unless it ended the wait. Failed
// ends the wait after the first read; running out of reads ends it with the
// time-out text naming `desired` and the timeout's whole seconds. The
// pauses are timers of the caller's executor, so cancelling the caller ends
// the wait at any point.
asio::awaitable<Result<Unit>> wait_for_compute_status(std::shared_ptr<ControlPlaneApi> client, Uuid workspace_id,
                                                     Uuid compute_id, api_models::ComputeStatusModel desired,
                                                     std::chrono::nanoseconds initial_wait,
                                                     std::chrono::nanoseconds poll_interval,
                                                     std::chrono::nanoseconds timeout);

}  // namespace client_core::context
