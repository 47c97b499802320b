/*
 * Encodes and decodes protobuf messages by walking a table of per-field functions. Encoding runs
 * the table in order, first summing lengths and then writing, so every length prefix is known
 * before its body. Decoding reads a key, finds its entry and lets that entry fill the member, with
 * nested messages recursing through the same loop on a narrower Reader. A Ctx carries the nesting
 * depth and a DecodeError collects the reason and the path of fields outward. The field makers
 * near the end tie a scalar kind and a member pointer together into one table entry.
 */
#pragma once
// The table-driven protobuf codec. Each message lists its fields once, in
// ascending number, as FieldInfo entries made from member pointers; one
// generic encoder and one generic decoder walk the table. Include only from
// the sources that define messages (OZ_PROTO_DEFINE), not from headers.
//
// Representation of fields in message structs:
//   plain scalar            T                     (omitted at its default)
//   optional / one-of member std::optional<T>      (written whenever set)
//   sub-message             std::optional<Sub>    (written whenever present)
//   repeated                std::vector<T>
//   map<uint32, Sub>        std::map<uint32_t, Sub>
// Of a one-of, decoding one member clears the others of its group.

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contract_utils/text.hpp"
#include "process_life/at_load.hpp"
#include "protos_common/bytes.hpp"
#include "protos_common/message.hpp"

namespace protos_common::codec {

enum class WireType : std::uint8_t { Varint = 0, I64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, I32 = 5 };

std::string_view wire_type_name(WireType t);

// Deeper nesting than this fails the decoding ("recursion limit reached").
inline constexpr int kRecursionLimit = 100;

// Counts groups of seven bits, with at least one byte even for 0. 127 takes 1 byte, 300 takes 2,
// and a value with bit 63 set takes 10. It must agree with Writer::varint, as length prefixes are
// built from it.
inline std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// The wire type fills the three low bits, which the shift leaves zero, and cannot change the
// length. Field 15 gives 120 and one byte; field 16 gives 128 and two.
inline std::size_t key_len(std::uint32_t number) { return varint_len(std::uint64_t{number} << 3); }

// Appends to a string it only refers to, so the string must outlive the Writer. Earlier content
// stays in front.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void varint(std::uint64_t v) {
    // Low seven bits go first, with the top bit marking that more follow: 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void key(std::uint32_t number, WireType t) { varint(std::uint64_t{number} << 3 | static_cast<std::uint8_t>(t)); }
  void raw(std::string_view s) { out_.append(s); }
  void fixed64(std::uint64_t v) {
    // Shifting puts the low byte first whatever the byte order of the host.
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }

 private:
  std::string& out_;
};

// A bounded view of the input; `owner` (when set) lets bytes fields share it.
class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end, const Bytes* owner) : p_(p), end_(end), owner_(owner) {}
  bool eof() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* pos() const { return p_; }
  const Bytes* owner() const { return owner_; }
  // Does no check of its own: n must already have been compared with remaining(), or the position
  // passes end_ and eof() no longer turns true.
  void advance(std::size_t n) { p_ += n; }

  // False on a truncated or over-long varint (more than ten bytes, or a
  // tenth byte above 1).
  bool varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t b = *p_++;
      // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone. Any larger value would
      // overflow or ask for an eleventh byte.
      if (i == 9 && b > 1) return false;
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return false;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const Bytes* owner_;
};

// Nesting state of one decode call, passed by reference through all levels. read_nested raises
// depth before descending and lowers it afterwards, so siblings do not add up.
struct Ctx {
  int depth = 0;
};

// Returns false so that a reader can record the reason and leave in one statement.
inline bool fail(DecodeError& err, std::string description) {
  err.description = std::move(description);
  return false;
}
bool wire_type_mismatch(DecodeError& err, WireType found, WireType expected);
// Reads a length prefix and checks it against what is left.
bool read_len(Reader& r, std::size_t& len, DecodeError& err);
// Skips one field of an unknown number; groups are skipped whole.
bool skip_field(Reader& r, WireType t, std::uint32_t number, Ctx& ctx, DecodeError& err);
// Splits a key; false (with the description) for a malformed one.
bool read_key(Reader& r, std::uint32_t& number, WireType& type, DecodeError& err);

// One row of a message's table. len and write must agree to the byte, because an enclosing message
// writes its length prefix from len before write produces the body.
template <class M>
struct FieldInfo {
  std::uint32_t number;
  std::string_view name;
  // Members with the same index exclude one another; the number only has to be unique to its group
  // within the message.
  int oneof;                                              // group index, or -1
  std::size_t (*len)(const M&);                           // key included; 0 when not written
  void (*write)(const M&, Writer&);
  bool (*read)(M&, Reader&, WireType, Ctx&, DecodeError&);
  // Called by merge_body for the other members of a one-of, so an entry with oneof -1 is not reset
  // there.
  void (*reset)(M&);
};

template <class M>
struct MessageInfo {
  std::string_view name;
  std::vector<FieldInfo<M>> fields;
};

// ---- scalar kinds ----

enum class Kind { Int32, Int64, UInt32, UInt64, Bool, Enum, Double, String, Bytes };

template <Kind K>
struct Scalar;

// Shared by the integer, enum and bool kinds. Signed32 picks sign extension to 64 bits, which
// protobuf requires for negative int32 and enum values.
template <class T, bool Signed32>
struct VarintScalar {
  static constexpr WireType wire = WireType::Varint;
  static std::uint64_t bits(T v) {
    // -1 becomes 64 one bits and takes ten bytes; a 5 still takes one.
    if constexpr (Signed32) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    else return static_cast<std::uint64_t>(v);
  }
  static std::size_t len(T v) { return varint_len(bits(v)); }
  static void write(Writer& w, T v) { w.varint(bits(v)); }
  static bool read(Reader& r, T& out, DecodeError& err) {
    std::uint64_t v;
    if (!r.varint(v)) return fail(err, "invalid varint");
    // Any nonzero varint is true. The 32-bit kinds keep the low 32 bits, which turns a
    // sign-extended -1 back into -1 and 2^32 + 5 into 5.
    if constexpr (std::is_same_v<T, bool>) out = v != 0;
    else out = static_cast<T>(v);
    return true;
  }
  static bool is_default(T v) { return v == T{}; }
};

template <> struct Scalar<Kind::Int32> : VarintScalar<std::int32_t, true> {};
template <> struct Scalar<Kind::Enum> : VarintScalar<std::int32_t, true> {};
template <> struct Scalar<Kind::Int64> : VarintScalar<std::int64_t, false> {};
template <> struct Scalar<Kind::UInt32> : VarintScalar<std::uint32_t, false> {};
template <> struct Scalar<Kind::UInt64> : VarintScalar<std::uint64_t, false> {};
template <> struct Scalar<Kind::Bool> : VarintScalar<bool, false> {};

template <>
struct Scalar<Kind::Double> {
  static constexpr WireType wire = WireType::I64;
  static std::size_t len(double) { return 8; }
  static void write(Writer& w, double v) {
    std::uint64_t bits;
    // Copies the bit pattern; reading a double through an integer pointer would be undefined
    // behaviour.
    std::memcpy(&bits, &v, 8);
    w.fixed64(bits);
  }
  static bool read(Reader& r, double& out, DecodeError& err) {
    if (r.remaining() < 8) return fail(err, "buffer underflow");
    std::uint64_t bits = 0;
    // Rebuilds the little-endian value byte by byte, so neither the alignment of the input nor the
    // host's byte order matters.
    for (int i = 0; i < 8; ++i) bits |= std::uint64_t{r.pos()[i]} << (8 * i);
    r.advance(8);
    std::memcpy(&out, &bits, 8);
    return true;
  }
  // -0.0 is not the default: only a value whose bits are all zero is left out.
  static bool is_default(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return bits == 0;
  }
};

template <>
struct Scalar<Kind::String> {
  static constexpr WireType wire = WireType::Len;
  static std::size_t len(const std::string& v) { return varint_len(v.size()) + v.size(); }
  static void write(Writer& w, const std::string& v) {
    w.varint(v.size());
    w.raw(v);
  }
  static bool read(Reader& r, std::string& out, DecodeError& err) {
    std::size_t n;
    if (!read_len(r, n, err)) return false;
    std::string_view s(reinterpret_cast<const char*>(r.pos()), n);
    // Tested before the assignment, so a rejected string leaves out untouched.
    if (!contract_utils::is_valid_utf8(s)) return fail(err, "invalid string value: data is not UTF-8 encoded");
    out.assign(s);
    r.advance(n);
    return true;
  }
  static bool is_default(const std::string& v) { return v.empty(); }
};

template <>
struct Scalar<Kind::Bytes> {
  static constexpr WireType wire = WireType::Len;
  static std::size_t len(const Bytes& v) { return varint_len(v.size()) + v.size(); }
  static void write(Writer& w, const Bytes& v) {
    w.varint(v.size());
    w.raw(v.view());
  }
  static bool read(Reader& r, Bytes& out, DecodeError& err) {
    std::size_t n;
    if (!read_len(r, n, err)) return false;
    // The slice offset counts from the start of the whole owner buffer, not of the current
    // sub-message. This works at any depth because nested Readers are given the same owner. A
    // field cut this way keeps the entire received buffer alive; without an owner the bytes are
    // copied.
    if (r.owner()) out = r.owner()->slice(static_cast<std::size_t>(r.pos() - r.owner()->data()), n);
    else out = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(r.pos()), n));
    r.advance(n);
    return true;
  }
  static bool is_default(const Bytes& v) { return v.empty(); }
};

// ---- member pointer plumbing ----

template <class P>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using cls = C;
  using value = V;
};

template <class T>
struct optional_inner;
template <class T>
struct optional_inner<std::optional<T>> {
  using type = T;
};
template <class T>
struct vector_inner;
template <class T>
struct vector_inner<std::vector<T>> {
  using type = T;
};

// ---- generic message encode / decode ----

template <class M>
std::size_t body_len(const M& m) {
  std::size_t n = 0;
  // Lengths are not cached: each enclosing level calculates those of its sub-messages again.
  for (const auto& f : M::proto_info().fields) n += f.len(m);
  return n;
}

template <class M>
void write_body(const M& m, Writer& w) {
  for (const auto& f : M::proto_info().fields) f.write(m, w);
}

// Reads fields into m until the Reader is exhausted, leaving what m already holds in place. A
// repeated singular scalar therefore ends with its last value, while sub-messages are merged.
template <class M>
bool merge_body(M& m, Reader& r, Ctx& ctx, DecodeError& err) {
  const auto& info = M::proto_info();
  while (!r.eof()) {
    std::uint32_t number;
    WireType type;
    if (!read_key(r, number, type, err)) return false;
    const FieldInfo<M>* field = nullptr;
    // Looks the number up by scanning, so input fields may come in any order; the table order
    // matters only for output.
    for (const auto& f : info.fields) {
      if (f.number == number) {
        field = &f;
        break;
      }
    }
    if (!field) {
      // Unknown fields are dropped, not stored, so decoding and encoding again loses them.
      if (!skip_field(r, type, number, ctx, err)) return false;
      continue;
    }
    if (field->oneof >= 0) {
      // Clears the rivals but not the member being read: a sub-message member that arrives twice
      // must still merge with its first part.
      for (const auto& other : info.fields)
        if (other.oneof == field->oneof && other.number != number) other.reset(m);
    }
    if (!field->read(m, r, type, ctx, err)) {
      // Each level adds its own message and field as the failure returns, so the path runs from
      // the innermost field outward.
      err.path.emplace_back(info.name, field->name);
      return false;
    }
  }
  return true;
}

// Decodes one length-delimited sub-message into `m` (merging).
template <class M>
bool read_nested(M& m, Reader& r, WireType type, Ctx& ctx, DecodeError& err) {
  if (type != WireType::Len) return wire_type_mismatch(err, type, WireType::Len);
  std::size_t n;
  if (!read_len(r, n, err)) return false;
  // The outermost message is at depth 0, so 100 nested levels are accepted and the 101st fails.
  if (ctx.depth >= kRecursionLimit) return fail(err, "recursion limit reached");
  // The narrower end stops a nested field from reading into the data of its parent. The sub Reader
  // moves separately, hence the advance on r below.
  Reader sub(r.pos(), r.pos() + n, r.owner());
  ++ctx.depth;
  const bool ok = merge_body(m, sub, ctx, err);
  --ctx.depth;
  r.advance(n);
  return ok;
}

template <class Sub>
std::size_t nested_len(std::uint32_t number, const Sub& s) {
  // A present but empty sub-message in field 1 still takes 2 bytes, key and zero length; a body of
  // 3 bytes takes 5.
  const std::size_t n = body_len(s);
  return key_len(number) + varint_len(n) + n;
}
template <class Sub>
void write_nested(Writer& w, std::uint32_t number, const Sub& s) {
  w.key(number, WireType::Len);
  w.varint(body_len(s));
  write_body(s, w);
}

// Starts from a default message, so empty input decodes to defaults. On failure the partly filled
// message is discarded. A null owner makes bytes fields copies.
template <class M>
DecodeResult<M> decode_from(const std::uint8_t* p, std::size_t n, const Bytes* owner) {
  M m{};
  Reader r(p, p + n, owner);
  Ctx ctx;
  DecodeError err;
  if (!merge_body(m, r, ctx, err)) return tl::unexpected(std::move(err));
  return m;
}

// ---- field makers ----
// Each maker takes the field number N, the kind and the member pointer as
// template arguments, so the table entries are plain function pointers.

template <auto Mp>
using class_of = typename member_of<decltype(Mp)>::cls;
template <auto Mp>
using value_of = typename member_of<decltype(Mp)>::value;

// A scalar without presence: left out at its default.
template <std::uint32_t N, Kind K, auto Mp>
FieldInfo<class_of<Mp>> plain(std::string_view name) {
  using M = class_of<Mp>;
  using S = Scalar<K>;
  // Default and absent look the same on the wire. A default value that a peer does send is read
  // normally and overwrites an earlier one.
  return FieldInfo<M>{
      N, name, -1,
      [](const M& m) -> std::size_t { return S::is_default(m.*Mp) ? 0 : key_len(N) + S::len(m.*Mp); },
      [](const M& m, Writer& w) {
        if (S::is_default(m.*Mp)) return;
        w.key(N, S::wire);
        S::write(w, m.*Mp);
      },
      [](M& m, Reader& r, WireType t, Ctx&, DecodeError& err) {
        if (t != S::wire) return wire_type_mismatch(err, t, S::wire);
        return S::read(r, m.*Mp, err);
      },
      [](M& m) { m.*Mp = {}; }};
}

// A scalar with explicit presence, or a scalar member of one-of `oneof`.
template <std::uint32_t N, Kind K, auto Mp>
FieldInfo<class_of<Mp>> optional(std::string_view name, int oneof = -1) {
  using M = class_of<Mp>;
  using S = Scalar<K>;
  return FieldInfo<M>{
      N, name, oneof,
      [](const M& m) -> std::size_t { return (m.*Mp) ? key_len(N) + S::len(*(m.*Mp)) : 0; },
      [](const M& m, Writer& w) {
        if (!(m.*Mp)) return;
        w.key(N, S::wire);
        S::write(w, *(m.*Mp));
      },
      [](M& m, Reader& r, WireType t, Ctx&, DecodeError& err) {
        if (t != S::wire) return wire_type_mismatch(err, t, S::wire);
        // Read into a temporary, so the member becomes set only on success. A zero or an empty
        // string on the wire still counts as present.
        typename optional_inner<value_of<Mp>>::type v{};
        if (!S::read(r, v, err)) return false;
        m.*Mp = std::move(v);
        return true;
      },
      [](M& m) { m.*Mp = std::nullopt; }};
}

// A repeated scalar, written one element per key. Packed varints are read
// as well, as the protobuf standard asks of readers.
template <std::uint32_t N, Kind K, auto Mp>
FieldInfo<class_of<Mp>> repeated(std::string_view name) {
  using M = class_of<Mp>;
  using S = Scalar<K>;
  return FieldInfo<M>{
      N, name, -1,
      [](const M& m) -> std::size_t {
        std::size_t n = 0;
        for (const auto& v : m.*Mp) n += key_len(N) + S::len(v);
        return n;
      },
      [](const M& m, Writer& w) {
        for (const auto& v : m.*Mp) {
          w.key(N, S::wire);
          S::write(w, v);
        }
      },
      [](M& m, Reader& r, WireType t, Ctx&, DecodeError& err) {
        typename vector_inner<value_of<Mp>>::type v{};
        if (t == S::wire) {
          if (!S::read(r, v, err)) return false;
          (m.*Mp).push_back(std::move(v));
          return true;
        }
        // Strings and bytes already use Len as their own wire type, so only numeric kinds can be
        // packed.
        if constexpr (S::wire == WireType::Varint || S::wire == WireType::I64) {
          if (t == WireType::Len) {
            std::size_t n;
            if (!read_len(r, n, err)) return false;
            Reader sub(r.pos(), r.pos() + n, r.owner());
            // A packed body of 01 02 adds two elements. An element cut off by the end of the body
            // fails the decode.
            while (!sub.eof()) {
              if (!S::read(sub, v, err)) return false;
              (m.*Mp).push_back(v);
            }
            r.advance(n);
            return true;
          }
        }
        return wire_type_mismatch(err, t, S::wire);
      },
      [](M& m) { (m.*Mp).clear(); }};
}

// A sub-message (std::optional<Sub>): written whenever present, even empty.
template <std::uint32_t N, auto Mp>
FieldInfo<class_of<Mp>> message(std::string_view name, int oneof = -1) {
  using M = class_of<Mp>;
  return FieldInfo<M>{
      N, name, oneof,
      [](const M& m) -> std::size_t { return (m.*Mp) ? nested_len(N, *(m.*Mp)) : 0; },
      [](const M& m, Writer& w) {
        if (m.*Mp) write_nested(w, N, *(m.*Mp));
      },
      [](M& m, Reader& r, WireType t, Ctx& ctx, DecodeError& err) {
        // Created only when absent, so a second occurrence merges into the first instead of
        // replacing it.
        if (!(m.*Mp)) (m.*Mp).emplace();
        return read_nested(*(m.*Mp), r, t, ctx, err);
      },
      [](M& m) { m.*Mp = std::nullopt; }};
}

// A repeated sub-message (std::vector<Sub>).
template <std::uint32_t N, auto Mp>
FieldInfo<class_of<Mp>> repeated_message(std::string_view name) {
  using M = class_of<Mp>;
  using Sub = typename vector_inner<value_of<Mp>>::type;
  return FieldInfo<M>{
      N, name, -1,
      [](const M& m) -> std::size_t {
        std::size_t n = 0;
        for (const auto& s : m.*Mp) n += nested_len(N, s);
        return n;
      },
      [](const M& m, Writer& w) {
        for (const auto& s : m.*Mp) write_nested(w, N, s);
      },
      [](M& m, Reader& r, WireType t, Ctx& ctx, DecodeError& err) {
        // A fresh element for each occurrence: repeated entries are appended and not merged with
        // one another.
        Sub s{};
        if (!read_nested(s, r, t, ctx, err)) return false;
        (m.*Mp).push_back(std::move(s));
        return true;
      },
      [](M& m) { (m.*Mp).clear(); }};
}

// The entry of a map<uint32, Sub>: key field 1, value field 2.
template <class Sub>
struct U32MapEntry {
  // Key 0 is the default and is not written; an entry that lacks a key is read back as key 0.
  std::uint32_t key = 0;
  std::optional<Sub> value;
  static const MessageInfo<U32MapEntry>& proto_info() {
    return OZ_AT_LOAD(MessageInfo<U32MapEntry>{
        "MapEntry", {plain<1, Kind::UInt32, &U32MapEntry::key>("key"), message<2, &U32MapEntry::value>("value")}});
  }
};

// map<uint32, Sub> as std::map: entries in ascending key order, a later
// entry with the same key replacing the earlier one.
template <std::uint32_t N, auto Mp>
FieldInfo<class_of<Mp>> u32_map(std::string_view name) {
  using M = class_of<Mp>;
  using Sub = typename value_of<Mp>::mapped_type;
  using Entry = U32MapEntry<Sub>;
  return FieldInfo<M>{
      N, name, -1,
      [](const M& m) -> std::size_t {
        std::size_t n = 0;
        // With N = 1, key 2 and a value encoded as 08 05, the entry body is 08 02 12 02 08 05, 6
        // bytes, and 8 with key and length. The value is always set here, so even an empty one is
        // written.
        for (const auto& [k, v] : m.*Mp) n += nested_len(N, Entry{k, v});
        return n;
      },
      [](const M& m, Writer& w) {
        for (const auto& [k, v] : m.*Mp) write_nested(w, N, Entry{k, v});
      },
      [](M& m, Reader& r, WireType t, Ctx& ctx, DecodeError& err) {
        Entry e{};
        // Entry and value each go through read_nested, so one map level uses two levels of depth.
        // An entry without a value stores a default Sub under its key.
        if (!read_nested(e, r, t, ctx, err)) return false;
        (m.*Mp).insert_or_assign(e.key, e.value ? std::move(*e.value) : Sub{});
        return true;
      },
      [](M& m) { (m.*Mp).clear(); }};
}

}  // namespace protos_common::codec

// Defines the functions that OZ_PROTO_MESSAGE declared, over the table
// given as the remaining arguments. Use at namespace scope of the message.
#define OZ_PROTO_DEFINE(M, NAME, ...)                                                                      \
  const ::protos_common::codec::MessageInfo<M>& M::proto_info() {                                          \
    return OZ_AT_LOAD(::protos_common::codec::MessageInfo<M>{NAME, {__VA_ARGS__}});                        \
  }                                                                                                        \
  std::size_t M::encoded_len() const { return ::protos_common::codec::body_len(*this); }                   \
  void M::encode(std::string& out) const {                                                                 \
    out.reserve(out.size() + encoded_len());                                                               \
    ::protos_common::codec::Writer w(out);                                                                 \
    ::protos_common::codec::write_body(*this, w);                                                          \
  }                                                                                                        \
  std::string M::encode_to_string() const {                                                                \
    std::string out;                                                                                       \
    encode(out);                                                                                           \
    return out;                                                                                            \
  }                                                                                                        \
  ::protos_common::DecodeResult<M> M::decode(const ::protos_common::Bytes& buf) {                          \
    return ::protos_common::codec::decode_from<M>(buf.data(), buf.size(), &buf);                           \
  }                                                                                                        \
  ::protos_common::DecodeResult<M> M::decode(std::string_view buf) {                                       \
    return ::protos_common::codec::decode_from<M>(reinterpret_cast<const std::uint8_t*>(buf.data()),       \
                                                  buf.size(), nullptr);                                    \
  }
