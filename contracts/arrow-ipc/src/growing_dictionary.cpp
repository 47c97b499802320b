// Appending a dictionary delta to the dictionary in force. Batches handed out
// earlier hold the dictionary as it was, and must go on reading exactly that.
// The merged dictionary is therefore written into buffers of its own, with
// room to spare (grown geometrically), and each later delta is written past
// the end of the values before it: an earlier dictionary is a shorter length
// over the same bytes, which no later delta changes. A delta then costs its
// own values; only a buffer that has to grow is copied, and that at most
// about twice the final size in all. The one byte a bitmap shares with the
// next delta is written again, its earlier bits with the values they hold, so
// a consumer reading an earlier batch meanwhile sees its bits unchanged.

#include "growing_dictionary.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitmap.hpp"
#include "contract_utils/try.hpp"
#include "layout.hpp"
#include "type_name.hpp"
#include "unaligned.hpp"

namespace arrow_ipc::detail {
namespace {

using Region = GrowingDictionary::Region;

constexpr int64_t kMaxSize = std::numeric_limits<int64_t>::max();

// Writes the first `n` bits of `src` at bit `at` of `dst`, a byte at a time.
// The bits of `dst` below `at` keep their values; the padding bits after the
// last one written are cleared.
void write_bits(uint8_t* dst, int64_t at, const uint8_t* src, int64_t n) {
  if (n == 0) return;
  uint8_t* out = dst + at / 8;
  const unsigned shift = static_cast<unsigned>(at % 8);
  const int64_t bytes = bitmap_bytes(n);
  if (shift == 0) {
    std::memcpy(out, src, static_cast<size_t>(bytes));
  } else {
    unsigned carry = out[0] & ((1u << shift) - 1);
    for (int64_t i = 0; i < bytes; ++i) {
      out[i] = static_cast<uint8_t>(carry | (static_cast<unsigned>(src[i]) << shift));
      carry = static_cast<unsigned>(src[i]) >> (8 - shift);
    }
    if (bitmap_bytes(shift + n) > bytes) out[bytes] = static_cast<uint8_t>(carry);
  }
  const int64_t end = at + n;
  if (end % 8) dst[end / 8] = static_cast<uint8_t>(dst[end / 8] & ((1u << (end % 8)) - 1));
}

// Sets bits [at, at + n) of `dst`, whole bytes at once; the padding bits after
// them are cleared.
void set_bits(uint8_t* dst, int64_t at, int64_t n) {
  const int64_t end = at + n;
  for (; at < end && at % 8; ++at) set_bit(dst, at);
  const int64_t whole = (end - at) / 8;
  if (whole) std::memset(dst + at / 8, 0xFF, static_cast<size_t>(whole));
  at += whole * 8;
  if (at < end) dst[at / 8] = static_cast<uint8_t>((1u << (end - at)) - 1);
  else if (end % 8) dst[end / 8] = static_cast<uint8_t>(dst[end / 8] & ((1u << (end % 8)) - 1));
}

// The bytes of buffer `k` of the merged dictionary: where the base's bytes
// already lie when the base was merged here and there is room, otherwise a
// new allocation into which the caller writes the base's values again.
struct Target {
  uint8_t* data = nullptr;
  int64_t capacity = 0;
  std::shared_ptr<const void> owner;
  bool fresh = false;
};

Result<Target> target_for(bool own, uint8_t* data, int64_t capacity, const Buffer& base, int64_t need) {
  if (own && data && capacity >= need) return Target{data, capacity, base.owner(), false};
  // A dictionary taken over from a message gets exactly what it needs, as a
  // stream with a single delta has no use for more; one that grows again
  // gets twice its room.
  int64_t grown = need;
  if (own && data && capacity <= kMaxSize / 2) grown = std::max(need, 2 * capacity);
  // Every byte handed out is written (bitmaps' padding bits included), so
  // the room is not cleared: pages of it that no delta reaches stay untouched.
  uint8_t* out = nullptr;
  auto buffer = Buffer::allocate_for_overwrite(grown, &out);
  if (!buffer && grown > need) {
    grown = need;
    buffer = Buffer::allocate_for_overwrite(grown, &out);
  }
  if (!buffer) return fail(buffer.error());
  return Target{out, grown, buffer->owner(), true};
}

template <class T>
T first_offset(const ArrayData& x) {
  return x.length == 0 ? 0 : load<T>(x.buffers[1].data());
}

template <class T>
T last_offset(const ArrayData& x) {
  return x.length == 0 ? 0 : load<T>(x.buffers[1].data() + x.length * sizeof(T));
}

// Writes `n` offsets of `x` (from its second on) at slot `slot` of `out`,
// shifted so that the first of `x` lands on `at`.
template <class T>
void write_offsets(uint8_t* out, int64_t slot, const ArrayData& x, T at) {
  const T base = first_offset<T>(x);
  for (int64_t i = 1; i <= x.length; ++i) {
    T v = static_cast<T>(load<T>(x.buffers[1].data() + i * sizeof(T)) - base + at);
    std::memcpy(out + (slot + i) * sizeof(T), &v, sizeof(T));
  }
}

bool is_binary(TypeId id) { return id == TypeId::Binary || id == TypeId::Utf8; }
bool is_large_binary(TypeId id) { return id == TypeId::LargeBinary || id == TypeId::LargeUtf8; }

// The sizes of the merged buffers, in the order of ArrayData::buffers (the
// layout of the values), and the bytes of binary data each input brings.
struct MergedSizes {
  std::vector<int64_t> need;
  int64_t base_data = 0;
  int64_t delta_data = 0;
};

// The binary data of both inputs, which the offsets of the merged values
// must reach.
template <class T>
Status measure_data(const Field& value_field, const ArrayData& base, const ArrayData& delta, MergedSizes& sizes) {
  sizes.base_data = last_offset<T>(base) - first_offset<T>(base);
  sizes.delta_data = last_offset<T>(delta) - first_offset<T>(delta);
  if (static_cast<uint64_t>(sizes.base_data) + static_cast<uint64_t>(sizes.delta_data) >
      uint64_t{std::numeric_limits<T>::max()}) {
    return fail(Error::not_implemented("field '" + value_field.name +
                                       "': the merged dictionary is too large for its offsets"));
  }
  return {};
}

// What the merged dictionary of `n` values needs, by the layout of its
// values, or why values of its type cannot be merged.
Result<MergedSizes> merged_sizes(const Field& value_field, const ArrayData& base, const ArrayData& delta, int64_t n) {
  const DataType& t = value_field.type;
  if (!traits_of(t.id).delta || value_field.dictionary) {
    return fail(Error::not_implemented("dictionary deltas of " + type_name(t) + " values are not supported"));
  }
  MergedSizes sizes;
  if (is_binary(t.id)) OZ_TRY(measure_data<int32_t>(value_field, base, delta, sizes));
  if (is_large_binary(t.id)) OZ_TRY(measure_data<int64_t>(value_field, base, delta, sizes));
  const std::optional<Layout> layout = layout_of(value_field, MetadataVersion::V5);
  for (const BufferSpec& spec : layout->buffers()) {
    if (spec.extent == Extent::Variable) {
      sizes.need.push_back(sizes.base_data + sizes.delta_data);
      continue;
    }
    // Both inputs hold their values in memory, which keeps this from
    // overflowing; the sum of two lengths is checked all the same.
    const std::optional<int64_t> need = bytes_needed(spec, n);
    if (!need) return fail(Error::ipc("dictionary length overflows"));
    sizes.need.push_back(*need);
  }
  return sizes;
}

// Where each merged buffer is written. `own`: the base is the last
// dictionary merged here, whose buffers are `regions`, and so ours to write
// past (whoever holds it keeps them). Without nulls so far the base has no
// bitmap of ours, whatever it holds; without nulls at all the merged
// dictionary has none.
Result<std::vector<Target>> take_targets(bool own, const std::vector<Region>& regions, const ArrayData& base,
                                         const std::vector<int64_t>& need, bool nulls) {
  std::vector<Target> targets(need.size());
  for (size_t k = nulls ? 0 : 1; k < need.size(); ++k) {
    const bool have = own && (k != 0 || base.null_count > 0);
    auto target = have ? target_for(true, regions[k].data, regions[k].capacity, base.buffers[k], need[k])
                       : target_for(false, nullptr, 0, Buffer(), need[k]);
    if (!target) return fail(target.error());
    targets[k] = std::move(*target);
  }
  return targets;
}

// The validity of the delta after that of the base (written again into a
// fresh bitmap); values without a bitmap are all valid.
void append_validity(const Target& bits, const ArrayData& base, const ArrayData& delta) {
  if (bits.fresh) {
    if (base.null_count == 0) set_bits(bits.data, 0, base.length);
    else write_bits(bits.data, 0, base.buffers[0].data(), base.length);
  }
  if (delta.null_count == 0) set_bits(bits.data, base.length, delta.length);
  else write_bits(bits.data, base.length, delta.buffers[0].data(), delta.length);
}

void append_booleans(const Target& values, const ArrayData& base, const ArrayData& delta) {
  if (values.fresh) write_bits(values.data, 0, base.buffers[1].data(), base.length);
  write_bits(values.data, base.length, delta.buffers[1].data(), delta.length);
}

// The offsets of the delta after those of the base, shifted past the base's
// data, and the data after the base's.
template <class T>
void append_binary(const Target& offsets, const Target& data, const ArrayData& base, const ArrayData& delta,
                   const MergedSizes& sizes) {
  auto copy_data = [&](const ArrayData& x, int64_t at, int64_t bytes) {
    if (bytes) std::memcpy(data.data + at, x.buffers[2].data() + first_offset<T>(x), static_cast<size_t>(bytes));
  };
  if (offsets.fresh) {
    std::memset(offsets.data, 0, sizeof(T));
    write_offsets<T>(offsets.data, 0, base, 0);
  }
  if (data.fresh) copy_data(base, 0, sizes.base_data);
  write_offsets<T>(offsets.data, base.length, delta, static_cast<T>(sizes.base_data));
  copy_data(delta, sizes.base_data, sizes.delta_data);
}

void append_fixed(const Target& values, const ArrayData& base, const ArrayData& delta, int64_t width) {
  const int64_t kept = base.length * width, added = delta.length * width;
  if (values.fresh && kept) std::memcpy(values.data, base.buffers[1].data(), static_cast<size_t>(kept));
  if (added) std::memcpy(values.data + kept, delta.buffers[1].data(), static_cast<size_t>(added));
}

void append_values(const DataType& t, const std::vector<Target>& targets, const ArrayData& base,
                   const ArrayData& delta, const MergedSizes& sizes) {
  if (t.id == TypeId::Bool) {
    append_booleans(targets[1], base, delta);
  } else if (is_binary(t.id)) {
    append_binary<int32_t>(targets[1], targets[2], base, delta, sizes);
  } else if (is_large_binary(t.id)) {
    append_binary<int64_t>(targets[1], targets[2], base, delta, sizes);
  } else {
    append_fixed(targets[1], base, delta, fixed_byte_width(t));
  }
}

// The merged dictionary over its targets (`out` has room for their
// buffers), and their regions in `regions`.
ArrayPtr hand_out(std::shared_ptr<ArrayData> out, std::vector<Target>& targets, const std::vector<int64_t>& need,
                  std::vector<Region>& regions) {
  regions.assign(need.size(), Region{});
  for (size_t k = 0; k < need.size(); ++k) {
    if (!targets[k].data) {  // no bitmap while there are no nulls
      out->buffers.emplace_back();
      continue;
    }
    out->buffers.emplace_back(std::move(targets[k].owner), targets[k].data, need[k]);
    regions[k] = Region{targets[k].data, targets[k].capacity};
  }
  return ArrayPtr(std::move(out));
}

}  // namespace

// Both inputs were validated, so their buffers hold what their lengths need;
// only the sums can overflow, and they are checked before anything is
// allocated. Everything that can fail happens before the first byte is
// written, so that a failed delta leaves the dictionary as it was.
Result<ArrayPtr> GrowingDictionary::append(const Field& value_field, const ArrayPtr& base_ptr,
                                           const ArrayData& delta) {
  const ArrayData& base = *base_ptr;
  auto out = std::make_shared<ArrayData>();
  if (__builtin_add_overflow(base.length, delta.length, &out->length)) {
    return fail(Error::ipc("dictionary length overflows"));
  }
  out->null_count = base.null_count + delta.null_count;
  if (value_field.type.id == TypeId::Null) return ArrayPtr(std::move(out));
  const MergedSizes sizes = OZ_TRY(merged_sizes(value_field, base, delta, out->length));
  auto last = last_.lock();
  const bool own = last && last.get() == &base && regions_.size() == sizes.need.size();
  std::vector<Target> targets = OZ_TRY(take_targets(own, regions_, base, sizes.need, out->null_count > 0));
  out->buffers.reserve(sizes.need.size());
  // Nothing fails from here on.
  if (out->null_count > 0) append_validity(targets[0], base, delta);
  append_values(value_field.type, targets, base, delta, sizes);
  std::vector<Region> regions;
  ArrayPtr merged = hand_out(std::move(out), targets, sizes.need, regions);
  regions_ = std::move(regions);
  last_ = merged;
  return merged;
}

}  // namespace arrow_ipc::detail
