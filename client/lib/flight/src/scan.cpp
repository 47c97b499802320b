#include "ostrel_zurud/flight/scan.hpp"

#include <new>

#include "contract_utils/try.hpp"
#include "protos_common/messages.hpp"
#include "protos_common/query_id.hpp"

namespace ostrel_zurud::flight {

asio::awaitable<tl::expected<pf::PollInfo, client_core::ClientError>> first_poll(FlightClient& client,
                                                                               const std::string& query_id_text) {
  const auto descriptor = query_descriptor(query_id_text);
  OZ_CO_TRY_MAP(polled, co_await client.poll_flight_info(descriptor), to_client_error);
  co_return std::move(*polled);
}

namespace {

asio::awaitable<tl::expected<std::optional<FlightBatchIter>, client_core::ClientError>> scan_unguarded(
    query_scheduler::SchedulerClient client, contract_utils::Uuid query_id) {
  // The result type spelled once, so that each co_return names its outcome:
  // an error, no result (the query failed or was canceled), or the batches.
  using Out = tl::expected<std::optional<FlightBatchIter>, client_core::ClientError>;
  const std::string text = query_id.to_string();
  const auto request = protos_common::to_query_id_request(query_id);
  rpc::CallOptions options;
  auto stream = co_await client.scheduler.get_query_status(request, std::move(options));
  if (!stream) co_return Out(tl::unexpected(client_core::to_client_error(std::move(stream.error()))));
  // The status stream stays open until the scan is done.
  for (bool waiting = true; waiting;) {
    auto m = co_await stream->message();
    if (!m) co_return Out(tl::unexpected(client_core::to_client_error(std::move(m.error()))));
    if (!*m) break;  // ended without a verdict: read what is there
    using S = protos_common::QueryStatus;
    switch (protos_common::decode_query_status((*m)->status)) {
      case S::Scheduled:
      case S::Active: break;  // not readable yet: the next status
      case S::InProgress:
      case S::Succeeded: waiting = false; break;
      case S::Failed:
      case S::Canceled: co_return Out(std::optional<FlightBatchIter>{});
      case S::Unspecified:
        co_return Out(tl::unexpected(
            client_core::to_client_error(rpc::Status::error(rpc::code::kInternal, "Unknown query status"))));
    }
  }
  FlightStart start;
  start.service = [svc = client.flight_service] { return svc; };
  FlightClient first(client.flight_service);
  auto polled = co_await first_poll(first, text);
  if (!polled) co_return Out(tl::unexpected(std::move(polled.error())));
  auto started = start_flight(std::move(first), std::move(*polled), start);
  if (!started) co_return Out(tl::unexpected(std::move(started.error())));
  co_return Out(std::optional<FlightBatchIter>(std::move(*started)));
}

}  // namespace

asio::awaitable<tl::expected<std::optional<FlightBatchIter>, client_core::ClientError>> scan_flight(
    query_scheduler::SchedulerClient client, contract_utils::Uuid query_id) {
  // Memory that runs out anywhere in the scan is the result's error, as it
  // is once the result is streaming: the caller gets a result whose stream
  // says so.
  try {
    auto scanned = co_await scan_unguarded(std::move(client), query_id);
    co_return scanned;
  } catch (const std::bad_alloc&) {
  }
  co_return std::optional<FlightBatchIter>(
      FlightBatchIter::failed(arrow_ipc::Error::memory("the scan of the Flight result ran out of memory")));
}

}  // namespace ostrel_zurud::flight
