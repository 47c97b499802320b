/*
 * Maps a field to the buffer-table entries its arrays take, and an entry to the least bytes it
 * holds. layout_of adds the validity entry first, where there is one, and then the entries of the
 * type; the order of its add calls is the order in the table. bytes_needed then takes one of these
 * specs with an array length. Neither keeps state, so callers may ask in any order.
 */
#include "layout.hpp"

#include "bitmap.hpp"

namespace arrow_ipc::detail {
namespace {

constexpr BufferSpec bitmap(BufferRole role, bool kept = true) { return {role, Extent::Bits, 0, kept}; }
constexpr BufferSpec per_value(BufferRole role, int64_t width) { return {role, Extent::PerValue, width, true}; }
constexpr BufferSpec offsets(int64_t width) { return {BufferRole::Offsets, Extent::PerValuePlusOne, width, true}; }
constexpr BufferSpec variable_data() { return {BufferRole::Data, Extent::Variable, 0, true}; }

}  // namespace

size_t Layout::kept_buffers() const {
  size_t n = variadic ? 1 : 0;
  // `kept` adds 0 or 1. A utf8 view gives 3: validity, views and the one buffer of variadic sizes.
  for (const BufferSpec& spec : buffers()) n += spec.kept;
  return n;
}

std::optional<Layout> layout_of(const Field& field, MetadataVersion version) {
  Layout out;
  // Nothing checks the index against the three slots. A dense union under V4 fills them all:
  // validity, type ids, offsets.
  auto add = [&out](BufferSpec spec) { out.buffer[out.buffer_count++] = spec; };
  // This comes before the type switch because a batch holds only indices for such a field,
  // whatever its value type. An 8-bit index gives a width of 1 byte.
  if (field.dictionary) {
    add(bitmap(BufferRole::Validity));
    add(per_value(BufferRole::Data, field.dictionary->index_type.bit_width / 8));
    return out;
  }
  const DataType& t = field.type;
  const bool validity = traits_of(t.id).validity;
  // Under the old metadata version every type but null has a validity entry.
  if (validity || (version == MetadataVersion::V4 && t.id != TypeId::Null)) {
    add(bitmap(BufferRole::Validity, validity));
  }
  switch (t.id) {
    case TypeId::Null:
      return out;
    case TypeId::Bool:
      add(bitmap(BufferRole::Data));
      return out;
    case TypeId::Int:
    case TypeId::Float:
    case TypeId::Decimal:
    case TypeId::Date:
    case TypeId::Time:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Interval:
    case TypeId::FixedSizeBinary:
      add(per_value(BufferRole::Data, fixed_byte_width(t)));
      return out;
    case TypeId::Binary:
    case TypeId::Utf8:
      add(offsets(4));
      add(variable_data());
      return out;
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      add(offsets(8));
      add(variable_data());
      return out;
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      add(per_value(BufferRole::Views, 16));
      out.variadic = true;
      return out;
    case TypeId::List:
    case TypeId::Map:
      add(offsets(4));
      out.children = true;
      return out;
    case TypeId::LargeList:
      add(offsets(8));
      out.children = true;
      return out;
    case TypeId::ListView:
    case TypeId::LargeListView: {
      const int64_t width = t.id == TypeId::ListView ? 4 : 8;
      add(per_value(BufferRole::Offsets, width));
      add(per_value(BufferRole::Sizes, width));
      out.children = true;
      return out;
    }
    case TypeId::FixedSizeList:
    case TypeId::Struct:
      out.children = true;
      return out;
    case TypeId::Union:
      add(per_value(BufferRole::TypeIds, 1));
      if (t.dense) add(per_value(BufferRole::Offsets, 4));
      out.children = true;
      out.own_nulls = false;
      return out;
    case TypeId::RunEndEncoded:
      out.children = true;
      out.own_nulls = false;
      return out;
  }
  return std::nullopt;
}

std::optional<int64_t> bytes_needed(const BufferSpec& spec, int64_t length) {
  int64_t values = length, bytes;
  switch (spec.extent) {
    case Extent::Bits:
      return bitmap_bytes(length);
    case Extent::PerValuePlusOne:
      // Three rows of 4-byte offsets need (3 + 1) * 4 = 16 bytes. The addition is checked too,
      // since a length of INT64_MAX would overflow before the multiplication.
      if (__builtin_add_overflow(length, 1, &values)) return std::nullopt;
      [[fallthrough]];
    case Extent::PerValue:
      if (__builtin_mul_overflow(values, spec.width, &bytes)) return std::nullopt;
      return bytes;
    case Extent::Variable:
      return 0;
  }
  return 0;
}

}  // namespace arrow_ipc::detail
