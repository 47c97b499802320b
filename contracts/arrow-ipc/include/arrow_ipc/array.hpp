#pragma once
// Decoded, validated arrays. Buffers are held in the order and number the C
// data interface expects for the type, so export only hands out pointers.

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow_ipc/buffer.hpp"
#include "arrow_ipc/types.hpp"

namespace arrow_ipc {

struct ArrayData;
using ArrayPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
  int64_t length = 0;
  int64_t null_count = 0;
  // An empty validity buffer means "all valid". Data buffers that are empty
  // are exported as a pointer to static zeros.
  std::vector<Buffer> buffers;
  std::vector<ArrayPtr> children;
  // The dictionary in force for this array (dictionary-encoded fields only).
  ArrayPtr dictionary;
};

struct RecordBatch {
  SchemaPtr schema;
  int64_t length = 0;
  std::vector<ArrayPtr> columns;
};

}  // namespace arrow_ipc
