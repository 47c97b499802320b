/*
 * Runs the scheduler's calls as coroutines: an operation builds its request, awaits the call on
 * the client and maps a failed status to the client's error type. Two of them ask again while the
 * scheduler is unavailable: the wait for a result until a deadline fixed on entry, the fetch of
 * plans on a back-off with no limit on attempts. Cancelling and deleting log a failure and return
 * normally. The username helper makes no call; its result has the type that submission takes and
 * sends as a header.
 */
#include "client_core/config.hpp"
#include "client_core/log.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"
#include "protos_common/messages.hpp"
#include "protos_common/query_id.hpp"

// Awaited calls take named values only (see try.hpp: GCC 12 and co_await).

namespace ostrel_zurud::query_scheduler {
namespace {

using namespace std::chrono_literals;
namespace pcomp = protos_client_compute;

using contract_utils::retry::sleep_for;

// `now` plus `ms`, or the clock's last instant when that lies beyond it: a
// wait longer than the clock can count waits as long as it can.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, std::uint64_t ms) {
  using Clock = std::chrono::steady_clock;
  // Compared before adding, because now + ms could overflow the clock's signed count. UINT64_MAX
  // is above any room, so it gives the farthest instant.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Code 14 with the text scripted gives: status: 14, message: "scripted".
std::string status_text(const rpc::Status& s) {
  return "status: " + std::to_string(s.code) + ", message: \"" + s.message + "\"";
}

}  // namespace

// A given name wins over the configured one; with neither, the result is an empty optional and not
// an error. The cut comes before the ASCII check, so a character past the 64th cannot make the
// name invalid.
tl::expected<std::optional<std::string>, std::string> username_header(std::optional<std::string> username) {
  if (!username) username = client_core::config::username();
  if (!username) return std::optional<std::string>{};
  // The first 64 characters (UTF-8 sequences, not bytes).
  std::size_t chars = 0, end = 0;
  while (end < username->size() && chars < 64) {
    // One lead byte, then its continuation bytes (10xxxxxx), so the cut falls between sequences: a
    // two-byte letter counts as one character.
    ++end;
    while (end < username->size() && (static_cast<unsigned char>((*username)[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  username->resize(end);
  if (!rpc::is_visible_ascii(*username)) return tl::unexpected(std::string("Invalid username"));
  return username;
}

// Adds no check of its own to the username; username_header does the cut and the ASCII check.
// Without a value no header is sent.
asio::awaitable<Result<contract_utils::Uuid>> submit_query(SchedulerClient client, Submission s,
                                                           std::optional<std::string> username_value) {
  pcomp::SubmitQueryRequest req;
  req.settings = std::move(s.settings);
  req.plan = std::move(s.plan);
  req.metadata = protos_common::Bytes::from_string(std::move(s.metadata));
  rpc::CallOptions opts;
  if (username_value) opts.metadata.emplace_back("x-ostrel-user", std::move(*username_value));
  OZ_CO_TRY_MAP(r, co_await client.scheduler.submit_query(req, std::move(opts)), client_core::to_client_error);
  co_return client_core::to_client_result(pcomp::query_id_of(r->message));
}

asio::awaitable<Result<protos_common::QueryStatus>> get_query_status(SchedulerClient client, contract_utils::Uuid id) {
  const auto request = protos_common::to_query_id_request(id);
  OZ_CO_TRY_MAP(stream, co_await client.scheduler.get_query_status(request), client_core::to_client_error);
  OZ_CO_TRY_MAP(first, co_await stream->message(), client_core::to_client_error);
  // The read itself succeeded but holds no message: the stream ended before its first status.
  if (!*first) co_return tl::unexpected(ClientError::other("Unexpected End-of-Stream"));
  // Dropping the stream here cancels the call: only the first status counts.
  co_return protos_common::decode_query_status((*first)->status);
}

// Three outcomes: the answer, an empty optional when the time runs out, or an error for other
// failures.
asio::awaitable<Result<std::optional<QueryResultAnswer>>> await_query_result(SchedulerClient client,
                                                                            contract_utils::Uuid id,
                                                                            std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so repeated asks share one time budget instead of getting timeout_ms afresh.
  const auto deadline = deadline_after(Clock::now(), timeout_ms);
  const auto request = protos_common::to_query_id_request(id);
  for (bool first = true;; first = false) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      // Any time given lets the first ask go out, however busy the machine
      // was before it; none at all sends nothing.
      if (!first || timeout_ms == 0) co_return std::optional<QueryResultAnswer>{};
      left = 1ms;
    }
    rpc::CallOptions opts;
    // Rounded up: a fraction of a millisecond left is still time to ask.
    opts.timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
    // Taken before the call, so the one-second spacing counts from sending: after a call of 300 ms
    // the wait is 700 ms, after one of 2 s there is none.
    const auto sent = Clock::now();
    auto r = co_await client.scheduler.get_query_result(request, std::move(opts));
    if (r) {
      // Must come before the fields are dereferenced: a reply without its parts ends here as an
      // error.
      OZ_CO_TRY_MAP(parts, pcomp::parts_of(r->message), client_core::to_client_error);
      co_return std::optional<QueryResultAnswer>(QueryResultAnswer{
          std::move(*r->message.query_result), std::move(*r->message.compute_info), parts->query_status});
    }
    // A deadline reported by the call means the same as one noticed at the top of the loop.
    if (r.error().code == rpc::code::kDeadlineExceeded) co_return std::optional<QueryResultAnswer>{};
    if (r.error().code != rpc::code::kUnavailable) co_return tl::unexpected(client_core::to_client_error(std::move(r.error())));
    // A scheduler that is not ready yet is asked again, at most once a second.
    const auto next = std::min(sent + 1s, deadline);
    // If next is the deadline, the pass after this sleep finds no time left and returns empty
    // without asking.
    if (next > Clock::now()) co_await sleep_for(next - Clock::now());
  }
}

// Has no deadline of its own: it ends on a reply or on an error other than unavailable. With ir
// and phys both false the field mask is still sent, with no paths.
asio::awaitable<Result<pcomp::GetQueryPlansResponse>> get_query_plans(SchedulerClient client, contract_utils::Uuid id,
                                                                    bool ir, bool phys) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<contract_utils::retry::Duration> previous;
  for (;;) {
    pcomp::GetQueryPlansRequest req;
    req.query_id = protos_common::to_query_id(id);
    pcomp::PlanFieldMask mask;
    if (ir) mask.paths.push_back("plans.ir");
    if (phys) mask.paths.push_back("plans.phys");
    req.field_mask = std::move(mask);
    auto r = co_await client.scheduler.get_query_plans(req);
    if (r) co_return std::move(r->message);
    if (r.error().code != rpc::code::kUnavailable) co_return tl::unexpected(client_core::to_client_error(std::move(r.error())));
    // Counted from the first ask, so it includes the earlier sleeps.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    client_core::log::warn(
        kTarget, "Retrying",
        {{"error", status_text(r.error())},
         {"elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())}});
    // The last delay feeds the next one; on the first failure there is none to pass.
    previous = kPlansBackoff.next_delay(previous);
    co_await sleep_for(*previous);
  }
}

// A failure reaches the log alone: the caller gets the same Unit either way.
asio::awaitable<client_core::Unit> cancel_query(SchedulerClient client, contract_utils::Uuid id) {
  const auto request = protos_common::to_query_id_request(id);
  auto r = co_await client.scheduler.cancel_query(request);
  if (!r) client_core::log::warn(kTarget, "CancelQuery failed", {{"error", status_text(r.error())}});
  co_return client_core::Unit{};
}

asio::awaitable<client_core::Unit> delete_query_result(SchedulerClient client, contract_utils::Uuid id) {
  const auto request = protos_common::to_query_id_request(id);
  auto r = co_await client.scheduler.delete_query_result(request);
  if (!r) client_core::log::warn(kTarget, "DeleteQueryResult failed", {{"error", status_text(r.error())}});
  co_return client_core::Unit{};
}

// Asks once, so an unavailable scheduler is returned as an error here.
asio::awaitable<Result<pcomp::GetComputeVersionsResponse>> get_compute_versions(SchedulerClient client) {
  OZ_CO_TRY_MAP(r, co_await client.scheduler.get_compute_versions(pcomp::GetComputeVersionsRequest{}),
                client_core::to_client_error);
  co_return std::move(r->message);
}

}  // namespace ostrel_zurud::query_scheduler
