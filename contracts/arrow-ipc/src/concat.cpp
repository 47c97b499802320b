// Appending a dictionary delta to the dictionary in force. This is the one
// place the reader copies data: arrays exported earlier keep the old values,
// so the merged dictionary has to be a new array.

#include <limits>
#include <string>

#include "bitmap.hpp"
#include "internal.hpp"

#include "contract_utils/try.hpp"

namespace arrow_ipc::detail {
namespace {

// Without nulls the bitmap may be an empty buffer, so it is not read.
bool valid_at(const ArrayData& a, int64_t i) { return a.null_count == 0 || bit_is_set(a.buffers[0].data(), i); }

// Both inputs were validated, so their sizes hold; only the sums can overflow,
// and concat_arrays checks the sum of the lengths before any of these runs.
Result<Buffer> concat_validity(const ArrayData& a, const ArrayData& b, int64_t length) {
  // No bitmap is made when neither side has nulls. Otherwise allocate returns zeroed memory, so
  // only the valid slots are set and the nulls are left as they are.
  if (a.null_count == 0 && b.null_count == 0) return Buffer();
  uint8_t* out = nullptr;
  auto bits = OZ_TRY(Buffer::allocate(bitmap_bytes(length), &out));
  for (int64_t i = 0; i < a.length; ++i) {
    if (valid_at(a, i)) set_bit(out, i);
  }
  for (int64_t i = 0; i < b.length; ++i) {
    if (valid_at(b, i)) set_bit(out, a.length + i);
  }
  return bits;
}

// Copies bit by bit because b can begin in the middle of a byte: after 3 bits of a, bit 0 of b
// becomes bit 3.
Result<Buffer> concat_bits(const Buffer& a, int64_t a_len, const Buffer& b, int64_t b_len) {
  uint8_t* out = nullptr;
  auto bits = OZ_TRY(Buffer::allocate(bitmap_bytes(a_len + b_len), &out));
  for (int64_t i = 0; i < a_len; ++i) {
    if (bit_is_set(a.data(), i)) set_bit(out, i);
  }
  for (int64_t i = 0; i < b_len; ++i) {
    if (bit_is_set(b.data(), i)) set_bit(out, a_len + i);
  }
  return bits;
}

Result<Buffer> concat_bytes(const uint8_t* a, int64_t a_size, const uint8_t* b, int64_t b_size) {
  uint8_t* out = nullptr;
  auto buffer = OZ_TRY(Buffer::allocate(a_size + b_size, &out));
  if (a_size) std::memcpy(out, a, static_cast<size_t>(a_size));
  if (b_size) std::memcpy(out + a_size, b, static_cast<size_t>(b_size));
  return buffer;
}

// The offsets of an input need not start at 0, so each is rebased and then moved behind the data
// before it. With a at {2, 3, 5} and b at {4, 4, 7}, each has 3 bytes of data in use, and the
// merged offsets are {0, 1, 3, 3, 6}. Only the bytes between the first and last offset are copied.
template <class T>
Status concat_binary(const Field& field, const ArrayData& a, const ArrayData& b, ArrayData& out) {
  // An array of no values may have an empty offsets buffer, so it is not read.
  auto first = [](const ArrayData& x) -> T { return x.length == 0 ? 0 : load<T>(x.buffers[1].data()); };
  auto last = [](const ArrayData& x) -> T {
    return x.length == 0 ? 0 : load<T>(x.buffers[1].data() + x.length * sizeof(T));
  };
  int64_t a_bytes = static_cast<int64_t>(last(a) - first(a));
  int64_t b_bytes = static_cast<int64_t>(last(b) - first(b));
  // The sum is taken unsigned, where two non-negative int64_t values cannot wrap. For 32-bit
  // offsets the limit is 2147483647 bytes.
  if (static_cast<uint64_t>(a_bytes) + static_cast<uint64_t>(b_bytes) >
      static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    return fail(Error::not_implemented("field '" + field.name + "': the merged dictionary is too large for its offsets"));
  }
  uint8_t* offsets = nullptr;
  auto offsets_buffer = Buffer::allocate((out.length + 1) * static_cast<int64_t>(sizeof(T)), &offsets);
  if (!offsets_buffer) return fail(offsets_buffer.error());
  T at = 0;
  std::memcpy(offsets, &at, sizeof(T));
  // `slot` runs on across both inputs and starts after the leading 0, so b's first offset, which
  // equals a's end, is not written twice.
  int64_t slot = 1;
  for (const ArrayData* x : {&a, &b}) {
    T base = first(*x);
    for (int64_t i = 1; i <= x->length; ++i, ++slot) {
      T v = static_cast<T>(load<T>(x->buffers[1].data() + i * sizeof(T)) - base + at);
      std::memcpy(offsets + slot * sizeof(T), &v, sizeof(T));
    }
    at = static_cast<T>(at + (last(*x) - base));
  }
  auto data = concat_bytes(a.buffers[2].data() + first(a), a_bytes, b.buffers[2].data() + first(b), b_bytes);
  if (!data) return fail(data.error());
  out.buffers.push_back(std::move(*offsets_buffer));
  out.buffers.push_back(std::move(*data));
  return {};
}

Status concat_fixed(const DataType& t, const ArrayData& a, const ArrayData& b, ArrayData& out) {
  int64_t w = fixed_byte_width(t);
  auto data = concat_bytes(a.buffers[1].data(), a.length * w, b.buffers[1].data(), b.length * w);
  if (!data) return fail(data.error());
  out.buffers.push_back(std::move(*data));
  return {};
}

Status concat_bool(const ArrayData& a, const ArrayData& b, ArrayData& out) {
  auto bits = concat_bits(a.buffers[1], a.length, b.buffers[1], b.length);
  if (!bits) return fail(bits.error());
  out.buffers.push_back(std::move(*bits));
  return {};
}

}  // namespace

// Builds the merged array with a's values first, so indices into the old dictionary keep their
// meaning. The buffers are appended in layout order, validity and then the data, and `out->length`
// is set before the helpers run, as concat_binary sizes its offsets by it.
Result<ArrayPtr> concat_arrays(const Field& value_field, const ArrayData& a, const ArrayData& b) {
  const DataType& t = value_field.type;
  auto out = std::make_shared<ArrayData>();
  if (__builtin_add_overflow(a.length, b.length, &out->length)) return fail(Error::ipc("dictionary length overflows"));
  out->null_count = a.null_count + b.null_count;
  // Null values have no buffers; the length and null count are all there is.
  if (t.id == TypeId::Null) return ArrayPtr(std::move(out));
  if (!traits_of(t.id).delta || value_field.dictionary) {
    return fail(Error::not_implemented("dictionary deltas of " + type_name(t) + " values are not supported"));
  }
  auto validity = concat_validity(a, b, out->length);
  if (!validity) return fail(validity.error());
  out->buffers.push_back(std::move(*validity));
  Status st;
  if (t.id == TypeId::Bool) st = concat_bool(a, b, *out);
  else if (t.id == TypeId::Binary || t.id == TypeId::Utf8) st = concat_binary<int32_t>(value_field, a, b, *out);
  else if (t.id == TypeId::LargeBinary || t.id == TypeId::LargeUtf8) st = concat_binary<int64_t>(value_field, a, b, *out);
  else st = concat_fixed(t, a, b, *out);
  if (!st) return fail(st.error());
  return ArrayPtr(std::move(out));
}

}  // namespace arrow_ipc::detail
