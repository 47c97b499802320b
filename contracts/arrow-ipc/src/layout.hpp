#pragma once
// What the readers need to know of each type.

#include <cstdint>

#include "arrow_ipc/types.hpp"

namespace arrow_ipc::detail {

// What the readers need to know of a type id, one line per type.
enum class ValueWidth : uint8_t {
  None,       // no fixed-width values
  Bits,       // bit_width / 8 bytes
  Eight,      // 64-bit values
  Interval,   // by the interval unit
  ByteWidth,  // byte_width bytes
};
struct TypeTraits {
  bool validity;  // has a validity buffer in the C interface
  bool delta;     // dictionaries of these values may grow by deltas
  ValueWidth width;
};

constexpr TypeTraits traits_of(TypeId id) {
  using W = ValueWidth;
  switch (id) {
    case TypeId::Null: return {false, false, W::None};
    case TypeId::Bool: return {true, true, W::None};
    case TypeId::Int: return {true, true, W::Bits};
    case TypeId::Float: return {true, true, W::Bits};
    case TypeId::Decimal: return {true, true, W::Bits};
    case TypeId::Date: return {true, true, W::Bits};
    case TypeId::Time: return {true, true, W::Bits};
    case TypeId::Timestamp: return {true, true, W::Eight};
    case TypeId::Duration: return {true, true, W::Eight};
    case TypeId::Interval: return {true, true, W::Interval};
    case TypeId::Binary: return {true, true, W::None};
    case TypeId::LargeBinary: return {true, true, W::None};
    case TypeId::Utf8: return {true, true, W::None};
    case TypeId::LargeUtf8: return {true, true, W::None};
    case TypeId::BinaryView: return {true, false, W::None};
    case TypeId::Utf8View: return {true, false, W::None};
    case TypeId::FixedSizeBinary: return {true, true, W::ByteWidth};
    case TypeId::List: return {true, false, W::None};
    case TypeId::LargeList: return {true, false, W::None};
    case TypeId::ListView: return {true, false, W::None};
    case TypeId::LargeListView: return {true, false, W::None};
    case TypeId::FixedSizeList: return {true, false, W::None};
    case TypeId::Struct: return {true, false, W::None};
    case TypeId::Map: return {true, false, W::None};
    case TypeId::Union: return {false, false, W::None};
    case TypeId::RunEndEncoded: return {false, false, W::None};
  }
  return {true, false, W::None};
}

}  // namespace arrow_ipc::detail
