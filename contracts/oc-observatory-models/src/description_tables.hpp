/*
 * Moves description fields between MessagePack, C++ members and JSON through small stateless
 * codecs. A codec names its member type T and offers static functions; List and Opt wrap another
 * codec, so nested shapes are composed as template arguments. f joins a member pointer to a codec
 * and reduces the pair to plain function pointers, and Table keeps those entries per kind, so
 * generic code can read, check or dump a field without knowing its type. Reading has two routes:
 * buffered works on a decoded Value and returns a Status that explains a failure, while quick and
 * skim work on the reader and answer only true or false. On success a quick or skim call must have
 * consumed exactly one value, because the next element or field is read from where it stopped.
 */
#pragma once
// The value forms and the field tables of the property description kinds:
// one codec per form (reading a buffered value, naming the form and the
// number type its errors give, writing the canonical JSON value) and one
// constexpr table per struct kind. The dispatch and the physical node
// conversion both work from these tables.

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "contract_utils/try.hpp"
#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/errors.hpp"
#include "msgpack_reader/record.hpp"
#include "oc_observatory_models/property_descriptions.hpp"
#include "quick_read.hpp"

namespace oc_observatory_models::desc_tables {

using json = nlohmann::json;
using desc::Name;
using mr::Status;
using mr::Type;
using mr::Value;
namespace errors = mr::errors;

// Pairs a description of the value actually met with the shape that was wanted, so the message
// shows both sides of the mismatch.
inline Status fail_type(const Value& v, std::string_view expected) {
  return mr::fail(errors::invalid_type(mr::describe(v), expected));
}

// Adapts a reader that returns its value inside a result to the codecs' convention of a Status
// plus an out parameter. When the result is an error, OZ_TRY returns it before the assignment, so
// out keeps what it held. The result is moved from, which suits the temporaries passed here.
template <class T, class R>
Status take(R&& r, T& out) {
  out = OZ_TRY(std::move(r));
  return {};
}

}  // namespace oc_observatory_models::desc_tables

// ---- reading straight from the bytes (see quick_read.hpp) ------------------

namespace oc_observatory_models::quick {

using desc_tables::Value;

// The value buffered, then read by the form's buffered reader: what the
// whole-description read does, for forms too rare to read any other way.
template <class C>
bool via_value(mr::Reader& r, typename C::T& out) {
  // v lives only for this call, so a codec read this way must leave nothing in out that refers to
  // it.
  Value v;
  if (!r.read_value_into(v)) return false;
  // Only success or failure survives the cast; the error text in the Status is dropped. A caller
  // that needs the message has to go through buffered itself.
  return static_cast<bool>(C::buffered(v, out));
}

// Picks the route at compile time by asking whether C has a quick function callable with these
// arguments. A codec such as SortKey has none and is buffered first. A quick whose signature does
// not fit is not an error either: the codec then silently takes the buffered route.
template <class C>
bool read(mr::Reader& r, typename C::T& out) {
  if constexpr (requires { C::quick(r, out); }) return C::quick(r, out);
  else return via_value<C>(r, out);
}

// The same check without keeping the value.
template <class C>
bool skim(mr::Reader& r) {
  // Text, List and Opt bring their own skim, which avoids building strings and vectors. The other
  // codecs are decoded into a throwaway, so Opt<Slice> tests for nil itself and then reads the
  // pair into a local SlicePair.
  if constexpr (requires { C::skim(r); }) {
    return C::skim(r);
  } else {
    // The braces value-initialise the throwaway, so plain numbers and flags start at zero or
    // false.
    typename C::T unused{};
    return read<C>(r, unused);
  }
}

}  // namespace oc_observatory_models::quick

namespace oc_observatory_models::desc_tables {

// ---- value forms: one codec per form, reading a buffered value, naming
// the form and the number type its errors give, and writing the canonical
// JSON value ---------------------------------------------------------------

struct Text {
  using T = std::string;
  // Empty because errors about text name no number type; the record and variant codecs below do
  // the same.
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "text"; }
  static Status buffered(const Value& v, T& out) {
    auto s = OZ_TRY(mr::buffered::to_str(v));
    // Copies the characters, so out does not depend on v once the call returns.
    out.assign(s);
    return {};
  }
  static bool quick(mr::Reader& r, T& out) {
    std::string_view s;
    // The name quick in front of :: finds the namespace and not this static function, because
    // lookup before :: ignores functions. The other codecs rely on the same rule.
    if (!quick::text(r, s)) return false;
    // s is only a view, so the characters are copied into the member's own string here.
    out.assign(s);
    return true;
  }
  // Runs the same quick::text check as quick but drops the view, which saves the copy into a
  // string.
  static bool skim(mr::Reader& r) {
    std::string_view s;
    return quick::text(r, s);
  }
  static json dump(const T& v) { return v; }
};

struct Flag {
  using T = bool;
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "bool"; }
  static Status buffered(const Value& v, T& out) { return take(mr::buffered::to_bool(v), out); }
  static bool quick(mr::Reader& r, T& out) {
    // is_bool must accept the marker before it is compared below; otherwise a number or a string
    // would be read as false.
    std::uint8_t m;
    if (!quick::marker(r, m) || !mr::is_bool(m)) return false;
    // MessagePack writes false as 0xc2 and true as 0xc3, so one comparison settles an accepted
    // marker.
    out = m == 0xc3;
    return true;
  }
  static json dump(T v) { return v; }
};

// N changes only the type name given in errors. U64 and USize share the same T and the same range,
// 0 to 2^64-1, whatever the width of size_t on the platform.
template <Name N>
struct Unsigned {
  using T = std::uint64_t;
  static constexpr std::string_view kTypeName = N.view();
  static std::string form() { return "unsigned"; }
  static Status buffered(const Value& v, T& out) {
    // The limit is the full 64-bit range for either name, so the upper bound never depends on N.
    return take(mr::buffered::to_uint(v, std::numeric_limits<T>::max(), kTypeName), out);
  }
  static bool quick(mr::Reader& r, T& out) {
    std::uint8_t m;
    bool negative;
    // The order of the operands matters: negative has no value until integer_after has succeeded.
    // A negative number yields false, though out may already have been written by then, so out
    // means nothing after a failure.
    return quick::marker(r, m) && quick::integer_after(r, m, negative, out) && !negative;
  }
  static json dump(T v) { return v; }
};
using U64 = Unsigned<"u64">;
using USize = Unsigned<"usize">;

// Takes integers of either sign within the 64-bit signed range; an unsigned value above 2^63-1 is
// refused rather than wrapped.
struct I64 {
  using T = std::int64_t;
  static constexpr std::string_view kTypeName = "i64";
  static std::string form() { return "signed"; }
  static Status buffered(const Value& v, T& out) {
    // Both bounds are passed because the value may arrive as a signed or an unsigned integer, and
    // each side needs its own limit.
    return take(mr::buffered::to_int(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kTypeName),
                out);
  }
  static bool quick(mr::Reader& r, T& out) {
    std::uint8_t m;
    bool negative;
    std::uint64_t bits;
    if (!quick::marker(r, m) || !quick::integer_after(r, m, negative, bits)) return false;
    // bits holds a two's complement pattern for a negative number and the plain value otherwise.
    // For -5 it is 0xFFFFFFFFFFFFFFFB with negative set, and the cast below gives -5 back. For
    // 2^63 negative is false and the value is refused here; without this test the cast would turn
    // it into -2^63.
    if (!negative && bits > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(bits);
    return true;
  }
  static json dump(T v) { return v; }
};

// Any integer or float; a 32-bit float is widened.
struct F64 {
  using T = double;
  // Named in the type error below, which is given for values that are neither integers nor floats.
  static constexpr std::string_view kTypeName = "f64";
  static std::string form() { return "float"; }
  static Status buffered(const Value& v, T& out) {
    // Each Type is listed and there is no default, so a compiler that warns about unhandled
    // enumerators points here when Type grows. Integers beyond 2^53 may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    switch (v.type) {
      case Type::UInt: out = static_cast<double>(v.num.u); return {};
      case Type::Int: out = static_cast<double>(v.num.i); return {};
      case Type::F32:
      case Type::F64: out = v.num.f; return {};
      case Type::Nil:
      case Type::Bool:
      case Type::Str:
      case Type::Bin:
      case Type::Array:
      case Type::Map:
      case Type::Ext: break;
    }
    // Reached by breaking out of the switch, that is for nil, bool, text, bytes, arrays, maps and
    // extension values.
    return fail_type(v, kTypeName);
  }
  static bool quick(mr::Reader& r, T& out) {
    std::uint8_t m;
    if (!quick::marker(r, m)) return false;
    std::uint64_t bits;
    // 0xca announces a 32-bit float with four payload bytes and 0xcb a 64-bit float with eight.
    // Other markers fall through to the integer branch.
    if (m == 0xca || m == 0xcb) {
      if (!quick::big_endian(r, m == 0xca ? 4 : 8, bits)) return false;
      if (m == 0xca) {
        float f;
        // Narrowing to 32 bits first makes the four copied bytes the right ones on little-endian
        // and big-endian machines alike. The pattern 0x3FC00000, for example, becomes 1.5f and is
        // then widened to 1.5.
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b32, 4);
        out = f;
      } else {
        // The bit pattern is copied, not converted: a cast from the integer would give its numeric
        // value instead of the float it encodes.
        std::memcpy(&out, &bits, 8);
      }
      return true;
    }
    bool negative;
    // The marker is already consumed, so it is handed on; integer_after reads just what follows
    // it.
    if (!quick::integer_after(r, m, negative, bits)) return false;
    // A negative number arrives as its two's complement pattern and has to pass through int64_t
    // first. Without that step -1 would become about 1.8e19.
    out = negative ? static_cast<double>(static_cast<std::int64_t>(bits)) : static_cast<double>(bits);
    return true;
  }
  static json dump(T v) {
    // JSON has no spelling for NaN or the infinities, and nlohmann would serialise them as null.
    // Writing them as strings keeps the three apart from each other and from a missing value.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;
  }
};

// A list is an array: inside a description a byte string is never a
// sequence of its bytes.
template <class E>
struct List {
  using T = std::vector<typename E::T>;
  // Taken from the element, so in nested lists the innermost codec decides which number type the
  // errors name.
  static constexpr std::string_view kTypeName = E::kTypeName;
  static std::string form() { return "list<" + E::form() + ">"; }
  static Status buffered(const Value& v, T& out) {
    if (v.type != Type::Array) return fail_type(v, "a sequence");
    // Drops whatever out held, so reading into a used list replaces its elements instead of adding
    // to them.
    out.clear();
    // The reservation affects only allocation; push_back still grows the vector if the bounded
    // figure is below the item count.
    out.reserve(mr::bounded_reserve<typename E::T>(v.items.size(), v.items.size()));
    for (const auto& item : v.items) {
      typename E::T e{};
      // The first bad element ends the read with that element's own error. out then holds the
      // elements before it and must not be taken for a complete list.
      OZ_TRY(E::buffered(item, e));
      out.push_back(std::move(e));
    }
    return {};
  }
  static bool quick(mr::Reader& r, T& out) {
    std::uint32_t n;
    if (!quick::open_array(r, n)) return false;
    out.clear();
    // n is merely what the array header claims, and no element has been read yet. The figure is
    // therefore bounded with the reader's hint, and the loop, not the reservation, decides how
    // many elements exist.
    out.reserve(mr::bounded_reserve<typename E::T>(n, r.reserve_hint(n)));
    for (std::uint32_t i = 0; i < n; ++i) {
      if constexpr (std::is_same_v<typename E::T, bool>) {  // no reference to an element of vector<bool>
        bool b = false;
        if (!quick::read<E>(r, b)) return false;
        out.push_back(b);
      } else if (!quick::read<E>(r, out.emplace_back())) {
        // The element was placed in out before it was read, so after a failure the list may end in
        // a default or half-read element. Callers have to discard out when they get false.
        return false;
      }
    }
    // Pairs with the successful open_array and comes after the last element, also when n is 0. The
    // failure returns skip it, so the reader is not ready for further values after false.
    r.leave();
    return true;
  }
  // Walks the same n elements as quick but builds no vector. Each element goes through its own
  // skim where it has one, so a list of lists of text allocates nothing for its contents.
  static bool skim(mr::Reader& r) {
    std::uint32_t n;
    if (!quick::open_array(r, n)) return false;
    for (std::uint32_t i = 0; i < n; ++i)
      if (!quick::skim<E>(r)) return false;
    r.leave();
    return true;
  }
  static json dump(const T& v) {
    // Starting from an explicit array makes an empty list come out as []; a default json would
    // stay null if nothing were pushed.
    json a = json::array();
    for (const auto& e : v) a.push_back(E::dump(e));
    return a;
  }
};
using Texts = List<Text>;

// Maps nil to an empty optional and leaves other values to E. Inside a tuple this allows nil in a
// position but not a missing element; a whole field may also be absent, which f derives from
// kOptional.
template <class E>
struct Opt {
  using T = std::optional<typename E::T>;
  // f tests only whether this member exists, not its value, so setting it to false would not make
  // the field required.
  static constexpr bool kOptional = true;
  static constexpr std::string_view kTypeName = E::kTypeName;
  static std::string form() { return "optional<" + E::form() + ">"; }
  static Status buffered(const Value& v, T& out) {
    if (v.type == Type::Nil) {
      out.reset();
      return {};
    }
    // emplace creates a default value and E fills it in place. If E fails, out stays engaged with
    // an incomplete value, so has_value alone does not prove a successful read.
    return E::buffered(v, out.emplace());
  }
  static bool quick(mr::Reader& r, T& out) {
    // There are three outcomes: the reader failed, a nil was consumed, or something else comes
    // next. In the last case the value must still be unread, since E starts by reading its own
    // marker.
    auto nil = r.take_nil();
    if (!nil) return false;
    if (*nil) {
      out.reset();
      return true;
    }
    return quick::read<E>(r, out.emplace());
  }
  static bool skim(mr::Reader& r) {
    auto nil = r.take_nil();
    // nil is tested before it is dereferenced, and E is skimmed only when no nil was taken.
    return nil && (*nil || quick::skim<E>(r));
  }
  static json dump(const T& v) { return v ? E::dump(*v) : json(nullptr); }
};

// A description's tuples, like its lists, are sequences only: a byte string
// there is refused as any other value.
using mr::buffered::ByteString;
using mr::buffered::read_tuple;

// (offset, length): the offset signed, the length's errors naming Len's type.
template <class Len>
struct SliceForm {
  using T = SlicePair;
  static constexpr std::string_view kTypeName = Len::kTypeName;
  static std::string form() { return "slice"; }
  static Status buffered(const Value& v, T& out) {
    // Index 0 goes to the signed offset and index 1 to the length, so [-5, 10] is accepted while
    // [-5, -1] fails on its second element with an error naming Len's type.
    return read_tuple(v, 2, "a tuple of size 2", ByteString::Refused, [&](std::size_t i, const Value& e) {
      return i == 0 ? I64::buffered(e, out.offset) : Len::buffered(e, out.len);
    });
  }
  static bool quick(mr::Reader& r, T& out) {
    std::uint32_t n;
    // The operands run from left to right, which is the order of the bytes: 0x92 0xfb 0x0a opens a
    // pair, then gives offset -5 and length 10. Swapping the two reads would swap the fields. The
    // expected count goes to open_array, so n is not compared here.
    if (!quick::open_array(r, n, 2) || !I64::quick(r, out.offset) || !Len::quick(r, out.len)) return false;
    r.leave();
    return true;
  }
  static json dump(const T& s) { return json::array({s.offset, s.len}); }
};
using Slice = SliceForm<USize>;
using U64Slice = SliceForm<U64>;

// Differs from SliceForm in its first element, which must not be negative: [-5, 10] is refused
// here but accepted by Slice.
struct UnsignedPair {
  using T = UnsignedSlice;
  static constexpr std::string_view kTypeName = "u64";
  static std::string form() { return "unsigned pair"; }
  static Status buffered(const Value& v, T& out) {
    // Both elements use U64, so an error in either one names u64; the index only chooses the
    // member to fill.
    return read_tuple(v, 2, "a tuple of size 2", ByteString::Refused, [&](std::size_t i, const Value& e) {
      return U64::buffered(e, i == 0 ? out.first : out.second);
    });
  }
  static bool quick(mr::Reader& r, T& out) {
    std::uint32_t n;
    if (!quick::open_array(r, n, 2) || !U64::quick(r, out.first) || !U64::quick(r, out.second)) return false;
    r.leave();
    return true;
  }
  static json dump(const T& s) { return json::array({s.first, s.second}); }
};

// A slice of three elements: signed offset, unsigned length and a text that may be nil. The third
// element has to be present even when there is no text, so [0, 10, nil] is read but [0, 10] is
// refused.
struct SortSliceForm {
  using T = SortSlice;
  static constexpr std::string_view kTypeName = "usize";
  static std::string form() { return "sort slice"; }
  static Status buffered(const Value& v, T& out) {
    return read_tuple(v, 3, "a tuple of size 3", ByteString::Refused, [&](std::size_t i, const Value& e) -> Status {
      if (i == 0) return I64::buffered(e, out.offset);
      if (i == 1) return USize::buffered(e, out.len);
      // Index 2 is what remains, since read_tuple is asked for exactly three elements.
      return Opt<Text>::buffered(e, out.text);
    });
  }
  static bool quick(mr::Reader& r, T& out) {
    std::uint32_t n;
    if (!quick::open_array(r, n, 3) || !I64::quick(r, out.offset) || !USize::quick(r, out.len) ||
        !Opt<Text>::quick(r, out.text))
      return false;
    r.leave();
    return true;
  }
  // A missing text is written as null, so the array keeps its three elements and the positions
  // stay fixed.
  static json dump(const T& s) { return json::array({json(s.offset), json(s.len), Opt<Text>::dump(s.text)}); }
};

struct TextPairForm {
  using T = TextPair;
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "text pair"; }
  static Status buffered(const Value& v, T& out) {
    // The expected shape is worded differently from the numeric pairs above. The text ends up in
    // the error message, so making the wordings alike would change what callers see.
    return read_tuple(v, 2, "an array of length 2", ByteString::Refused, [&](std::size_t i, const Value& e) {
      return Text::buffered(e, i == 0 ? out.first : out.second);
    });
  }
  static bool quick(mr::Reader& r, T& out) {
    std::uint32_t n;
    if (!quick::open_array(r, n, 2) || !Text::quick(r, out.first) || !Text::quick(r, out.second)) return false;
    r.leave();
    return true;
  }
  static json dump(const T& p) { return json::array({p.first, p.second}); }
};

// ---- nested records and variants (their readers live with them) ---------

inline json variant_json(std::string_view name, json content) {
  // Builds an object whose single key is the variant's name. Variants without content pass
  // nullptr, which gives for example {"Memory": null}.
  json o = json::object();
  o[std::string(name)] = std::move(content);
  return o;
}

// Has no quick function, so on the byte route each key is buffered and then given to
// T::deserialize. List<SortKey> still opens the array itself and buffers one key at a time, not
// the whole list.
struct SortKey {
  using T = SortColumnDescription;
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "record SortColumnDescription"; }
  static Status buffered(const Value& v, T& out) { return take(T::deserialize(v), out); }
  static json dump(const T& c) {
    // Each inner pair starts with a string, which is what makes nlohmann build an object here and
    // not an array. The default object type sorts its keys, so the order written here does not
    // affect the output.
    return json{{"descending", c.descending}, {"expr", c.expr}, {"nulls_last", c.nulls_last}};
  }
};

// The tables below use it behind Opt, so a nil is taken straight from the bytes and only a present
// record is buffered.
struct FileSkip {
  using T = PredicateFileSkipDescription;
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "record PredicateFileSkipDescription"; }
  static Status buffered(const Value& v, T& out) { return take(T::deserialize(v), out); }
  static json dump(const T& p) {
    return json{{"no_residual_predicate", p.no_residual_predicate}, {"original_len", p.original_len}};
  }
};

// A tagged variant kept in one struct: kind says which of the other members count, and dump writes
// just those.
struct PythonPredicate {
  using T = PythonPredicateDescription;
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "variant PythonPredicateDescription"; }
  static Status buffered(const Value& v, T& out) { return take(T::deserialize(v), out); }
  static json dump(const T& p) {
    switch (p.kind) {
      case T::Kind::None: return variant_json("None", nullptr);
      case T::Kind::PyArrow:
        // has_residual is written for PyArrow alone; the Ostrel branch leaves it out although the
        // struct still has the member.
        return variant_json("PyArrow", json{{"has_residual", p.has_residual}, {"predicate", p.predicate}});
      case T::Kind::Ostrel: return variant_json("Ostrel", json{{"predicate", p.predicate}});
    }
    // Reached only when kind holds none of the listed enumerators; the result is then a JSON null
    // instead of a named variant.
    return nullptr;
  }
};

struct SinkDest {
  using T = SinkDestDescription;
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "variant SinkDestDescription"; }
  static Status buffered(const Value& v, T& out) { return take(T::deserialize(v), out); }
  static json dump(const T& d) {
    // file_format serves two kinds, next to target for File and next to base_path for Partitioned.
    // Memory and Callback carry no content, so their members are not looked at.
    switch (d.kind) {
      case T::Kind::Memory: return variant_json("Memory", nullptr);
      case T::Kind::Callback: return variant_json("Callback", nullptr);
      case T::Kind::File: return variant_json("File", json{{"file_format", d.file_format}, {"target", d.target}});
      case T::Kind::Partitioned:
        return variant_json("Partitioned", json{{"base_path", d.base_path}, {"file_format", d.file_format}});
    }
    return nullptr;
  }
};

struct FileProvider {
  using T = FileProviderDescription;
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "variant FileProviderDescription"; }
  static Status buffered(const Value& v, T& out) { return take(T::deserialize(v), out); }
  static json dump(const T& p) {
    // Only Hive has content, its extension; the other two are written with null.
    switch (p.kind) {
      case T::Kind::Hive: return variant_json("Hive", json{{"extension", p.extension}});
      case T::Kind::Function: return variant_json("Function", nullptr);
      case T::Kind::Iceberg: return variant_json("Iceberg", nullptr);
    }
    return nullptr;
  }
};

// Reads the list as a whole through inequality_operators_deserialize_list, so it is not a List
// over an element codec. Its form is therefore spelled by hand, in the shape List::form would
// produce.
struct Operators {
  using T = std::vector<InequalityOperator>;
  static constexpr std::string_view kTypeName = "";
  static std::string form() { return "list<variant InequalityOperator>"; }
  static Status buffered(const Value& v, T& out) { return take(inequality_operators_deserialize_list(v), out); }
  static std::string_view name(InequalityOperator op) {
    switch (op) {
      case InequalityOperator::Lt: return "Lt";
      case InequalityOperator::LtEq: return "LtEq";
      case InequalityOperator::Gt: return "Gt";
      case InequalityOperator::GtEq: return "GtEq";
    }
    // A value outside the enumerators gives an empty name, which dump would write as an empty key.
    return {};
  }
  static json dump(const T& ops) {
    json a = json::array();
    // Each operator becomes its own object, so Lt followed by GtEq is written as [{"Lt": null},
    // {"GtEq": null}].
    for (auto op : ops) a.push_back(variant_json(name(op), nullptr));
    return a;
  }
};

// ---- field tables ------------------------------------------------------

template <class R>
struct KindField {
  // Name, presence and buffered reader of the field, in the shape the record reader takes.
  mr::Field<R> read;
  // A function and not a string, because List and Opt build the text at run time while the tables
  // are constexpr.
  std::string (*form)();
  // Empty when the field's errors name no number type.
  std::string_view type_name;
  json (*dump)(const R&);
  bool (*quick)(mr::Reader&, R&);  // see namespace quick
  // Takes no record, since it checks the value and stores nothing.
  bool (*skim)(mr::Reader&);
};

// Member and codec are template arguments, so each pair yields a separate function with the same
// plain signature. That lets fields of different types share one array of KindField.
template <auto M, class C>
json dump_thunk(const mr::owner_of<M>& r) {
  return C::dump(r.*M);
}
// The reading counterpart of dump_thunk. It goes through quick::read, so codecs without a quick
// function work here too.
template <auto M, class C>
bool quick_thunk(mr::Reader& r, mr::owner_of<M>& o) {
  return quick::read<C>(r, o.*M);
}

// A field's presence follows from its form: optional forms may be absent.
template <auto M, class C>
constexpr KindField<mr::owner_of<M>> f(std::string_view name) {
  // The types must match exactly, so pairing an optional member with a codec that lacks Opt does
  // not compile. U64 and USize share one T, however: mixing them up passes this check and shows
  // only in the type name of an error.
  static_assert(std::is_same_v<mr::type_of<M>, typename C::T>, "the form reads another type than the member's");
  // True when C has a member of that name at all. List does not pass it on, so a list of optional
  // elements would itself be a required field.
  constexpr bool kOptional = requires { C::kOptional; };
  // The values are matched to KindField and mr::Field by position, so a change in the member order
  // of either has to be repeated here.
  return {{name, kOptional ? mr::Presence::Optional : mr::Presence::Required, nullptr,
           &mr::buffered_thunk<M, C>, nullptr},
          &C::form, C::kTypeName, &dump_thunk<M, C>, &quick_thunk<M, C>, &quick::skim<C>};
}

// K cannot be deduced and is given by the caller, while the array length follows from the number
// of arguments. An entry built from another struct's member has a different KindField type and
// does not compile.
template <class K, class... F>
constexpr std::array<KindField<K>, sizeof...(F)> fields(F... f) {
  return {f...};
}

// Unit kinds have no fields; every struct kind specialises this.
template <class K>
struct Table {
  // An empty array of the right element type, so loops over kFields compile for unit kinds and
  // simply run zero times.
  static constexpr std::array<KindField<K>, 0> kFields{};
};

// One line per struct kind: its fields in declaration order.
#define OZ_TABLE(KIND, ...)                                \
  template <>                                              \
  struct Table<KIND> {                                     \
    using K = KIND;                                        \
    static constexpr auto kFields = fields<K>(__VA_ARGS__); \
  };

namespace ird = ir_desc;

// Inside each entry K stands for the kind being described, which is why the member pointers read
// &K::name. The commas within the angle brackets split the macro's arguments, and __VA_ARGS__
// joins them again. Choosing a codec fixes three things at once: the accepted values, the JSON
// written and, through Opt, whether the field may be absent. The string is the field's external
// name, and nothing checks that it equals the member's name.
OZ_TABLE(ird::Cache, f<&K::id, Text>("id"))
OZ_TABLE(ird::DataFrameScan, f<&K::n_rows, USize>("n_rows"), f<&K::schema_names, Texts>("schema_names"))
OZ_TABLE(ird::Distinct,
    f<&K::subset, Opt<Texts>>("subset"), f<&K::maintain_order, Flag>("maintain_order"),
    f<&K::keep_strategy, Text>("keep_strategy"), f<&K::slice, Opt<Slice>>("slice"))
OZ_TABLE(ird::Filter, f<&K::predicate, Texts>("predicate"))
OZ_TABLE(ird::Gather, f<&K::null_on_oob, Flag>("null_on_oob"))
OZ_TABLE(ird::GroupBy,
    f<&K::keys, Texts>("keys"), f<&K::aggs, Texts>("aggs"), f<&K::maintain_order, Flag>("maintain_order"),
    f<&K::slice, Opt<Slice>>("slice"))
OZ_TABLE(ird::HConcat,
    f<&K::num_inputs, USize>("num_inputs"), f<&K::schema_names, Texts>("schema_names"),
    f<&K::strict, Flag>("strict"))
OZ_TABLE(ird::HStack, f<&K::exprs, Texts>("exprs"), f<&K::should_broadcast, Flag>("should_broadcast"))
OZ_TABLE(ird::Join,
    f<&K::how, Text>("how"), f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"),
    f<&K::fused_predicate, Opt<Texts>>("fused_predicate"), f<&K::nulls_equal, Flag>("nulls_equal"),
    f<&K::coalesce, Text>("coalesce"), f<&K::maintain_order, Text>("maintain_order"),
    f<&K::validation, Text>("validation"), f<&K::suffix, Opt<Text>>("suffix"), f<&K::slice, Opt<Slice>>("slice"))
OZ_TABLE(ird::CrossJoin,
    f<&K::maintain_order, Text>("maintain_order"), f<&K::slice, Opt<Slice>>("slice"),
    f<&K::predicate, Opt<Texts>>("predicate"), f<&K::suffix, Opt<Text>>("suffix"))
OZ_TABLE(ird::MapFunction, f<&K::function, Text>("function"))
OZ_TABLE(ird::Scan,
    f<&K::scan_type, Text>("scan_type"), f<&K::num_sources, USize>("num_sources"),
    f<&K::first_source, Opt<Text>>("first_source"), f<&K::file_columns, Opt<Texts>>("file_columns"),
    f<&K::projection, Opt<Texts>>("projection"), f<&K::row_index_name, Opt<Text>>("row_index_name"),
    f<&K::row_index_offset, Opt<U64>>("row_index_offset"), f<&K::pre_slice, Opt<U64Slice>>("pre_slice"),
    f<&K::predicate, Opt<Texts>>("predicate"),
    f<&K::predicate_file_skip_applied, Opt<FileSkip>>("predicate_file_skip_applied"),
    f<&K::has_table_statistics, Flag>("has_table_statistics"),
    f<&K::include_file_paths, Opt<Text>>("include_file_paths"),
    f<&K::column_mapping_type, Opt<Text>>("column_mapping_type"), f<&K::hive_columns, Opt<Texts>>("hive_columns"))
OZ_TABLE(ird::Select, f<&K::exprs, Texts>("exprs"))
OZ_TABLE(ird::SimpleProjection, f<&K::columns, Texts>("columns"))
OZ_TABLE(ird::Sink, f<&K::dest, SinkDest>("dest"))
OZ_TABLE(ird::SinkMultiple, f<&K::num_inputs, USize>("num_inputs"))
OZ_TABLE(ird::Slice, f<&K::offset, I64>("offset"), f<&K::len, U64>("len"))
OZ_TABLE(ird::Sort,
    f<&K::sort_columns, List<SortKey>>("sort_columns"), f<&K::slice, Opt<SortSliceForm>>("slice"),
    f<&K::maintain_order, Flag>("maintain_order"), f<&K::limit, Opt<U64>>("limit"))
OZ_TABLE(ird::Union,
    f<&K::num_inputs, USize>("num_inputs"), f<&K::maintain_order, Flag>("maintain_order"),
    f<&K::slice, Opt<Slice>>("slice"))
OZ_TABLE(ird::AsOfJoin,
    f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"), f<&K::left_by, Opt<Texts>>("left_by"),
    f<&K::right_by, Opt<Texts>>("right_by"), f<&K::strategy, Text>("strategy"),
    f<&K::tolerance, Opt<TextPairForm>>("tolerance"), f<&K::suffix, Opt<Text>>("suffix"),
    f<&K::slice, Opt<Slice>>("slice"), f<&K::coalesce, Text>("coalesce"), f<&K::allow_eq, Flag>("allow_eq"),
    f<&K::check_sortedness, Flag>("check_sortedness"))
OZ_TABLE(ird::IEJoin,
    f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"),
    f<&K::inequality_operators, Texts>("inequality_operators"), f<&K::suffix, Opt<Text>>("suffix"),
    f<&K::slice, Opt<Slice>>("slice"))
OZ_TABLE(ird::DynamicGroupBy,
    f<&K::index_column, Text>("index_column"), f<&K::aggs, Texts>("aggs"), f<&K::every, Text>("every"),
    f<&K::period, Text>("period"), f<&K::offset, Text>("offset"), f<&K::label, Text>("label"),
    f<&K::include_boundaries, Flag>("include_boundaries"), f<&K::closed_window, Text>("closed_window"),
    f<&K::group_by, Texts>("group_by"), f<&K::start_by, Text>("start_by"))
OZ_TABLE(ird::RollingGroupBy,
    f<&K::keys, Texts>("keys"), f<&K::aggs, Texts>("aggs"), f<&K::index_column, Text>("index_column"),
    f<&K::period, Text>("period"), f<&K::offset, Text>("offset"), f<&K::closed_window, Text>("closed_window"),
    f<&K::slice, Opt<Slice>>("slice"))
OZ_TABLE(ird::MergeSorted, f<&K::keys, Texts>("keys"), f<&K::maintain_order, Flag>("maintain_order"))
OZ_TABLE(ird::PythonScan,
    f<&K::scan_source_type, Text>("scan_source_type"), f<&K::n_rows, Opt<USize>>("n_rows"),
    f<&K::projection, Opt<Texts>>("projection"), f<&K::predicate, PythonPredicate>("predicate"),
    f<&K::schema_names, Texts>("schema_names"), f<&K::is_pure, Flag>("is_pure"),
    f<&K::validate_schema, Flag>("validate_schema"), f<&K::explain_name, Opt<Text>>("explain_name"),
    f<&K::explain_detail, Opt<Text>>("explain_detail"))
OZ_TABLE(ird::UnoptimizedDispatch, f<&K::num_inputs, USize>("num_inputs"), f<&K::operation, Text>("operation"))
OZ_TABLE(ird::Resolver,
    f<&K::name, Opt<Text>>("name"), f<&K::schema_names, Texts>("schema_names"),
    f<&K::projection, Opt<Texts>>("projection"), f<&K::slice, Opt<U64Slice>>("slice"),
    f<&K::filters, Texts>("filters"), f<&K::filter_drop_columns_idx, Opt<USize>>("filter_drop_columns_idx"),
    f<&K::num_cached_resolves, USize>("num_cached_resolves"), f<&K::is_resolved, Flag>("is_resolved"))
OZ_TABLE(ird::Window,
    f<&K::partition_by, Texts>("partition_by"), f<&K::order_by, Opt<SortKey>>("order_by"),
    f<&K::exprs, Texts>("exprs"), f<&K::maintain_order, Flag>("maintain_order"),
    f<&K::ordered_eval, Flag>("ordered_eval"))

// Physical kinds.
namespace ph = phys_desc;

// Kinds that share a name with one above are separate types, and their codecs can differ, so an
// entry should not be copied across unchecked. Filter's predicate is a list of texts there and a
// single text here; Sort's slice has three elements there and two here; RollingGroupBy's slice
// allows a negative offset there but not here. InMemoryIEJoin reads its operators as variants,
// where IEJoin reads texts.
OZ_TABLE(ph::CallbackSink,
    f<&K::maintain_order, Flag>("maintain_order"), f<&K::chunk_size, Opt<USize>>("chunk_size"))
OZ_TABLE(ph::FileSink,
    f<&K::target, Text>("target"), f<&K::file_format, Text>("file_format"),
    f<&K::maintain_order, Flag>("maintain_order"))
OZ_TABLE(ph::Filter, f<&K::predicate, Text>("predicate"))
OZ_TABLE(ph::GatherEvery, f<&K::n, USize>("n"), f<&K::offset, USize>("offset"))
OZ_TABLE(ph::GroupBy,
    f<&K::num_inputs, USize>("num_inputs"), f<&K::key_per_input, List<Texts>>("key_per_input"),
    f<&K::fused_agg_inputs_per_input, List<Texts>>("fused_agg_inputs_per_input"),
    f<&K::aggs_per_input, List<Texts>>("aggs_per_input"))
OZ_TABLE(ph::DynamicGroupBy,
    f<&K::index_column, Text>("index_column"), f<&K::period, Text>("period"), f<&K::every, Text>("every"),
    f<&K::offset, Text>("offset"), f<&K::start_by, Text>("start_by"), f<&K::label, Text>("label"),
    f<&K::include_boundaries, Flag>("include_boundaries"), f<&K::closed_window, Text>("closed_window"),
    f<&K::aggs, Texts>("aggs"), f<&K::slice, Opt<UnsignedPair>>("slice"))
OZ_TABLE(ph::RollingGroupBy,
    f<&K::index_column, Text>("index_column"), f<&K::period, Text>("period"), f<&K::offset, Text>("offset"),
    f<&K::closed_window, Text>("closed_window"), f<&K::slice, Opt<UnsignedPair>>("slice"),
    f<&K::aggs, Texts>("aggs"))
OZ_TABLE(ph::SortedGroupBy,
    f<&K::key, Text>("key"), f<&K::aggs, Texts>("aggs"), f<&K::slice, Opt<UnsignedPair>>("slice"))
OZ_TABLE(ph::InMemoryMap, f<&K::format_str, Text>("format_str"))
OZ_TABLE(ph::Window,
    f<&K::partition_by, Texts>("partition_by"), f<&K::order_by, Opt<Text>>("order_by"), f<&K::exprs, Texts>("exprs"),
    f<&K::ordered_eval, Flag>("ordered_eval"), f<&K::maintain_order, Flag>("maintain_order"))
OZ_TABLE(ph::InMemorySource, f<&K::n_rows, USize>("n_rows"), f<&K::schema_names, Texts>("schema_names"))
OZ_TABLE(ph::InputIndependentSelect, f<&K::selectors, Texts>("selectors"))
OZ_TABLE(ph::RangeJoin,
    f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"), f<&K::suffix, Opt<Text>>("suffix"),
    f<&K::slice, Opt<Slice>>("slice"), f<&K::coalesce, Text>("coalesce"), f<&K::descending, Flag>("descending"))
OZ_TABLE(ph::CrossJoin, f<&K::maintain_order, Text>("maintain_order"), f<&K::suffix, Opt<Text>>("suffix"))
OZ_TABLE(ph::EquiJoin,
    f<&K::how, Text>("how"), f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"),
    f<&K::fused_predicate, Opt<Texts>>("fused_predicate"), f<&K::nulls_equal, Flag>("nulls_equal"),
    f<&K::coalesce, Text>("coalesce"), f<&K::maintain_order, Text>("maintain_order"),
    f<&K::validation, Text>("validation"), f<&K::suffix, Opt<Text>>("suffix"))
OZ_TABLE(ph::MergeJoin,
    f<&K::how, Text>("how"), f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"),
    f<&K::keys_row_encoded, Flag>("keys_row_encoded"), f<&K::descending, Flag>("descending"),
    f<&K::nulls_last, Flag>("nulls_last"), f<&K::nulls_equal, Flag>("nulls_equal"),
    f<&K::coalesce, Text>("coalesce"), f<&K::maintain_order, Text>("maintain_order"),
    f<&K::validation, Text>("validation"), f<&K::suffix, Opt<Text>>("suffix"))
OZ_TABLE(ph::InMemoryJoin,
    f<&K::how, Text>("how"), f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"),
    f<&K::nulls_equal, Flag>("nulls_equal"), f<&K::coalesce, Text>("coalesce"),
    f<&K::maintain_order, Text>("maintain_order"), f<&K::validation, Text>("validation"),
    f<&K::suffix, Opt<Text>>("suffix"), f<&K::slice, Opt<Slice>>("slice"))
OZ_TABLE(ph::InMemoryIEJoin,
    f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"),
    f<&K::inequality_operators, Operators>("inequality_operators"), f<&K::suffix, Opt<Text>>("suffix"),
    f<&K::slice, Opt<Slice>>("slice"))
OZ_TABLE(ph::MultiScan,
    f<&K::scan_type, Text>("scan_type"), f<&K::num_sources, USize>("num_sources"),
    f<&K::first_source, Opt<Text>>("first_source"), f<&K::projected_file_columns, Texts>("projected_file_columns"),
    f<&K::row_index_name, Opt<Text>>("row_index_name"), f<&K::row_index_offset, Opt<U64>>("row_index_offset"),
    f<&K::pre_slice, Opt<U64Slice>>("pre_slice"), f<&K::predicate, Opt<Text>>("predicate"),
    f<&K::predicate_file_skip_applied, Opt<FileSkip>>("predicate_file_skip_applied"),
    f<&K::has_table_statistics, Flag>("has_table_statistics"),
    f<&K::include_file_paths, Opt<Text>>("include_file_paths"),
    f<&K::deletion_files_type, Opt<Text>>("deletion_files_type"), f<&K::hive_columns, Opt<Texts>>("hive_columns"))
OZ_TABLE(ph::PartitionSink,
    f<&K::base_path, Text>("base_path"), f<&K::file_path_provider, FileProvider>("file_path_provider"),
    f<&K::file_format, Text>("file_format"), f<&K::partition_strategy, Text>("partition_strategy"),
    f<&K::partition_key_exprs, Opt<Texts>>("partition_key_exprs"), f<&K::include_keys, Opt<Flag>>("include_keys"),
    f<&K::maintain_order, Flag>("maintain_order"), f<&K::max_rows_per_file, U64>("max_rows_per_file"),
    f<&K::approximate_bytes_per_file, U64>("approximate_bytes_per_file"))
OZ_TABLE(ph::Reduce, f<&K::exprs, Texts>("exprs"))
OZ_TABLE(ph::Select, f<&K::selectors, Texts>("selectors"), f<&K::extend_original, Flag>("extend_original"))
OZ_TABLE(ph::Shift, f<&K::has_fill, Flag>("has_fill"))
OZ_TABLE(ph::SimpleProjection, f<&K::columns, Texts>("columns"))
OZ_TABLE(ph::SinkMultiple, f<&K::num_sinks, USize>("num_sinks"))
OZ_TABLE(ph::Sort,
    f<&K::sort_columns, List<SortKey>>("sort_columns"), f<&K::slice, Opt<Slice>>("slice"),
    f<&K::multithreaded, Flag>("multithreaded"), f<&K::maintain_order, Flag>("maintain_order"),
    f<&K::limit, Opt<U64>>("limit"))
OZ_TABLE(ph::TopK,
    f<&K::by_exprs, Texts>("by_exprs"), f<&K::reverse, List<Flag>>("reverse"),
    f<&K::nulls_last, List<Flag>>("nulls_last"), f<&K::dyn_pred, Opt<Text>>("dyn_pred"))
OZ_TABLE(ph::WithRowIndex, f<&K::name, Text>("name"), f<&K::offset, Opt<U64>>("offset"))
OZ_TABLE(ph::Zip, f<&K::num_inputs, USize>("num_inputs"), f<&K::zip_behavior, Text>("zip_behavior"))
OZ_TABLE(ph::CumAgg, f<&K::kind, Text>("kind"))
OZ_TABLE(ph::Ewm,
    f<&K::variant, Text>("variant"), f<&K::alpha, F64>("alpha"), f<&K::adjust, Flag>("adjust"),
    f<&K::bias, Flag>("bias"), f<&K::min_periods, USize>("min_periods"), f<&K::ignore_nulls, Flag>("ignore_nulls"))
OZ_TABLE(ph::SemiAntiJoin,
    f<&K::left_on, Texts>("left_on"), f<&K::right_on, Texts>("right_on"), f<&K::nulls_equal, Flag>("nulls_equal"),
    f<&K::output_as_bool, Flag>("output_as_bool"))
OZ_TABLE(ph::MergeSorted, f<&K::maintain_order, Flag>("maintain_order"))
OZ_TABLE(ph::PythonScan,
    f<&K::scan_source_type, Text>("scan_source_type"), f<&K::n_rows, Opt<USize>>("n_rows"),
    f<&K::projection, Opt<Texts>>("projection"), f<&K::predicate, PythonPredicate>("predicate"),
    f<&K::schema_names, Texts>("schema_names"), f<&K::is_pure, Flag>("is_pure"),
    f<&K::validate_schema, Flag>("validate_schema"), f<&K::explain_name, Opt<Text>>("explain_name"),
    f<&K::explain_detail, Opt<Text>>("explain_detail"))
OZ_TABLE(ph::StrptimeInfer,
    f<&K::format, Opt<Text>>("format"), f<&K::strict, Flag>("strict"), f<&K::exact, Flag>("exact"))
OZ_TABLE(ph::Interpolate, f<&K::method, Text>("method"))
OZ_TABLE(ph::Gather, f<&K::null_on_oob, Flag>("null_on_oob"))
OZ_TABLE(ph::ColumnarFunction, f<&K::num_inputs, USize>("num_inputs"), f<&K::name, Opt<Text>>("name"))
OZ_TABLE(ph::RollingFixedWindowFunction,
    f<&K::name, Text>("name"), f<&K::offset, I64>("offset"), f<&K::length, U64>("length"))
OZ_TABLE(ph::IsSorted,
    f<&K::descending, Opt<Flag>>("descending"), f<&K::nulls_last, Opt<Flag>>("nulls_last"),
    f<&K::output_name, Text>("output_name"))

#undef OZ_TABLE

// The twins: one table each for both kind names.
template <Name N, class Key>
struct Table<ph::AsOf<N, Key>> {
  using K = ph::AsOf<N, Key>;
  using KeyForm = std::conditional_t<std::is_same_v<Key, std::string>, Text, Texts>;
  // KeyForm is Text when Key is std::string and Texts for other keys, so another Key has to be a
  // vector of strings or the check in f stops the build. The specialisation is written out because
  // OZ_TABLE produces full specialisations only, and this one stays generic in N and Key.
  static constexpr auto kFields = fields<K>(
      f<&K::left_on, KeyForm>("left_on"), f<&K::right_on, KeyForm>("right_on"),
      f<&K::left_by, Opt<Texts>>("left_by"), f<&K::right_by, Opt<Texts>>("right_by"),
      f<&K::strategy, Text>("strategy"), f<&K::tolerance, Opt<TextPairForm>>("tolerance"),
      f<&K::suffix, Opt<Text>>("suffix"), f<&K::slice, Opt<Slice>>("slice"), f<&K::coalesce, Text>("coalesce"),
      f<&K::allow_eq, Flag>("allow_eq"), f<&K::check_sortedness, Flag>("check_sortedness"));
};
// Partial over N, so one definition covers each name the template is instantiated with.
template <Name N>
struct Table<ph::SliceKind<N>> {
  using K = ph::SliceKind<N>;
  // The offset may be negative but the length may not. The field is called length and its errors
  // name usize, whereas ird::Slice uses len and u64.
  static constexpr auto kFields = fields<K>(f<&K::offset, I64>("offset"), f<&K::length, USize>("length"));
};
template <Name N>
struct Table<ph::UnionKind<N>> {
  using K = ph::UnionKind<N>;
  // A single required count; a nil here is an error, since USize is not wrapped in Opt.
  static constexpr auto kFields = fields<K>(f<&K::num_inputs, USize>("num_inputs"));
};
template <Name N>
struct Table<ph::Fill<N>> {
  using K = ph::Fill<N>;
  // The limit may be left out or sent as nil, and either way it is written back as null when the
  // member is empty.
  static constexpr auto kFields = fields<K>(f<&K::limit, Opt<U64>>("limit"));
};
template <Name N>
struct Table<ph::KeysKind<N>> {
  using K = ph::KeysKind<N>;
  // The list must be present but may be empty, as List sets no minimum length.
  static constexpr auto kFields = fields<K>(f<&K::keys, Texts>("keys"));
};


}  // namespace oc_observatory_models::desc_tables
