#pragma once
// The conversion of a flatbuffer Schema into the reader's types, for both the
// schema of a FlightInfo and the Schema message that opens a stream.

#include "arrow_ipc/decoder.hpp"
#include "arrow_ipc/error.hpp"
#include "arrow_ipc/types.hpp"
#include "arrow_schema_generated.h"

namespace arrow_ipc::detail {

// Checks every type table, parameter and child count on the way, so that the
// decoding of batches may rely on the fields: a big-endian schema, a type
// nested deeper than options.max_type_depth, a string (a name, a time zone,
// a metadata key or value) that is not UTF-8 and a name or time zone that
// holds a NUL are refused. A dictionary encoding without an index type gets int32. What is copied out of the message (names,
// metadata, fields) is bounded by `message_bytes`, the size of the flatbuffer
// that holds the schema: offsets that reach one string or table many times
// make the schema invalid rather than costly.
Result<SchemaPtr> convert_schema(const oz::arrow::flatbuf::Schema* s, const DecodeOptions& options,
                                 size_t message_bytes);

}  // namespace arrow_ipc::detail
