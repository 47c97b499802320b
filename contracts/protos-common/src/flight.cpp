/*
 * Binds the Flight messages to their wire fields, one table per message. A row ties a field number
 * and a wire kind to a struct member, so decoding and encoding follow the same description.
 * Messages nest through the message rows: a PollInfo holds a FlightInfo, which holds endpoints
 * with their tickets and locations. The body of FlightData has number 1000, so its key is 1000 * 8
 * + 2 = 8002 and takes two bytes, c2 3e.
 */
#include "protos_common/flight.hpp"

#include "protos_common/codec.hpp"

namespace protos_common::flight {
using namespace codec;

// The number and kind in a row fix the bytes on the wire, so changing either breaks peers that use
// the old ones. The quoted names do not travel; they appear in the path of a decode error.
OZ_PROTO_DEFINE(Timestamp, "Timestamp", plain<1, Kind::Int64, &Timestamp::seconds>("seconds"),
                plain<2, Kind::Int32, &Timestamp::nanos>("nanos"))

OZ_PROTO_DEFINE(FlightDescriptor, "FlightDescriptor", plain<1, Kind::Enum, &FlightDescriptor::type>("type"),
                plain<2, Kind::Bytes, &FlightDescriptor::cmd>("cmd"),
                repeated<3, Kind::String, &FlightDescriptor::path>("path"))

OZ_PROTO_DEFINE(Ticket, "Ticket", plain<1, Kind::Bytes, &Ticket::ticket>("ticket"))

OZ_PROTO_DEFINE(Location, "Location", plain<1, Kind::String, &Location::uri>("uri"))

OZ_PROTO_DEFINE(FlightEndpoint, "FlightEndpoint", message<1, &FlightEndpoint::ticket>("ticket"),
                repeated_message<2, &FlightEndpoint::location>("location"),
                message<3, &FlightEndpoint::expiration_time>("expiration_time"),
                plain<4, Kind::Bytes, &FlightEndpoint::app_metadata>("app_metadata"))

OZ_PROTO_DEFINE(FlightInfo, "FlightInfo", plain<1, Kind::Bytes, &FlightInfo::schema>("schema"),
                message<2, &FlightInfo::flight_descriptor>("flight_descriptor"),
                repeated_message<3, &FlightInfo::endpoint>("endpoint"),
                plain<4, Kind::Int64, &FlightInfo::total_records>("total_records"),
                plain<5, Kind::Int64, &FlightInfo::total_bytes>("total_bytes"),
                plain<6, Kind::Bool, &FlightInfo::ordered>("ordered"),
                plain<7, Kind::Bytes, &FlightInfo::app_metadata>("app_metadata"))

OZ_PROTO_DEFINE(PollInfo, "PollInfo", message<1, &PollInfo::info>("info"),
                message<2, &PollInfo::flight_descriptor>("flight_descriptor"),
                optional<3, Kind::Double, &PollInfo::progress>("progress"),
                message<4, &PollInfo::expiration_time>("expiration_time"))

OZ_PROTO_DEFINE(FlightData, "FlightData", message<1, &FlightData::flight_descriptor>("flight_descriptor"),
                plain<2, Kind::Bytes, &FlightData::data_header>("data_header"),
                plain<3, Kind::Bytes, &FlightData::app_metadata>("app_metadata"),
                plain<1000, Kind::Bytes, &FlightData::data_body>("data_body"))

}  // namespace protos_common::flight
