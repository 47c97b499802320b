#pragma once
// The table-driven record framework. A record is described by a table of
// fields (key, presence, one reader per reading mode, an optional writer for
// the owner's output form) and a shape (its name in errors, whether it has a
// positional form, whether missing fields are allowed). Every record, list and
// optional value of the plan models is read through the two templates below;
// the field tables are data, not hand-written readers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract_utils/try.hpp"
#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/errors.hpp"
#include "msgpack_reader/reader.hpp"
#include "msgpack_reader/value.hpp"

namespace msgpack_reader {

enum class Presence : std::uint8_t {
  Required,   // absent: "missing field"
  Optional,   // absent: none
  Defaulted,  // absent: the member keeps its initial value
  Flattened,  // read by the owner from the entries no field claimed; never matched by name
};

template <class R>
struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
  Status (*direct)(Reader&, R&) = nullptr;
  Status (*buffered)(const Value&, R&) = nullptr;
  // The owner's writer for this field; `out` is the owner's output object.
  void (*emit)(const R&, std::string_view key, void* out) = nullptr;
  // The direct reader accepts only values the buffered reader accepts, and
  // reads them the same (its errors may be worded differently): a caller that
  // must keep the buffered rules may read such a field straight from the bytes
  // and go the buffered way only after a failure.
  bool direct_agrees = false;
};

struct Shape {
  std::string_view expected;  // "struct SortColumn": the name in invalid-type and length errors
  bool positional = true;     // an array (or a byte string) is accepted as the fields in order
  bool lenient = false;       // missing fields keep their initial value; arrays may stop early
};

// Storage reserved for a declared length: at most about one mebibyte, and never
// more elements than bytes remain, since every element takes at least one.
inline constexpr std::size_t kReserveBytes = std::size_t{1} << 20;
template <class T>
std::size_t bounded_reserve(std::size_t declared, std::size_t remaining) {
  return std::min({declared, remaining, std::max<std::size_t>(1, kReserveBytes / sizeof(T))});
}

template <class T>
struct Codec;

// Codecs declare `kDirectAgrees` (see Field::direct_agrees) when true of them.
template <class C>
inline constexpr bool direct_agrees_v = requires { requires C::kDirectAgrees; };

// Records opt in by specialising RecordTraits with `fields()` and `shape()`.
template <class R>
struct RecordTraits;

template <class R>
concept TableRecord = requires {
  { RecordTraits<R>::fields() } -> std::convertible_to<std::span<const Field<R>>>;
  { RecordTraits<R>::shape() } -> std::convertible_to<const Shape&>;
};

// ---- the steps of a record read ----
// read_record's own steps, for readers that walk a record's entries
// themselves.

// The field named `key` (never a flattened one), or fields.size() for none.
template <class R>
std::size_t match_name(std::string_view key, std::span<const Field<R>> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (same_bytes(fields[i].name, key) && fields[i].presence != Presence::Flattened) return i;
  return fields.size();
}

// The field a map key names, read from the bytes: a text or byte-string name,
// or a field index; fields.size() for none.
template <class R>
Result<std::size_t> direct_key(Reader& r, std::span<const Field<R>> fields) {
  auto m = OZ_TRY(r.marker());
  if (is_str(m) || is_bin(m)) {
    auto s = OZ_TRY(r.str_payload(m));
    if (is_str(m) && !valid_utf8(s)) return fields.size();
    return match_name(s, fields);
  }
  if (is_uint(m)) {
    r.unread(m);
    auto v = OZ_TRY(r.read_uint(std::numeric_limits<std::uint64_t>::max(), "u64"));
    return v < fields.size() ? static_cast<std::size_t>(v) : fields.size();
  }
  return tl::unexpected(r.invalid_type_after(m, "field identifier"));
}

// The same for a buffered key.
template <class R>
Result<std::size_t> buffered_key(const Value& key, std::span<const Field<R>> fields) {
  if (key.type == Type::Str || key.type == Type::Bin) return match_name(key.bytes, fields);
  if (key.is_index_uint()) return key.num.u < fields.size() ? static_cast<std::size_t>(key.num.u) : fields.size();
  return fail(errors::invalid_type(describe(key), "field identifier"));
}

// "missing field" for the first required field that was not read (`seen`
// has bit i set for each field i read), unless the shape is lenient.
template <class R>
Status check_missing(std::span<const Field<R>> fields, const Shape& shape, std::uint64_t seen) {
  if (shape.lenient) return {};
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(seen >> i & 1) && fields[i].presence == Presence::Required) return fail(errors::missing_field(fields[i].name));
  return {};
}

// A record read straight from the bytes.
template <class R>
Status read_record(Reader& r, std::span<const Field<R>> fields, const Shape& shape, R& out) {
  const std::size_t n_fields = fields.size();
  auto m = OZ_TRY(r.marker());
  if (is_map(m)) {
    auto n = OZ_TRY(r.length(m));
    OZ_TRY(r.enter());
    std::uint64_t seen = 0;
    for (std::uint32_t e = 0; e < n; ++e) {
      auto idx = OZ_TRY(direct_key(r, fields));
      if (idx >= n_fields) {
        OZ_TRY(r.skip());
        continue;
      }
      if (seen >> idx & 1) return fail(errors::duplicate_field(fields[idx].name));
      seen |= std::uint64_t{1} << idx;
      OZ_TRY(fields[idx].direct(r, out));
    }
    r.leave();
    return check_missing(fields, shape, seen);
  }
  if (shape.positional && is_array(m)) {
    auto n = OZ_TRY(r.length(m));
    OZ_TRY(r.enter());
    for (std::size_t i = 0; i < n_fields; ++i) {
      if (i >= n) {
        if (shape.lenient) break;
        return fail(errors::invalid_length(n, errors::record_with_len(shape.expected, n_fields)));
      }
      OZ_TRY(fields[i].direct(r, out));
    }
    if (n > n_fields) return fail(errors::too_long_direct(n_fields));
    r.leave();
    return {};
  }
  if (shape.positional && is_bin(m)) {
    auto bytes = OZ_TRY(r.str_payload(m));
    for (std::size_t i = 0; i < n_fields; ++i) {
      if (i >= bytes.size()) {
        if (shape.lenient) break;
        return fail(errors::invalid_length(bytes.size(), errors::record_with_len(shape.expected, n_fields)));
      }
      OZ_TRY(fields[i].buffered(Value::from_byte(static_cast<std::uint8_t>(bytes[i])), out));
    }
    if (bytes.size() > n_fields) return fail(errors::too_long_buffered(bytes.size(), n_fields));
    return {};
  }
  return tl::unexpected(r.invalid_type_after(m, shape.expected));
}

// A record read from a buffered value.
template <class R>
Status read_record(const Value& v, std::span<const Field<R>> fields, const Shape& shape, R& out) {
  const std::size_t n_fields = fields.size();
  if (v.type == Type::Map) {
    std::uint64_t seen = 0;
    for (std::size_t e = 0; e < v.size(); ++e) {
      auto idx = OZ_TRY(buffered_key(v.key(e), fields));
      if (idx >= n_fields) continue;
      if (seen >> idx & 1) return fail(errors::duplicate_field(fields[idx].name));
      seen |= std::uint64_t{1} << idx;
      OZ_TRY(fields[idx].buffered(v.val(e), out));
    }
    return check_missing(fields, shape, seen);
  }
  if (shape.positional && buffered::is_list(v)) {
    const std::size_t n = buffered::list_size(v);
    for (std::size_t i = 0; i < n_fields; ++i) {
      if (i >= n) {
        if (shape.lenient) break;
        return fail(errors::invalid_length(n, errors::record_with_len(shape.expected, n_fields)));
      }
      OZ_TRY(v.type == Type::Array ? fields[i].buffered(v.items[i], out)
                                   : fields[i].buffered(Value::from_byte(static_cast<std::uint8_t>(v.bytes[i])), out));
    }
    if (n > n_fields) return fail(errors::too_long_buffered(n, n_fields));
    return {};
  }
  return fail(errors::invalid_type(describe(v), shape.expected));
}

// ---- codecs of the plain forms -------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr bool kDirectAgrees = true;
  static Status direct(Reader& r, std::string& out) {
    auto s = OZ_TRY(r.read_str());
    out.assign(s);
    return {};
  }
  // As an element of a list: made from the text, not assigned into an empty one.
  static Status direct_append(Reader& r, std::vector<std::string>& out) {
    auto s = OZ_TRY(r.read_str());
    out.emplace_back(s);
    return {};
  }
  static Status buffered(const Value& v, std::string& out) {
    auto s = OZ_TRY(buffered::to_str(v));
    out.assign(s);
    return {};
  }
};

template <>
struct Codec<bool> {
  static constexpr bool kDirectAgrees = true;
  static Status direct(Reader& r, bool& out) {
    out = OZ_TRY(r.read_bool());
    return {};
  }
  static Status buffered(const Value& v, bool& out) {
    out = OZ_TRY(buffered::to_bool(v));
    return {};
  }
};

template <class U, const char* Name>
struct UnsignedCodec {
  static constexpr bool kDirectAgrees = true;
  static Status direct(Reader& r, U& out) {
    auto v = OZ_TRY(r.read_uint(std::numeric_limits<U>::max(), Name));
    out = static_cast<U>(v);
    return {};
  }
  static Status buffered(const Value& v, U& out) {
    auto x = OZ_TRY(buffered::to_uint(v, std::numeric_limits<U>::max(), Name));
    out = static_cast<U>(x);
    return {};
  }
};

inline constexpr char kU64[] = "u64";
inline constexpr char kU32[] = "u32";
inline constexpr char kI64[] = "i64";

template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, kU64> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, kU32> {};

template <>
struct Codec<std::int64_t> {
  static constexpr bool kDirectAgrees = true;
  static Status direct(Reader& r, std::int64_t& out) {
    out = OZ_TRY(r.read_int(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), kI64));
    return {};
  }
  static Status buffered(const Value& v, std::int64_t& out) {
    out = OZ_TRY(buffered::to_int(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), kI64));
    return {};
  }
};

// Optional value: nil is none, anything else is read as the inner form.
template <class T, class Inner = Codec<T>>
struct OptionalCodec {
  static constexpr bool kDirectAgrees = direct_agrees_v<Inner>;
  static Status direct(Reader& r, std::optional<T>& out) {
    auto nil = OZ_TRY(r.take_nil());
    if (nil) {
      out.reset();
      return {};
    }
    return Inner::direct(r, out.emplace());
  }
  static Status buffered(const Value& v, std::optional<T>& out) {
    if (v.type == Type::Nil) {
      out.reset();
      return {};
    }
    return Inner::buffered(v, out.emplace());
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// List: an array of elements, or a byte string as the list of its bytes.
template <class T, class Elem = Codec<T>>
struct ListCodec {
  // A text with invalid UTF-8 is a list of bytes to the buffered reader only.
  static constexpr bool kDirectAgrees = direct_agrees_v<Elem>;
  static Status direct(Reader& r, std::vector<T>& out) {
    auto m = OZ_TRY(r.marker());
    out.clear();
    if (is_array(m)) {
      auto n = OZ_TRY(r.length(m));
      OZ_TRY(r.enter());
      out.reserve(bounded_reserve<T>(n, r.reserve_hint(n)));
      for (std::uint32_t i = 0; i < n; ++i) {
        if constexpr (requires { Elem::direct_append(r, out); }) {
          OZ_TRY(Elem::direct_append(r, out));
        } else {
          OZ_TRY(Elem::direct(r, out.emplace_back()));
        }
      }
      r.leave();
      return {};
    }
    if (is_bin(m)) {
      auto bytes = OZ_TRY(r.str_payload(m));
      for (char b : bytes)
        OZ_TRY(Elem::buffered(Value::from_byte(static_cast<std::uint8_t>(b)), out.emplace_back()));
      return {};
    }
    return tl::unexpected(r.invalid_type_after(m, "a sequence"));
  }
  static Status buffered(const Value& v, std::vector<T>& out) {
    out.clear();
    if (!buffered::is_list(v)) return fail(errors::invalid_type(describe(v), "a sequence"));
    out.reserve(buffered::list_size(v));
    return buffered::for_each_item(v, [&](const Value& item) { return Elem::buffered(item, out.emplace_back()); });
  }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

template <TableRecord R>
struct Codec<R> {
  static Status direct(Reader& r, R& out) {
    return read_record<R>(r, RecordTraits<R>::fields(), RecordTraits<R>::shape(), out);
  }
  static Status buffered(const Value& v, R& out) {
    return read_record<R>(v, RecordTraits<R>::fields(), RecordTraits<R>::shape(), out);
  }
};

// ---- field factory -------------------------------------------------------

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using owner = C;
  using type = T;
};
template <auto M>
using owner_of = typename member_of<decltype(M)>::owner;
template <auto M>
using type_of = typename member_of<decltype(M)>::type;

// A member's readers and writer through codec C: what a field's readers and
// writer are, for tables that are not made with `field`.
template <auto M, class C>
Status direct_thunk(Reader& r, owner_of<M>& o) {
  return C::direct(r, o.*M);
}
template <auto M, class C>
Status buffered_thunk(const Value& v, owner_of<M>& o) {
  return C::buffered(v, o.*M);
}
template <auto M, class C>
void emit_thunk(const owner_of<M>& o, std::string_view key, void* out) {
  C::emit(out, key, o.*M);
}

template <auto M, class C = Codec<type_of<M>>>
constexpr Field<owner_of<M>> field(std::string_view name, Presence presence = Presence::Required) {
  Field<owner_of<M>> f{name, presence, &direct_thunk<M, C>, &buffered_thunk<M, C>, nullptr,
                       direct_agrees_v<C>};
  if constexpr (requires(void* out, std::string_view k, const type_of<M>& v) { C::emit(out, k, v); })
    f.emit = &emit_thunk<M, C>;
  return f;
}

// Reads one whole top-level value: position 0, fresh counter; bytes after the
// value are ignored.
template <class T, class C = Codec<T>>
Result<T> read_top(std::string_view bytes) {
  Reader r(bytes);
  T out{};
  OZ_TRY(C::direct(r, out));
  return out;
}

}  // namespace msgpack_reader
