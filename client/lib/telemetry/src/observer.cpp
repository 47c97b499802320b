/*
 * Carries queued query reports to the control plane, one message at a time. A spawned loop
 * receives a message, turns it into a client call, answers the reply handle that a metrics message
 * may carry, and logs a warning if the report failed. A failed report does not stop the loop,
 * which ends when the receiver has nothing more to give. If the client could not be built,
 * messages are still taken and answered, and each fails with that build error under its own
 * prefix.
 */
#include "ostrel_zurud/telemetry/observer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/telemetry/documents.hpp"

namespace ostrel_zurud::zurud_export::observer {

namespace ccp = client_core::client_control_plane;
using Outcome = tl::expected<void, std::string>;

namespace {

constexpr std::string_view kRegisterQueryFailure = "failed to register query: ";
constexpr std::string_view kMarkFailedFailure = "failed to mark query failed: ";
constexpr std::string_view kSubmitMetricsFailure = "failed to submit metrics: ";
constexpr std::string_view kFailedMessage = "failed to handle message";

// Every failure of a message begins with its own words, also when the client
// it would go through could not be built.
std::string failure_of(const ObserverMessage& m, std::string_view why) {
  // The table is indexed by the position of the alternative in ObserverMessage: Started, Planned,
  // Failed, Metrics. Reordering or extending that variant means changing this table with it, or
  // the prefix is wrong or read past the end.
  static constexpr std::string_view kByType[] = {kRegisterQueryFailure, kSubmitPlanFailure, kMarkFailedFailure,
                                                 kSubmitMetricsFailure};
  return std::string(kByType[m.index()]) + std::string(why);
}

}  // namespace

std::string register_query_error(client_core::ClientError e) {
  return std::string(kRegisterQueryFailure) + alternate_text(e);
}
std::string mark_failed_error(client_core::ClientError e) { return std::string(kMarkFailedFailure) + alternate_text(e); }
std::string submit_metrics_error(client_core::ClientError e) {
  return std::string(kSubmitMetricsFailure) + alternate_text(e);
}

namespace {

// The message is taken by mutable reference because the metrics are moved out of it, while its
// reply handle stays in place for run to answer afterwards.
asio::awaitable<Outcome> handle(ccp::ControlPlaneApi& client, const Uuid& ws, ObserverMessage& m) {
  if (auto* s = std::get_if<Started>(&m)) {
    auto op = client.report_query_started(ws, s->query_id, s->timestamp);
    OZ_CO_CHECK_MAP(co_await std::move(op), register_query_error);
  } else if (auto* p = std::get_if<Planned>(&m)) {
    // The outcome of submit_plan is passed on as it stands, without the mapping to a prefixed text
    // that the other branches apply.
    auto op = submit_plan(client, ws, p->query_id, p->timestamp, p->ir_plan, p->phys_plan);
    co_return co_await std::move(op);
  } else if (auto* f = std::get_if<Failed>(&m)) {
    auto op = client.report_query_failed(ws, f->query_id, f->error, f->timestamp);
    OZ_CO_CHECK_MAP(co_await std::move(op), mark_failed_error);
  } else {
    auto& x = std::get<Metrics>(m);
    // The operation is made before it is awaited (see try.hpp: GCC 12 and co_await).
    auto op = client.update_query(ws, x.query_id, {x.timestamp, std::nullopt, std::move(x.metrics), x.is_final});
    OZ_CO_CHECK_MAP(co_await std::move(op), submit_metrics_error);
  }
  co_return Outcome{};
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame, which outlasts the
// call that starts it.
asio::awaitable<void> run(SharedClient client, Uuid workspace_id, ObserverReceiver receiver) {
  for (;;) {
    auto m = co_await receiver.async_recv();
    if (!m) break;
    const std::string_view type = message_type(*m);
    // Not a conditional expression (see try.hpp: GCC 12 and co_await).
    Outcome outcome = tl::unexpected(std::string());
    if (client) {
      outcome = co_await handle(**client, workspace_id, *m);
    } else {
      outcome = tl::unexpected(failure_of(*m, client.error()));
    }
    // The answer comes after the report was tried and does not depend on its outcome. The poller
    // waits for it after its final sample, so skipping it on failure would leave that wait without
    // an answer.
    if (auto* x = std::get_if<Metrics>(&*m); x && x->reply) x->reply->answer();
    if (!outcome)
      client_core::log::warn(kObserverTarget, kFailedMessage,
                             {{"message_type", std::string(type)}, {"error", outcome.error()}});
  }
}

// Returns at once and gives back no handle. The task ends by itself once the receiver runs dry.
void spawn(SharedClient client, Uuid workspace_id, ObserverReceiver receiver) {
  auto& rt = client_core::runtime::runtime();
  asio::co_spawn(asio::make_strand(rt.io()), run(std::move(client), workspace_id, std::move(receiver)), asio::detached);
}

// Nothing is logged for a count of 0. A count of 1 gives "1 report still unsent when ...", and 3
// gives "3 reports still unsent when ...".
void log_unsent_at_exit(std::size_t count, std::string_view why) {
  if (count == 0) return;
  const std::string n = std::to_string(count);
  client_core::log::warn(kObserverTarget, kFailedMessage,
                         {{"unsent", n}, {"error", n + (count == 1 ? " report" : " reports") + " still unsent when " +
                                                      std::string(why)}});
}

}  // namespace ostrel_zurud::zurud_export::observer
