#pragma once
// The validation of decoded arrays before they are handed out.

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/error.hpp"
#include "arrow_ipc/types.hpp"
#include "prechecked.hpp"

namespace arrow_ipc::detail {

// Checks an array against its field's type: buffer sizes against lengths,
// offsets and views inside their data, views' prefixes and inline padding,
// child lengths, union type ids and offsets, run ends, dictionary indices, and
// no null among a map's entries or keys. The dictionary values of a dictionary-encoded array were validated
// when their batch was decoded.
Status validate_array(const Field& field, const ArrayData& array, const PrecheckedBuffers& prechecked = {});

}  // namespace arrow_ipc::detail
