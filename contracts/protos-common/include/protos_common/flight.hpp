#pragma once
// The Arrow Flight messages of the PollFlightInfo and DoGet calls (schema:
// proto/arrow/flight/protocol/flight.proto; the public protocol's numbers).
// Decoded from Bytes, FlightData's header and body point into the received
// buffer without a copy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protos_common/bytes.hpp"
#include "protos_common/message.hpp"

namespace protos_common::flight {

inline constexpr std::string_view kServiceName = "arrow.flight.protocol.FlightService";

// The layout of the standard protobuf Timestamp.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  OZ_PROTO_MESSAGE(Timestamp);
};

struct FlightDescriptor {
  static constexpr std::int32_t kUnknown = 0, kPath = 1, kCmd = 2;
  std::int32_t type = 0;
  Bytes cmd;
  std::vector<std::string> path;
  OZ_PROTO_MESSAGE(FlightDescriptor);
};

struct Ticket {
  Bytes ticket;
  OZ_PROTO_MESSAGE(Ticket);
};

struct Location {
  std::string uri;
  OZ_PROTO_MESSAGE(Location);
};

struct FlightEndpoint {
  std::optional<Ticket> ticket;
  std::vector<Location> location;
  std::optional<Timestamp> expiration_time;
  Bytes app_metadata;
  OZ_PROTO_MESSAGE(FlightEndpoint);
};

struct FlightInfo {
  Bytes schema;
  std::optional<FlightDescriptor> flight_descriptor;
  std::vector<FlightEndpoint> endpoint;
  std::int64_t total_records = 0;
  std::int64_t total_bytes = 0;
  bool ordered = false;
  Bytes app_metadata;
  OZ_PROTO_MESSAGE(FlightInfo);
};

struct PollInfo {
  std::optional<FlightInfo> info;
  std::optional<FlightDescriptor> flight_descriptor;
  std::optional<double> progress;
  std::optional<Timestamp> expiration_time;
  OZ_PROTO_MESSAGE(PollInfo);
};

struct FlightData {
  std::optional<FlightDescriptor> flight_descriptor;
  Bytes data_header;
  Bytes app_metadata;
  Bytes data_body;
  OZ_PROTO_MESSAGE(FlightData);
};

}  // namespace protos_common::flight
