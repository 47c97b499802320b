#pragma once
// The error of a Flight call or of decoding its answer, and its renderings
// (client.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "arrow_ipc/error.hpp"
#include "client_core/error.hpp"
#include "protos_common/flight.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::flight {

namespace rpc = protos_common::rpc;
namespace pf = protos_common::flight;

inline constexpr std::string_view kMigratingPartition = "Migrating Partition";

// The error of a Flight call or of decoding its answer.
struct FlightError {
  enum class Kind { Status, Arrow, Protocol, External };
  Kind kind = Kind::Protocol;
  rpc::Status status;                  // Kind::Status
  std::optional<arrow_ipc::Error> arrow;  // Kind::Arrow
  std::string message;                 // Kind::Protocol, Kind::External

  static FlightError of_status(rpc::Status s) { return {Kind::Status, std::move(s), std::nullopt, {}}; }
  static FlightError of_arrow(arrow_ipc::Error e) { return {Kind::Arrow, {}, std::move(e), {}}; }
  static FlightError protocol(std::string t) { return {Kind::Protocol, {}, std::nullopt, std::move(t)}; }

  // "Protocol error: ...", "Arrow error: ...", or the status's rendering.
  std::string text() const;
  // The standard conversion for the reader: a status becomes an I/O error, a
  // protocol error an IPC error, an Arrow error stays itself.
  arrow_ipc::Error to_arrow() const;
};

// For the scan: a status stays a gRPC status, the rest is Other.
client_core::ClientError to_client_error(const FlightError& e);

// "Cancelled, ..." style rendering of a status: code description, ", ", message.
std::string status_display(const rpc::Status& s);

}  // namespace ostrel_zurud::flight
