// Full validation of decoded arrays. Consumers of the C data interface trust
// every offset, length and index they are given, so anything a peer could get
// wrong is checked here, before export. The buffers an array has and the
// bytes each must hold at its length come from the layout of its type
// (layout.hpp); the checks of their contents are written here: null counts
// against bitmaps, offsets in order and inside their data, views, union type
// ids and offsets, run ends, dictionary indices, and what the format forbids
// though the bytes decode: nulls among a map's entries or keys.

#include "validate.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "bitmap.hpp"
#include "layout.hpp"
#include "type_name.hpp"
#include "unaligned.hpp"

#include "contract_utils/try.hpp"

namespace arrow_ipc::detail {

// validate_array without setting up the prechecked buffers, for the children.
Status validate_node(const Field& field, const ArrayData& a);

namespace {

tl::unexpected<Error> invalid(const Field& field, const std::string& what) {
  return fail(Error::ipc("invalid array for field '" + field.name + "' (" + type_name(field.type) + "): " + what));
}

bool mul(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

Status expect_buffers(const Field& field, const ArrayData& a, size_t n) {
  if (a.buffers.size() < n) {
    return invalid(field, "expected " + std::to_string(n) + " buffers but found " + std::to_string(a.buffers.size()));
  }
  return {};
}

Status expect_children(const Field& field, const ArrayData& a) {
  if (a.children.size() != field.type.children.size()) {
    return invalid(field, "expected " + std::to_string(field.type.children.size()) + " children but found " +
                              std::to_string(a.children.size()));
  }
  return {};
}

Status check_bytes(const Field& field, const Buffer& b, int64_t needed, const char* what) {
  if (b.size() < needed) {
    return invalid(field, std::string("the ") + what + " buffer has " + std::to_string(b.size()) +
                              " bytes but at least " + std::to_string(needed) + " are needed");
  }
  return {};
}

const char* role_name(BufferRole role) {
  switch (role) {
    case BufferRole::Validity: return "validity";
    case BufferRole::Data: return "data";
    case BufferRole::Offsets: return "offsets";
    case BufferRole::Sizes: return "sizes";
    case BufferRole::Views: return "views";
    case BufferRole::TypeIds: return "type ids";
  }
  return "?";
}

// What a length too large for the bytes of a buffer is reported as.
const char* overflow_text(const BufferSpec& spec) {
  if (spec.extent == Extent::PerValuePlusOne) return "length overflows the offsets size";
  if (spec.role == BufferRole::Data) return "length overflows the data size";
  return "length overflows";
}

// The buffers and children of the array's layout are there: the decoder
// makes them so, and the checks below read them.
Status check_shape(const Field& field, const ArrayData& a, const Layout& layout) {
  OZ_TRY(expect_buffers(field, a, layout.kept_buffers()));
  if (layout.children) OZ_TRY(expect_children(field, a));
  return {};
}

// Consumers take the null count as given (a count of 0 means every value is
// valid, whatever the bitmap says), so a count the bitmap contradicts would
// make them skip or misreport nulls.
Status check_validity(const Field& field, const ArrayData& a, const Layout& layout) {
  if (!layout.keeps_validity() || a.null_count == 0) return {};  // the bitmap is not exported then
  if (a.buffers[0].empty()) {
    return invalid(field, std::to_string(a.null_count) + " nulls but no validity bitmap");
  }
  OZ_TRY(check_bytes(field, a.buffers[0], *bytes_needed(layout.buffer[0], a.length), "validity"));
  const int64_t nulls = a.length - count_set_bits(a.buffers[0].data(), a.length);
  if (nulls != a.null_count) {
    return invalid(field, "expected " + std::to_string(a.null_count) + " nulls by the null count but found " +
                              std::to_string(nulls) + " in the validity bitmap");
  }
  return {};
}

// Each buffer after the bitmap holds at least what the layout says at the
// array's length; the data whose size only other buffers tell is checked
// against them below.
Status check_sizes(const Field& field, const ArrayData& a, const Layout& layout) {
  size_t k = 0;
  for (const BufferSpec& spec : layout.buffers()) {
    if (!spec.kept) continue;
    const Buffer& b = a.buffers[k++];
    if (spec.role == BufferRole::Validity || spec.extent == Extent::Variable) continue;
    // A zero-length array may come without offsets at all.
    if (spec.extent == Extent::PerValuePlusOne && a.length == 0 && b.empty()) continue;
    const std::optional<int64_t> needed = bytes_needed(spec, a.length);
    if (!needed) return invalid(field, overflow_text(spec));
    OZ_TRY(check_bytes(field, b, *needed, role_name(spec.role)));
  }
  return {};
}

// The array's own buffers, in the order of its layout.
Status check_buffers(const Field& field, const ArrayData& a, const Layout& layout) {
  OZ_TRY(check_shape(field, a, layout));
  OZ_TRY(check_validity(field, a, layout));
  return check_sizes(field, a, layout);
}

// The buffers of the batch being validated on this thread that were checked
// in advance (see validate_array).
// process life: none, a thread's own, set only while it validates one batch
thread_local const PrecheckedBuffers* t_prechecked = nullptr;

template <class T>
int64_t prechecked_values(const uint8_t* data) {
  if (!t_prechecked) return 0;
  for (const Prechecked& p : *t_prechecked) {
    if (p.data == data) return sizeof(T) == 4 ? p.int32s : p.int64s;
  }
  return 0;
}

// Offsets (length + 1 of them, by check_sizes) must start at or above 0,
// never decrease and end inside `limit` (the data bytes or the child's
// length). A zero-length array may come without offsets at all.
template <class T>
Status check_offsets(const Field& field, const ArrayData& a, const Buffer& offsets, int64_t limit,
                     const char* limit_name) {
  if (a.length == 0 && offsets.empty()) return {};
  const int64_t n = a.length + 1;
  // Buffers are at least 8-byte aligned (the decoder copies any that are not).
  const T* v = reinterpret_cast<const T*>(offsets.data());
  if (v[0] < 0) return invalid(field, "the first offset " + std::to_string(v[0]) + " is negative");
  if (prechecked_values<T>(offsets.data()) < n) {
    int64_t i = monotonic_prefix(v, n);
    if (i < n) {
      return invalid(field, "offset " + std::to_string(i) + " (" + std::to_string(v[i]) +
                                ") is below the one before it (" + std::to_string(v[i - 1]) + ")");
    }
  }
  T prev = v[a.length];
  if (static_cast<int64_t>(prev) > limit) {
    return invalid(field, "the last offset " + std::to_string(prev) + " is past the end of the " + limit_name +
                              " (" + std::to_string(limit) + ")");
  }
  return {};
}

template <class T>
Status check_list_views(const Field& field, const ArrayData& a, int64_t child_length) {
  const uint8_t* offsets = a.buffers[1].data();
  const uint8_t* sizes = a.buffers[2].data();
  for (int64_t i = 0; i < a.length; ++i) {
    int64_t off = load<T>(offsets + i * sizeof(T));
    int64_t size = load<T>(sizes + i * sizeof(T));
    if (off < 0 || size < 0 || off > child_length || size > child_length - off) {
      return invalid(field, "list view " + std::to_string(i) + " (offset " + std::to_string(off) + ", size " +
                                std::to_string(size) + ") lies outside the child of length " +
                                std::to_string(child_length));
    }
  }
  return {};
}

std::string hex_of(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (size_t i = 0; i < n; ++i) out += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  return out;
}

// Every view lies inside its data. Consumers also compare and hash a value by
// the bytes its view holds inline: an out-of-line view's prefix must be its
// data's first 4 bytes and an inline view's bytes past its size zero, in every
// slot that holds a value (as pyarrow's full validation checks them). Whether
// the bytes of a string view are UTF-8 is left to the consumer, as pyarrow's
// reader leaves it.
Status check_views(const Field& field, const ArrayData& a) {
  // buffers: validity, views, the variadic data buffers, then their sizes.
  int64_t n_data = static_cast<int64_t>(a.buffers.size()) - 3;
  const uint8_t* views = a.buffers[1].data();
  const uint8_t* valid = a.null_count > 0 ? a.buffers[0].data() : nullptr;
  for (int64_t i = 0; i < a.length; ++i) {
    const uint8_t* v = views + i * 16;
    int32_t size = load<int32_t>(v);
    if (size < 0) return invalid(field, "view " + std::to_string(i) + " has negative size " + std::to_string(size));
    const bool value = !valid || bit_is_set(valid, i);
    if (size <= 12) {  // inline
      if (value && std::any_of(v + 4 + size, v + 16, [](uint8_t b) { return b != 0; })) {
        return invalid(field, "view " + std::to_string(i) + " is inline with size " + std::to_string(size) +
                                  " but its padding is not all zero");
      }
      continue;
    }
    int32_t index = load<int32_t>(v + 8);
    int32_t offset = load<int32_t>(v + 12);
    if (index < 0 || index >= n_data) {
      return invalid(field, "view " + std::to_string(i) + " refers to data buffer " + std::to_string(index) +
                                " but there are " + std::to_string(n_data));
    }
    const Buffer& data = a.buffers[2 + static_cast<size_t>(index)];
    if (offset < 0 || offset > data.size() || size > data.size() - offset) {
      return invalid(field, "view " + std::to_string(i) + " (offset " + std::to_string(offset) + ", size " +
                                std::to_string(size) + ") lies outside data buffer " + std::to_string(index) +
                                " of " + std::to_string(data.size()) + " bytes");
    }
    if (value && std::memcmp(v + 4, data.data() + offset, 4) != 0) {
      return invalid(field, "view " + std::to_string(i) + " has the prefix " + hex_of(v + 4, 4) +
                                " but its data starts with " + hex_of(data.data() + offset, 4));
    }
  }
  return {};
}

Status check_children_min_length(const Field& field, const ArrayData& a, int64_t min_length) {
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (a.children[i]->length < min_length) {
      return invalid(field, "child " + std::to_string(i) + " has " + std::to_string(a.children[i]->length) +
                                " values but at least " + std::to_string(min_length) + " are needed");
    }
  }
  return {};
}

Status validate_children(const Field& field, const ArrayData& a) {
  for (size_t i = 0; i < a.children.size(); ++i) {
    OZ_TRY(validate_node(field.type.children[i], *a.children[i]));
  }
  return {};
}

Status check_union(const Field& field, const ArrayData& a) {
  const DataType& t = field.type;
  int8_t child_of[128];
  for (int8_t& c : child_of) c = -1;
  for (size_t i = 0; i < t.type_ids.size(); ++i) child_of[t.type_ids[i]] = static_cast<int8_t>(i);
  const int8_t* ids = reinterpret_cast<const int8_t*>(a.buffers[0].data());
  if (!t.dense) {
    OZ_TRY(check_children_min_length(field, a, a.length));
    for (int64_t i = 0; i < a.length; ++i) {
      if (ids[i] < 0 || child_of[ids[i]] < 0) {
        return invalid(field, "slot " + std::to_string(i) + " has unknown type id " + std::to_string(ids[i]));
      }
    }
    return {};
  }
  const uint8_t* offsets = a.buffers[1].data();
  for (int64_t i = 0; i < a.length; ++i) {
    if (ids[i] < 0 || child_of[ids[i]] < 0) {
      return invalid(field, "slot " + std::to_string(i) + " has unknown type id " + std::to_string(ids[i]));
    }
    int32_t off = load<int32_t>(offsets + i * 4);
    int64_t child_length = a.children[static_cast<size_t>(child_of[ids[i]])]->length;
    if (off < 0 || off >= child_length) {
      return invalid(field, "slot " + std::to_string(i) + " has offset " + std::to_string(off) +
                                " outside child " + std::to_string(child_of[ids[i]]) + " of length " +
                                std::to_string(child_length));
    }
  }
  return {};
}

// Consumers take a map's entries and keys to hold no null, and pyarrow aborts
// the process on one wherever it lies, also where no map reaches: the whole
// of both children counts. Keys of the null type are null, every one. Their
// null counts were held to their bitmaps as the children were validated.
Status check_map_entries(const Field& field, const ArrayData& a) {
  const ArrayData& entries = *a.children[0];
  if (entries.null_count != 0) {
    return invalid(field, "expected no null entries but found " + std::to_string(entries.null_count));
  }
  const Field& key = field.type.children[0].type.children[0];
  const ArrayData& keys = *entries.children[0];
  const int64_t null_keys = key.type.id == TypeId::Null && !key.dictionary ? keys.length : keys.null_count;
  if (null_keys != 0) return invalid(field, "expected no null keys but found " + std::to_string(null_keys));
  return {};
}

template <class T>
Status check_run_ends(const Field& field, const ArrayData& a, const ArrayData& ends) {
  const uint8_t* p = ends.buffers[1].data();
  int64_t prev = 0;
  for (int64_t i = 0; i < ends.length; ++i) {
    int64_t e = load<T>(p + i * sizeof(T));
    if (e <= prev) {
      return invalid(field, "run end " + std::to_string(i) + " (" + std::to_string(e) +
                                ") is not above the one before it (" + std::to_string(prev) + ")");
    }
    prev = e;
  }
  if (prev < a.length) {
    return invalid(field, "the runs cover " + std::to_string(prev) + " values but the array has " +
                              std::to_string(a.length));
  }
  return {};
}

Status check_run_end_encoded(const Field& field, const ArrayData& a) {
  const ArrayData& ends = *a.children[0];
  const ArrayData& values = *a.children[1];
  if (ends.null_count != 0) return invalid(field, "the run ends contain nulls");
  if (values.length < ends.length) {
    return invalid(field, "there are " + std::to_string(ends.length) + " run ends but only " +
                              std::to_string(values.length) + " values");
  }
  if (a.length > 0 && ends.length == 0) return invalid(field, "a non-empty array has no runs");
  switch (field.type.children[0].type.bit_width) {
    case 16: return check_run_ends<int16_t>(field, a, ends);
    case 32: return check_run_ends<int32_t>(field, a, ends);
    default: return check_run_ends<int64_t>(field, a, ends);
  }
}

template <class T>
Status check_indices(const Field& field, const ArrayData& a, int64_t dict_length) {
  const uint8_t* p = a.buffers[1].data();
  const uint8_t* valid = a.null_count > 0 ? a.buffers[0].data() : nullptr;
  for (int64_t i = 0; i < a.length; ++i) {
    if (valid && !bit_is_set(valid, i)) continue;
    T index = load<T>(p + i * sizeof(T));
    bool ok;
    if constexpr (std::is_signed_v<T>) {
      ok = index >= 0 && static_cast<int64_t>(index) < dict_length;
    } else {
      ok = static_cast<uint64_t>(index) < static_cast<uint64_t>(dict_length);
    }
    if (!ok) {
      return invalid(field, "dictionary index " + std::to_string(index) + " at slot " + std::to_string(i) +
                                " is outside the dictionary of " + std::to_string(dict_length) + " values");
    }
  }
  return {};
}

Status check_dictionary_indices(const Field& field, const ArrayData& a) {
  const DataType& index = field.dictionary->index_type;
  if (!a.dictionary) return invalid(field, "no dictionary");
  int64_t n = a.dictionary->length;
  switch (index.bit_width) {
    case 8: return index.is_signed ? check_indices<int8_t>(field, a, n) : check_indices<uint8_t>(field, a, n);
    case 16: return index.is_signed ? check_indices<int16_t>(field, a, n) : check_indices<uint16_t>(field, a, n);
    case 32: return index.is_signed ? check_indices<int32_t>(field, a, n) : check_indices<uint32_t>(field, a, n);
    default: return index.is_signed ? check_indices<int64_t>(field, a, n) : check_indices<uint64_t>(field, a, n);
  }
}

}  // namespace

Status validate_node(const Field& field, const ArrayData& a) {
  if (a.length < 0 || a.null_count < 0 || a.null_count > a.length) {
    return invalid(field, "bad length " + std::to_string(a.length) + " or null count " + std::to_string(a.null_count));
  }
  // The buffers an array keeps, the same under either metadata version.
  const std::optional<Layout> layout = layout_of(field, MetadataVersion::V5);
  if (!layout) return invalid(field, "unknown type");
  if (field.dictionary) {
    OZ_TRY(check_buffers(field, a, *layout));
    return check_dictionary_indices(field, a);
  }
  const DataType& t = field.type;
  switch (t.id) {
    case TypeId::Binary:
    case TypeId::Utf8:
      OZ_TRY(check_buffers(field, a, *layout));
      return check_offsets<int32_t>(field, a, a.buffers[1], a.buffers[2].size(), "data");
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      OZ_TRY(check_buffers(field, a, *layout));
      return check_offsets<int64_t>(field, a, a.buffers[1], a.buffers[2].size(), "data");
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      OZ_TRY(check_buffers(field, a, *layout));
      return check_views(field, a);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map:
      OZ_TRY(check_buffers(field, a, *layout));
      OZ_TRY(t.id == TypeId::LargeList
                 ? check_offsets<int64_t>(field, a, a.buffers[1], a.children[0]->length, "child")
                 : check_offsets<int32_t>(field, a, a.buffers[1], a.children[0]->length, "child"));
      OZ_TRY(validate_children(field, a));
      if (t.id == TypeId::Map) return check_map_entries(field, a);
      return {};
    case TypeId::ListView:
    case TypeId::LargeListView:
      OZ_TRY(check_buffers(field, a, *layout));
      OZ_TRY(t.id == TypeId::LargeListView ? check_list_views<int64_t>(field, a, a.children[0]->length)
                                           : check_list_views<int32_t>(field, a, a.children[0]->length));
      return validate_children(field, a);
    case TypeId::FixedSizeList: {
      OZ_TRY(check_buffers(field, a, *layout));
      int64_t needed;
      if (!mul(a.length, t.list_size, &needed)) return invalid(field, "length overflows");
      OZ_TRY(check_children_min_length(field, a, needed));
      return validate_children(field, a);
    }
    case TypeId::Struct:
      OZ_TRY(check_buffers(field, a, *layout));
      OZ_TRY(check_children_min_length(field, a, a.length));
      return validate_children(field, a);
    case TypeId::Union:
      OZ_TRY(check_buffers(field, a, *layout));
      OZ_TRY(check_union(field, a));
      return validate_children(field, a);
    case TypeId::RunEndEncoded:
      OZ_TRY(check_buffers(field, a, *layout));
      OZ_TRY(validate_children(field, a));
      return check_run_end_encoded(field, a);
    // Every type id is named, so that one added without its checks fails
    // the build (-Werror=switch) instead of reaching export unchecked.
    case TypeId::Null:
    case TypeId::Bool:
    case TypeId::Int:
    case TypeId::Float:
    case TypeId::Decimal:
    case TypeId::Date:
    case TypeId::Time:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Interval:
    case TypeId::FixedSizeBinary:
      // Nothing to check beyond their buffers' sizes.
      return check_buffers(field, a, *layout);
  }
  return invalid(field, "unknown type");
}

Status validate_array(const Field& field, const ArrayData& array, const PrecheckedBuffers& prechecked) {
  struct Scope {
    const PrecheckedBuffers* saved = t_prechecked;
    ~Scope() { t_prechecked = saved; }
  } scope;
  t_prechecked = prechecked.empty() ? nullptr : &prechecked;
  return validate_node(field, array);
}

}  // namespace arrow_ipc::detail
