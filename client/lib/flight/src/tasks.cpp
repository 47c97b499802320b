#include <chrono>
#include <deque>
#include <exception>
#include <new>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "ostrel_zurud/flight/tasks.hpp"

namespace ostrel_zurud::flight {

using namespace asio::experimental::awaitable_operators;

namespace {

bool is_migrating(const FlightError& e) {
  return e.kind == FlightError::Kind::Status && e.status.code == rpc::code::kUnavailable &&
         e.status.message == kMigratingPartition;
}

// Sends and drops the item when nobody reads any more. Items are built by
// the callers as named values (see try.hpp: GCC 12 and co_await).
asio::awaitable<bool> deliver(BatchSender& batches, BatchItem& item) {
  std::optional<BatchItem> back = co_await batches.send(std::move(item));
  co_return !back.has_value();
}

BatchItem protocol_item(std::string text) { return BatchItem(FlightError::protocol(std::move(text))); }

// What an exception that escaped the task named `task` becomes.
FlightError escaped_error(std::exception_ptr e, std::string_view task) {
  const std::string who = "the Flight " + std::string(task) + " task";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::bad_alloc&) {
    return FlightError::of_arrow(arrow_ipc::Error::memory(who + " ran out of memory"));
  } catch (const std::exception& x) {
    return FlightError{FlightError::Kind::External, {}, std::nullopt, who + " failed: " + x.what()};
  } catch (...) {
    return FlightError{FlightError::Kind::External, {}, std::nullopt, who + " failed"};
  }
}

// True once this coroutine's own cancellation has fired: an exception then is
// its unwinding, not a failure.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The poll with its exceptions turned into errors. In the race with the loss
// of the receiver a branch that throws ends nothing (the race waits for one
// that succeeds), and that loss may never come.
asio::awaitable<tl::expected<pf::PollInfo, FlightError>> poll_once(FlightClient& client,
                                                                  const pf::FlightDescriptor& descriptor) {
  std::exception_ptr failure;
  try {
    auto polled = co_await client.poll_flight_info(descriptor);
    co_return polled;
  } catch (...) {
    failure = std::current_exception();
  }
  const bool unwinding = co_await cancelled();
  if (unwinding) std::rethrow_exception(failure);
  co_return tl::unexpected(escaped_error(failure, "poll"));
}

}  // namespace

asio::awaitable<void> reporting_escapes(asio::awaitable<void> task, BatchSender batches, std::string name) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const bool unwinding = co_await cancelled();
  if (unwinding) co_return;
  BatchItem item(escaped_error(failure, name));
  co_await deliver(batches, item);
}

bool same_types(const arrow_ipc::Schema& a, const arrow_ipc::Schema& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (!arrow_ipc::same_types(a.fields[i], b.fields[i])) return false;
  return true;
}

asio::awaitable<void> poll_flight_info_task(FlightClient client, std::optional<pf::FlightDescriptor> next,
                                            EndpointSender endpoints, BatchSender batches, std::size_t sent) {
  while (next) {
    const pf::FlightDescriptor descriptor = std::move(*next);
    auto polling = poll_once(client, descriptor);
    auto abandoned = endpoints.receiver_gone();
    auto raced = co_await (std::move(polling) || std::move(abandoned));
    if (raced.index() == 1) co_return;  // nobody fetches endpoints any more
    auto& polled = std::get<0>(raced);
    if (!polled) {
      BatchItem item(std::move(polled.error()));
      co_await deliver(batches, item);
      co_return;
    }
    if (!polled->info) {
      BatchItem item = protocol_item("PollInfo.info missing");
      co_await deliver(batches, item);
      co_return;
    }
    // Every answer lists all endpoints so far; only those past the count are new.
    auto& listed = polled->info->endpoint;
    if (listed.size() > sent) {
      for (std::size_t i = sent; i < listed.size(); ++i)
        if (endpoints.try_send(std::move(listed[i]))) break;
      sent = listed.size();
    }
    next = std::move(polled->flight_descriptor);
  }
}

asio::awaitable<void> do_get_task(FlightClient client, EndpointReceiver endpoints, BatchSender batches, bool ordered,
                                  arrow_ipc::SchemaPtr schema, grpc_retry::Sleeper sleeper) {
  std::deque<pf::FlightEndpoint> pending;
  for (;;) {
    if (co_await endpoints.recv_all(pending) == 0) co_return;
    while (!pending.empty()) {
      pf::FlightEndpoint current = std::move(pending.front());
      pending.pop_front();
      // A refused endpoint is handled as a failed call: the queue waits for
      // further endpoints before it goes on.
      if (!current.location.empty()) {
        BatchItem item = protocol_item("Flight endpoint has a location; only this service's endpoints are read");
        co_await deliver(batches, item);
        break;
      }
      if (!current.ticket) {
        BatchItem item = protocol_item("Flight endpoint did not contain a ticket");
        co_await deliver(batches, item);
        break;
      }
      auto call = co_await client.do_get(*current.ticket);
      if (!call) {
        if (is_migrating(call.error())) {
          if (ordered) {
            pending.push_front(std::move(current));
            const std::chrono::nanoseconds pause = std::chrono::seconds(1);
            co_await sleeper(pause);
          } else {
            pending.push_back(std::move(current));
          }
          continue;
        }
        BatchItem item(std::move(call.error()));
        co_await deliver(batches, item);
        break;
      }
      bool checked = false;
      for (;;) {
        auto item = co_await call->next();
        if (!item) {
          BatchItem failure(std::move(item.error()));
          co_await deliver(batches, failure);
          break;
        }
        if (!*item) break;
        if (!checked) {
          // Batches go out under the result's schema: an answer of other
          // types would have its buffers read as something they are not.
          if (!same_types(*(*item)->schema, *schema)) {
            BatchItem refused = protocol_item("Flight endpoint's data does not match the result's schema");
            co_await deliver(batches, refused);
            break;
          }
          checked = true;
        }
        BatchItem batch(std::move(**item));
        if (!co_await deliver(batches, batch)) break;
      }
    }
  }
}

}  // namespace ostrel_zurud::flight
