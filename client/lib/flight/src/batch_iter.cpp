#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "client_core/runtime.hpp"
#include "ostrel_zurud/flight/batch_iter.hpp"

namespace ostrel_zurud::flight {

namespace rt = client_core::runtime;

// A receive abandoned by an interrupt may still complete on the runtime: what
// it took waits here for the next call, and the next receive starts only once
// the abandoned one has ended, so items keep their order.
struct FlightBatchIter::Slot {
  explicit Slot(BatchReceiver r) : rx(std::move(r)) {}
  BatchReceiver rx;
  std::mutex mu;
  std::condition_variable idle;
  bool busy = false;
  std::optional<std::optional<BatchItem>> taken;
  // When a call last went through the runtime's wait, which runs the signal
  // handlers: until a slice later, a batch already queued is taken at once.
  std::chrono::steady_clock::time_point last_wait{};
};

namespace {

arrow_ipc::Result<std::optional<arrow_ipc::RecordBatch>> to_result(std::optional<BatchItem> item) {
  if (!item) return std::optional<arrow_ipc::RecordBatch>{};
  if (auto* e = std::get_if<FlightError>(&*item)) return arrow_ipc::fail(e->to_arrow());
  return std::optional<arrow_ipc::RecordBatch>(std::move(std::get<arrow_ipc::RecordBatch>(*item)));
}

}  // namespace

FlightBatchIter::FlightBatchIter(rt::TaskSet tasks, arrow_ipc::SchemaPtr schema, BatchReceiver batches)
    : tasks_(std::move(tasks)), schema_(std::move(schema)), slot_(std::make_shared<Slot>(std::move(batches))) {}

FlightBatchIter::FlightBatchIter(FlightBatchIter&&) noexcept = default;

FlightBatchIter FlightBatchIter::failed(arrow_ipc::Error error) {
  auto [tx, rx] = rt::make_channel<BatchItem>(1);
  tx.try_send(BatchItem(FlightError::of_arrow(error)));
  FlightBatchIter out(rt::TaskSet(), nullptr, std::move(rx));
  out.failure_ = std::move(error);
  return out;
}

FlightBatchIter::~FlightBatchIter() {
  // In a forked child the slot is the parent's (a parent's reader may have
  // held its lock); the tasks let go of theirs untouched too.
  if (slot_ && rt::forked_child()) {
    rt::abandon(std::move(slot_));
    return;
  }
  // The receiver goes first, so a task waiting to send sees the loss, then the
  // tasks are cancelled; neither waits here.
  if (slot_) {
    std::lock_guard lock(slot_->mu);
    if (!slot_->busy) slot_->rx.reset();
  }
}

arrow_ipc::Result<std::optional<arrow_ipc::RecordBatch>> FlightBatchIter::next() {
  try {
    // Before the slot: a parent's reader may have left it busy for good.
    rt::refuse_in_forked_child();
    if (rt::drives_runtime())
      return arrow_ipc::fail(arrow_ipc::Error::invalid("a Flight result cannot be read on a thread of the runtime"));
    std::shared_ptr<Slot> slot = slot_;
    {
      std::unique_lock lock(slot->mu);
      slot->idle.wait(lock, [&] { return !slot->busy; });
      if (slot->taken) {
        auto item = std::move(*slot->taken);
        slot->taken.reset();
        return to_result(std::move(item));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - slot->last_wait < rt::kSignalCheckInterval / 2) {
        if (auto ready = slot->rx.try_recv()) return to_result(std::move(ready));
      }
      slot->last_wait = now;
      slot->busy = true;
    }
    auto work = [](std::shared_ptr<Slot> slot) -> asio::awaitable<client_core::Unit> {
      struct Idle {
        Slot& s;
        ~Idle() {
          {
            std::lock_guard lock(s.mu);
            s.busy = false;
          }
          s.idle.notify_all();
        }
      } idle{*slot};
      auto item = co_await slot->rx.recv();
      std::lock_guard lock(slot->mu);
      slot->taken.emplace(std::move(item));
      co_return client_core::Unit{};
    };
    auto r = rt::block_on(work(slot));
    if (!r) return arrow_ipc::fail(arrow_ipc::Error::external(r.error() ? r.error()->text() : "interrupted"));
    std::unique_lock lock(slot->mu);
    slot->idle.wait(lock, [&] { return !slot->busy; });
    if (!slot->taken) return std::optional<arrow_ipc::RecordBatch>{};
    auto item = std::move(*slot->taken);
    slot->taken.reset();
    return to_result(std::move(item));
  } catch (const rt::ForkedProcess& e) {
    return arrow_ipc::fail(arrow_ipc::Error::invalid(e.what()));
  } catch (const std::bad_alloc&) {
    return arrow_ipc::fail(arrow_ipc::Error::memory("reading the Flight result ran out of memory"));
  } catch (const std::exception& e) {
    return arrow_ipc::fail(arrow_ipc::Error::invalid(std::string("reading the Flight result failed: ") + e.what()));
  } catch (...) {
    return arrow_ipc::fail(arrow_ipc::Error::invalid("reading the Flight result failed"));
  }
}

std::size_t FlightBatchIter::advance_by(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto r = next();
    if (r && !*r) return n - i;
  }
  return 0;
}

arrow_ipc::Result<std::optional<arrow_ipc::RecordBatch>> FlightBatchIter::nth(std::size_t n) {
  if (advance_by(n) > 0) return std::optional<arrow_ipc::RecordBatch>{};
  return next();
}

// ---- starting a result ----

namespace {

tl::expected<FlightBatchIter, client_core::ClientError> start_unguarded(FlightClient first_client, pf::PollInfo poll,
                                                                       const FlightStart& start) {
  if (!poll.info) return tl::unexpected(to_client_error(FlightError::protocol("PollInfo.info missing")));
  pf::FlightInfo& info = *poll.info;
  auto schema = arrow_ipc::decode_encapsulated_schema(
      std::span<const std::uint8_t>(info.schema.data(), info.schema.size()));
  if (!schema && schema.error().code() == arrow_ipc::ErrorCode::Memory) return FlightBatchIter::failed(schema.error());
  if (!schema) return tl::unexpected(to_client_error(FlightError::of_arrow(schema.error())));

  auto [endpoint_tx, endpoint_rx] = rt::make_unbounded_channel<pf::FlightEndpoint>();
  std::size_t sent = 0;
  for (auto& e : info.endpoint) {
    endpoint_tx.try_send(std::move(e));
    ++sent;
  }
  auto [batch_tx, batch_rx] = rt::make_channel<BatchItem>(1);
  rt::TaskSet tasks = start.executor ? rt::TaskSet(start.executor) : rt::TaskSet();
  tasks.spawn(reporting_escapes(poll_flight_info_task(std::move(first_client), std::move(poll.flight_descriptor),
                                                      std::move(endpoint_tx), batch_tx, sent),
                                batch_tx, "poll"));
  FlightClient second(start.service(), start.sleeper);
  auto fetch_tx = batch_tx;
  tasks.spawn(reporting_escapes(do_get_task(std::move(second), std::move(endpoint_rx), std::move(batch_tx),
                                            info.ordered, *schema, start.sleeper),
                                std::move(fetch_tx), "fetch"));
  return FlightBatchIter(std::move(tasks), std::move(*schema), std::move(batch_rx));
}

}  // namespace

tl::expected<FlightBatchIter, client_core::ClientError> start_flight(FlightClient first_client, pf::PollInfo poll,
                                                                    const FlightStart& start) {
  try {
    return start_unguarded(std::move(first_client), std::move(poll), start);
  } catch (const std::bad_alloc&) {
    return FlightBatchIter::failed(arrow_ipc::Error::memory("starting the Flight result ran out of memory"));
  }
}

}  // namespace ostrel_zurud::flight
