#pragma once
// What the buffers of a batch can need, read from its field nodes before any
// buffer is touched: the decompression of a batch is sized and bounded by it,
// and the decoder copies for alignment only the entries the fields use.

#include <cstdint>
#include <span>
#include <vector>

#include "arrow_ipc/types.hpp"
#include "arrow_message_generated.h"
#include "layout.hpp"

namespace arrow_ipc::detail {

// The need of a buffer whose size only other buffers tell: the data of binary
// and string arrays (their offsets) and the variadic buffers of view arrays
// (their views).
constexpr int64_t kVariableNeed = -1;

// The bytes a buffer entry of `spec` can need at `length` values (saturating),
// or kVariableNeed.
int64_t entry_need(const BufferSpec& spec, int64_t length);

// The bytes each buffer entry the fields use can need at the length of its
// field node, in table order, each by entry_need. A batch whose walk cannot
// go on (too few nodes or buffers, a bad variadic count, nesting past
// max_depth) ends the list there: the decoder reports it when it gets there,
// and the entries after it are used by no field.
std::vector<int64_t> buffer_needs(std::span<const Field> fields, const oz::arrow::flatbuf::RecordBatch& rb,
                                  MetadataVersion version, int max_depth);

}  // namespace arrow_ipc::detail
