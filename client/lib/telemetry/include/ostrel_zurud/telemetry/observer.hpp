#pragma once
// The observer task: takes the queue's messages one at a time and reports
// each to the control plane; a failed report is logged and forgotten.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "client_core/client_control_plane/api.hpp"
#include "ostrel_zurud/telemetry/messages.hpp"

namespace ostrel_zurud::zurud_export {

inline constexpr const char* kObserverTarget = "ostrel_zurud::zurud_export::observer";

// The client every message goes through, or why it could not be built (then
// each message fails with that text).
using SharedClient = tl::expected<std::shared_ptr<client_core::client_control_plane::ControlPlaneApi>, std::string>;

namespace observer {

std::string register_query_error(client_core::ClientError e);
std::string mark_failed_error(client_core::ClientError e);
std::string submit_metrics_error(client_core::ClientError e);

// Ends once the queue is closed and drained; never fails.
asio::awaitable<void> run(SharedClient client, Uuid workspace_id, ObserverReceiver receiver);

// Spawns `run` detached on the runtime.
void spawn(SharedClient client, Uuid workspace_id, ObserverReceiver receiver);

// Logs the `count` reports still unsent (queued, or in flight) when the
// process's exit stopped waiting for them (`why`: "<what> stopped waiting
// ..."), as a failed message is logged, in one line that counts them; nothing
// when there are none. The process may end before any of them is sent.
void log_unsent_at_exit(std::size_t count, std::string_view why);

}  // namespace observer
}  // namespace ostrel_zurud::zurud_export
