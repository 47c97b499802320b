#pragma once
// The layout of each type in a record batch, after nanoarrow's
// ArrowLayoutInit: which entries of the batch's buffer table an array of the
// type takes, in which order, and how many bytes each holds at the array's
// length. The three walks over a batch's buffers take it from here: the
// decoder, which takes the entries (decoder.cpp); the needs walk, which
// bounds them before anything is decompressed (buffer_needs.cpp); and the
// validator, which checks their sizes before export (validate.cpp). A buffer
// that one of them counted and another did not would refuse valid streams,
// or bound the wrong entry of a compressed batch.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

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

// What a buffer holds (the validator's messages name it).
enum class BufferRole : uint8_t { Validity, Data, Offsets, Sizes, Views, TypeIds };

// How the bytes a buffer holds follow from the array's length.
enum class Extent : uint8_t {
  Bits,             // a bit per value
  PerValue,         // `width` bytes per value
  PerValuePlusOne,  // `width` bytes per value and one more (offsets); a
                    // zero-length array may leave the buffer empty
  Variable,         // as many as other buffers say: the data of binary
                    // arrays (by their offsets), the variadic buffers of
                    // view arrays (by their views)
};

struct BufferSpec {
  BufferRole role = BufferRole::Data;
  Extent extent = Extent::Variable;
  int64_t width = 0;  // bytes per value, for PerValue and PerValuePlusOne
  // Whether the array keeps the entry. Under V4 unions and run-end encoded
  // arrays have a validity entry that the C interface has no place for: it
  // is taken from the table and dropped.
  bool kept = true;
};

// An array's part of a batch: the nodes and buffer entries it takes, in the
// order they come in the batch's tables.
struct Layout {
  // Its field node, then these buffer entries.
  std::array<BufferSpec, 3> buffer{};
  uint8_t buffer_count = 0;
  // Then the variadic buffers of view arrays: as many entries as the batch's
  // next variadic buffer count says, each Variable. The array keeps them,
  // and after them one buffer more, of their sizes (an int64 each), that the
  // decoder makes.
  bool variadic = false;
  // Then the nodes and buffers of each child field, in child order.
  bool children = false;
  // Whether the array has a null count of its own: unions and run-end
  // encoded arrays have 0, their nulls being their children's.
  bool own_nulls = true;

  std::span<const BufferSpec> buffers() const { return {buffer.data(), buffer_count}; }
  // Whether the array keeps a validity bitmap, as its buffer 0.
  bool keeps_validity() const {
    return buffer_count > 0 && buffer[0].role == BufferRole::Validity && buffer[0].kept;
  }
  // The buffers an array of this layout holds at least (ArrayData::buffers).
  size_t kept_buffers() const;
};

// The layout of the arrays of `field` in a batch of metadata version
// `version`: of its indices when the field is dictionary-encoded. The buffers
// an array keeps are the same under both versions. nullopt for a type id
// this reader does not know.
std::optional<Layout> layout_of(const Field& field, MetadataVersion version);

// The bytes a buffer of `spec` holds at least at `length` values (length >=
// 0; 0 for Variable, which its length does not bound), or nullopt when their
// number overflows int64.
std::optional<int64_t> bytes_needed(const BufferSpec& spec, int64_t length);

}  // namespace arrow_ipc::detail
