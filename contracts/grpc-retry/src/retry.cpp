/*
 * Calls go through an inner service and are sent again after a transport error or UNAVAILABLE, as
 * far as the request's policy allows. RetryService::call takes the policy out of the request,
 * wraps the message in a ReplayBody and loops: clone the handle, drain it, send, peek at the
 * trailers, let decide judge. The clone becomes the next handle, so the kept bytes pass from
 * attempt to attempt. BackoffState supplies the pauses between attempts, with jitter drawn from
 * Rng.
 */
#include "grpc_retry/retry.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include <asio/error.hpp>

#include "contract_utils/try.hpp"
#include "log_env/log.hpp"

namespace grpc_retry {
namespace {

using log_env::log::Level;
constexpr std::string_view kTarget = "grpc_retry";

// Advances x through the reference, so repeated calls on one variable yield a sequence; Rng's
// constructor fills its state this way.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Picks the largest unit that divides the duration without remainder: 1500 ms prints as "1500ms",
// and zero as "0s".
std::string duration_debug(std::chrono::nanoseconds d) {
  const auto n = d.count();
  if (n % 1000000000 == 0) return std::to_string(n / 1000000000) + "s";
  if (n % 1000000 == 0) return std::to_string(n / 1000000) + "ms";
  if (n % 1000 == 0) return std::to_string(n / 1000) + "µs";
  return std::to_string(n) + "ns";
}

// The status of an outcome and the header form of its message, read from
// the peeked end of the body, else from the response headers.
struct SeenStatus {
  int code;
  std::optional<std::string> message;
};

std::optional<SeenStatus> status_of(const rpc::Response& r) {
  if (auto* body = dynamic_cast<const PeekTrailersBody*>(r.body.get())) {
    if (const rpc::Status* s = body->peeked_status())
      return SeenStatus{s->code, rpc::grpc_message_header_form(s->message)};
  }
  const std::string* code = rpc::find(r.headers, "grpc-status");
  if (!code) return std::nullopt;
  // Only the plain texts "0" to "16" are codes; anything else counts as 2.
  int c = 2;
  const bool digits = !code->empty() && code->find_first_not_of("0123456789") == std::string::npos;
  // With at most two digits left, std::stoi cannot overflow: "14" gives 14, "014" never gets here,
  // and "17" falls back to 2.
  if (digits && (code->size() == 1 || (code->size() == 2 && (*code)[0] != '0'))) {
    c = std::stoi(*code);
    if (c > 16) c = 2;
  }
  std::optional<std::string> m;
  if (const std::string* msg = rpc::find(r.headers, "grpc-message")) m = *msg;
  return SeenStatus{c, m};
}

enum class Decision { Stop, Capped, Retry };

Decision decide(const rpc::CallResult& outcome, const Policy& policy, const ReplayBody& spare) {
  if (!is_retryable_status(outcome)) return Decision::Stop;
  if (outcome && policy.excluded_message()) {
    // Compared wherever the status came from: the library does not say
    // whether it travelled in headers or trailers.
    auto seen = status_of(*outcome);
    if (seen && seen->message && rpc::is_visible_ascii_or_tab(*seen->message) &&
        *seen->message == *policy.excluded_message())
      return Decision::Stop;
  }
  // Undetermined ends in Capped too: unless the spare confirms that the bytes were kept, nothing
  // is sent again.
  return spare.is_capped() == Capped::NotCapped ? Decision::Retry : Decision::Capped;
}

// The whole body of one handle; a single chunk is passed on without a copy.
Bytes drain(ReplayBody& h) {
  std::vector<Bytes> chunks;
  for (;;) {
    BodyFrame f = h.poll_data();
    if (f.kind != BodyFrame::Kind::Data) break;
    chunks.push_back(std::move(f.data));
  }
  if (chunks.size() == 1) return chunks[0];
  std::string joined;
  for (const auto& c : chunks) joined.append(c.view());
  return Bytes::from_string(std::move(joined));
}

// The peek comes before the outcome is judged, so that status_of can prefer a status from the
// trailers to one in the headers.
asio::awaitable<rpc::CallResult> attempt(rpc::Service& inner, rpc::Request req) {
  OZ_CO_TRY(r, co_await inner.call(std::move(req)));
  log_env::log::debug(kTarget, "Peeking at the response trailers");
  co_return co_await peek_trailers(std::move(*r));
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
  for (auto& s : s_) s = splitmix64(seed);
}

Rng Rng::from_entropy() {
  std::random_device rd;
  return Rng((std::uint64_t{rd()} << 32) ^ rd());
}

std::uint64_t Rng::next_u64() {
  // The result and t are taken from s_[1] before the state changes, and the XOR steps build on
  // each other, so their order fixes the sequence a seed gives.
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::string Backoff::debug() const {
  // std::to_string writes six decimals; trailing zeros go, but one digit stays after the point:
  // "0.500000" becomes "0.5" and "0.000000" becomes "0.0".
  std::string j = std::to_string(jitter);
  while (j.size() > 1 && j.back() == '0' && j[j.size() - 2] != '.') j.pop_back();
  return "Backoff { min: " + duration_debug(min) + ", max: " + duration_debug(max) + ", jitter: " + j + " }";
}

std::string Params::debug() const {
  return "Params { max_retries: " + std::to_string(max_retries) +
         ", max_request_bytes: " + std::to_string(max_request_bytes) +
         ", backoff: " + (backoff ? "Some(" + backoff->debug() + ")" : std::string("None")) + " }";
}

std::chrono::nanoseconds BackoffState::next_delay() {
  using ns = std::chrono::nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Two to the power of iterations_, held at 2^32 - 1 from 32 on so that the shift stays in range.
  const std::uint64_t factor = iterations_ >= 32 ? 0xFFFFFFFFull : (std::uint64_t{1} << iterations_);
  ns base;
  const std::int64_t mn = b_.min.count();
  // The division finds an overflow before the product is formed; a product that large would exceed
  // max in any case.
  if (mn > 0 && static_cast<std::uint64_t>(mn) > static_cast<std::uint64_t>(kMax) / factor) base = b_.max;
  else base = ns(mn * static_cast<std::int64_t>(factor));
  base = std::min(base, b_.max);
  ns extra{0};
  if (b_.jitter != 0) {
    // The top 53 bits, scaled by 2^-53, give a u from 0 up to but not including 1.
    const double u = static_cast<double>(b_.rng.next_u64() >> 11) * 0x1.0p-53;
    const double r = b_.jitter * u;
    const std::int64_t secs = base.count() / 1000000000;
    const std::int64_t subsec = base.count() % 1000000000;
    double s = std::trunc(static_cast<double>(secs) * r);
    double n = std::trunc(static_cast<double>(subsec) * r);
    // The negated comparison also turns NaN into 0, which a plain n < 0 would let through to the
    // cast.
    if (!(n >= 0)) n = 0;
    if (n > 4294967295.0) n = 4294967295.0;
    if (!(s >= 0)) s = 0;
    const double total = s * 1e9 + n;
    extra = total >= static_cast<double>(kMax) ? ns(kMax) : ns(static_cast<std::int64_t>(s) * 1000000000 +
                                                                static_cast<std::int64_t>(n));
    // base is at most max by now, so the sum of both stops at max.
    extra = std::min(extra, b_.max - base);
  }
  ++iterations_;
  return base + extra;
}

// A response that shows no status yet is not retryable: its messages go to the caller instead.
bool is_retryable_status(const rpc::CallResult& outcome) {
  if (!outcome) return true;
  auto seen = status_of(*outcome);
  return seen && seen->code == rpc::code::kUnavailable;
}

asio::awaitable<rpc::CallResult> RetryService::call(rpc::Request req) {
  auto inner = inner_;
  // Taking the policy removes it from the request, so the inner service does not receive it. A
  // null pointer counts as no policy.
  auto taken = req.extensions.take<PolicyPtr>();
  if (!taken || !*taken) {
    log_env::log::event(Level::Trace, kTarget, "Request lacks a retry policy", {{"retryable", "false"}});
    co_return co_await inner->call(std::move(req));
  }
  PolicyPtr policy = std::move(*taken);
  const Params& params = policy->retry_unavailable().params;
  // The message is not moved from here: if the body is too large, req still has to go out whole.
  auto wrapped = ReplayBody::try_new(std::make_unique<BytesBody>(req.message), params.max_request_bytes);
  if (!std::holds_alternative<ReplayBody>(wrapped)) {
    log_env::log::debug(kTarget, "Request body is too large to be retried", {{"retryable", "false"}});
    co_return co_await inner->call(std::move(req));
  }
  log_env::log::debug(kTarget, "", {{"retryable", "true"}, {"policy", policy->debug()}});

  // Each attempt sends the bytes of one handle; its clone is the spare that
  // the next attempt sends, and that tells whether the bytes were capped.
  ReplayBody handle = std::move(std::get<ReplayBody>(wrapped));
  // req is copied for each attempt and serves as a template; the bytes come from the handle.
  req.message = {};
  std::optional<BackoffState> backoff;
  if (params.backoff) backoff.emplace(*params.backoff);
  std::optional<rpc::CallResult> outcome;
  for (std::size_t n = 0;; ++n) {
    if (n > 0) {
      // n = 0 is the first send, so max_retries 3 allows 4 sends. The check stands before the
      // pause, so no delay is spent on a retry that will not happen.
      if (n > params.max_retries) {
        log_env::log::debug(kTarget, "Retry limit exceeded");
        co_return std::move(*outcome);
      }
      if (backoff && !co_await sleeper_(backoff->next_delay())) throw std::system_error(asio::error::operation_aborted);
      // A set result means the service cannot take the call; the caller then gets the last
      // outcome, not this new reason.
      if (inner->poll_ready()) co_return std::move(*outcome);
      log_env::log::debug(kTarget, "", {{"retry.attempt", std::to_string(n)}});
    }
    ReplayBody spare = handle.clone();
    rpc::Request r = req;
    r.message = drain(handle);
    handle = std::move(spare);  // the drained handle gives its state back before the send
    outcome = co_await attempt(*inner, std::move(r));
    // handle is the former spare by now, so its is_capped speaks for the bytes just sent.
    const Decision d = decide(*outcome, *policy, handle);
    // Stop means that the outcome is final, not that it is OK: NOT_FOUND on the first attempt ends
    // here as well.
    if (d == Decision::Stop) {
      if (n == 0) log_env::log::event(Level::Trace, kTarget, "Success on first attempt");
      else log_env::log::debug(kTarget, "Retry success");
    }
    if (d != Decision::Retry) co_return std::move(*outcome);
  }
}

}  // namespace grpc_retry
