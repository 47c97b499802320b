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
#include <string>
#include <vector>

#include "bitmap.hpp"
#include "layout.hpp"
#include "type_name.hpp"
#include "unaligned.hpp"

#include "contract_utils/try.hpp"

namespace arrow_ipc::detail {
namespace {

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

}  // namespace

// Both inputs were validated, so their buffers hold what their lengths need;
// only the sums can overflow, and they are checked before anything is
// allocated. Everything that can fail happens before the first byte is
// written, so that a failed delta leaves the dictionary as it was.
Result<ArrayPtr> GrowingDictionary::append(const Field& value_field, const ArrayPtr& base_ptr,
                                           const ArrayData& delta) {
  const ArrayData& base = *base_ptr;
  const DataType& t = value_field.type;
  auto out = std::make_shared<ArrayData>();
  if (__builtin_add_overflow(base.length, delta.length, &out->length)) {
    return fail(Error::ipc("dictionary length overflows"));
  }
  out->null_count = base.null_count + delta.null_count;
  if (t.id == TypeId::Null) return ArrayPtr(std::move(out));
  if (!traits_of(t.id).delta || value_field.dictionary) {
    return fail(Error::not_implemented("dictionary deltas of " + type_name(t) + " values are not supported"));
  }
  const int64_t n = out->length;
  const bool binary = t.id == TypeId::Binary || t.id == TypeId::Utf8;
  const bool large_binary = t.id == TypeId::LargeBinary || t.id == TypeId::LargeUtf8;

  // The sizes of the merged buffers, in the order of ArrayData::buffers.
  int64_t base_bytes = 0, delta_bytes = 0;  // the data of binary values
  std::vector<int64_t> need{bitmap_bytes(n)};
  if (t.id == TypeId::Bool) {
    need.push_back(bitmap_bytes(n));
  } else if (binary || large_binary) {
    const uint64_t max = binary ? uint64_t{std::numeric_limits<int32_t>::max()}
                                : uint64_t{std::numeric_limits<int64_t>::max()};
    base_bytes = binary ? last_offset<int32_t>(base) - first_offset<int32_t>(base)
                        : last_offset<int64_t>(base) - first_offset<int64_t>(base);
    delta_bytes = binary ? last_offset<int32_t>(delta) - first_offset<int32_t>(delta)
                         : last_offset<int64_t>(delta) - first_offset<int64_t>(delta);
    if (static_cast<uint64_t>(base_bytes) + static_cast<uint64_t>(delta_bytes) > max) {
      return fail(Error::not_implemented("field '" + value_field.name +
                                         "': the merged dictionary is too large for its offsets"));
    }
    need.push_back((n + 1) * (binary ? 4 : 8));
    need.push_back(base_bytes + delta_bytes);
  } else {
    need.push_back(n * fixed_byte_width(t));
  }

  // The base is ours to write past when it is the last dictionary merged
  // here: its buffers are those regions, and whoever holds it keeps them.
  auto last = last_.lock();
  const bool own = last && last.get() == &base && regions_.size() == need.size();
  std::vector<Target> targets(need.size());
  const bool nulls = out->null_count > 0;
  for (size_t k = nulls ? 0 : 1; k < need.size(); ++k) {
    // Without nulls so far the base has no bitmap of ours, whatever it holds.
    const bool have = own && (k != 0 || base.null_count > 0);
    auto target = have ? target_for(true, regions_[k].data, regions_[k].capacity, base.buffers[k], need[k])
                       : target_for(false, nullptr, 0, Buffer(), need[k]);
    if (!target) return fail(target.error());
    targets[k] = std::move(*target);
  }
  out->buffers.reserve(need.size());

  // Nothing fails from here on.
  if (nulls) {
    uint8_t* bits = targets[0].data;
    if (targets[0].fresh) {
      if (base.null_count == 0) set_bits(bits, 0, base.length);
      else write_bits(bits, 0, base.buffers[0].data(), base.length);
    }
    if (delta.null_count == 0) set_bits(bits, base.length, delta.length);
    else write_bits(bits, base.length, delta.buffers[0].data(), delta.length);
  }
  uint8_t* values = targets[1].data;
  if (t.id == TypeId::Bool) {
    if (targets[1].fresh) write_bits(values, 0, base.buffers[1].data(), base.length);
    write_bits(values, base.length, delta.buffers[1].data(), delta.length);
  } else if (binary || large_binary) {
    auto copy_data = [&](const ArrayData& x, int64_t at, int64_t bytes, int64_t first) {
      if (bytes) std::memcpy(targets[2].data + at, x.buffers[2].data() + first, static_cast<size_t>(bytes));
    };
    if (binary) {
      if (targets[1].fresh) {
        std::memset(values, 0, sizeof(int32_t));
        write_offsets<int32_t>(values, 0, base, 0);
      }
      if (targets[2].fresh) copy_data(base, 0, base_bytes, first_offset<int32_t>(base));
      write_offsets<int32_t>(values, base.length, delta, static_cast<int32_t>(base_bytes));
      copy_data(delta, base_bytes, delta_bytes, first_offset<int32_t>(delta));
    } else {
      if (targets[1].fresh) {
        std::memset(values, 0, sizeof(int64_t));
        write_offsets<int64_t>(values, 0, base, 0);
      }
      if (targets[2].fresh) copy_data(base, 0, base_bytes, first_offset<int64_t>(base));
      write_offsets<int64_t>(values, base.length, delta, base_bytes);
      copy_data(delta, base_bytes, delta_bytes, first_offset<int64_t>(delta));
    }
  } else {
    const int64_t w = fixed_byte_width(t);
    const int64_t kept = base.length * w, added = delta.length * w;
    if (targets[1].fresh && kept) std::memcpy(values, base.buffers[1].data(), static_cast<size_t>(kept));
    if (added) std::memcpy(values + kept, delta.buffers[1].data(), static_cast<size_t>(added));
  }

  std::vector<Region> regions(need.size());
  for (size_t k = 0; k < need.size(); ++k) {
    if (!targets[k].data) {  // no bitmap while there are no nulls
      out->buffers.emplace_back();
      continue;
    }
    out->buffers.emplace_back(std::move(targets[k].owner), targets[k].data, need[k]);
    regions[k] = Region{targets[k].data, targets[k].capacity};
  }
  regions_ = std::move(regions);
  ArrayPtr merged(std::move(out));
  last_ = merged;
  return merged;
}

}  // namespace arrow_ipc::detail
