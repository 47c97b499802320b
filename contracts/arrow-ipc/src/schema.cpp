// The conversion of a flatbuffer Schema into the reader's types: every type
// table, child count and parameter is checked here, so that the decoding of
// batches may rely on the fields it is given.

#include "schema.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace arrow_ipc {
namespace fb = oz::arrow::flatbuf;

namespace {

// An absent string reads as an empty one, so later code and error messages need no null check, but
// can't tell the two apart either.
std::string str(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// What the conversion may copy out of the message. A writer lays out every
// field, entry and string once, so what is copied never exceeds the message;
// but flatbuffers let many offsets point at one string or table (the verifier
// counts tables, not the bytes they reach), and a copy per visit would let a
// small message cost its size many times over. Each visit is charged the
// bytes it takes in an honest message before anything is copied.
class CopyBudget {
 public:
  // Both members start at the message size. `left_` shrinks with each charge, while
  // `message_bytes_` keeps the original figure for the error text.
  explicit CopyBudget(size_t message_bytes) : message_bytes_(message_bytes), left_(message_bytes) {}

  // The comparison comes before the subtraction because `left_` is unsigned: subtracting first
  // would wrap around to a huge budget. A refused charge leaves the budget as it was. Taking
  // exactly what is left succeeds and brings it to 0.
  Status take(size_t bytes) {
    if (bytes > left_) {
      return fail(Error::ipc("invalid schema: its names, metadata and fields come to more than the " +
                             std::to_string(message_bytes_) +
                             " bytes of its message (one string or table is listed many times)"));
    }
    left_ -= bytes;
    return {};
  }
  // A string's length word and its bytes.
  Status take(const flatbuffers::String* s) { return s ? take(size_t{4} + s->size()) : Status{}; }
  // A vector's offsets or 32-bit values.
  template <class T>
  Status take(const flatbuffers::Vector<T>* v) {
    // Four bytes per element, which fits table offsets and int32 ids alike: a vector of three
    // costs 12 bytes. The vector's own length word is not charged, and an absent vector costs
    // nothing.
    return v ? take(size_t{4} * v->size()) : Status{};
  }

 private:
  size_t message_bytes_;
  size_t left_;
};

// Each table visited holds at least the offset to its vtable; a field's also
// the offset to its type.
constexpr size_t kTableBytes = 4;
constexpr size_t kFieldBytes = 8;

// Every string of a schema is UTF-8 (a flatbuffer string is): consumers take
// them for text, and one that is not fails them outside any error they expect
// (polars panics). The C interface hands a name and a format (which holds a
// time zone) on NUL-terminated, so a NUL in them would reach consumers as a
// shorter string, in silence; metadata is length-prefixed there and keeps a
// NUL as it is.
enum class Ends { AtLength, AtNul };

// Whether `s` is ASCII, and without a NUL where it `ends` at one: the strings
// of nearly every schema, looked at a word at a time, so that a schema of
// thousands of fields and entries costs little more than their copies.
bool plain_ascii(std::string_view s, Ends ends) {
  // Subtracting 1 from a zero byte borrows and sets its bit 7, while `& ~w` drops bytes whose bit
  // 7 was already set. The borrow can also mark a 0x01 byte next to a zero one, but that needs a
  // real zero in the same word, so the answer for the whole string stays right.
  constexpr uint64_t kLow = 0x0101010101010101, kHigh = 0x8080808080808080;
  uint64_t high = 0, zero = 0;  // bit 7 of a byte: a byte past ASCII, a NUL
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // Copied rather than read through a cast pointer, since the string's bytes need not be aligned
    // for a 64-bit load.
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
    zero |= (w - kLow) & ~w;
  }
  // The last bytes, at most seven, set the same bit 7 in the lowest byte of each accumulator, so
  // one mask at the end covers both loops.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    high |= c;
    zero |= c == 0 ? 0x80 : 0;
  }
  // The loops only gather bits and the verdict falls here. For the four bytes 'a', 'b', NUL, 'c',
  // `high` stays clear and `zero` is marked, so the string passes with AtLength and fails with
  // AtNul.
  return (high & kHigh) == 0 && (ends == Ends::AtLength || (zero & kHigh) == 0);
}

// A failed fast check proves nothing yet: a name with an accented letter is not ASCII but may be
// valid UTF-8, so the slower checks decide. UTF-8 is tested first, so a string that breaks both
// rules is reported for its encoding. `what` is a noun phrase with its article, since it lands in
// the middle of the message.
Status check_text(std::string_view s, std::string_view what, Ends ends) {
  if (plain_ascii(s, ends)) return {};
  if (!contract_utils::is_valid_utf8(s)) {
    return fail(Error::ipc("expected " + std::string(what) + " in UTF-8 but found " + contract_utils::quote_debug(s)));
  }
  // Reached with valid UTF-8, in which NUL is an ordinary character. Metadata passes AtLength and
  // so skips this test.
  if (ends == Ends::AtNul && s.find('\0') != std::string_view::npos) {
    return fail(
        Error::ipc("expected " + std::string(what) + " without a NUL byte but found " + contract_utils::quote_debug(s)));
  }
  return {};
}

constexpr std::string_view kExtensionName = "ARROW:extension:name";

// The schema's metadata, or with `field` the field's, whose name comes
// before the error of a string that is not UTF-8.
Result<KeyValueMetadata> convert_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs,
                                          CopyBudget& budget, const std::string* field = nullptr) {
  KeyValueMetadata out;
  if (!kvs) return out;
  // Charged before the reserve, so that a vector listing more entries than the message could pay
  // for is refused before memory is set aside for them. An entry with a 10-byte key and a 5-byte
  // value costs 31 bytes in all: 4 for its offset, 4 for its table, 14 for the key and 9 for the
  // value.
  OZ_TRY(budget.take(kvs));
  out.reserve(kvs->size());
  for (const fb::KeyValue* kv : *kvs) {
    if (!kv) continue;
    OZ_TRY(budget.take(kTableBytes));
    OZ_TRY(budget.take(kv->key()));
    OZ_TRY(budget.take(kv->value()));
    // The bindings refer to the strings now stored in `out`, which are checked in place. They hold
    // because nothing is added to `out` before the checks of this entry are over. On failure the
    // whole list is dropped with the error.
    auto& [key, value] = out.emplace_back(str(kv->key()), str(kv->value()));
    auto st = check_text(key, field ? "a metadata key" : "a schema metadata key", Ends::AtLength);
    // The value is looked at once its key has passed, so the first bad string of an entry is the
    // one reported.
    if (st)
      st = check_text(value,
                      key == kExtensionName ? "an extension type name"
                      : field               ? "a metadata value"
                                            : "a schema metadata value",
                      Ends::AtLength);
    // Schema metadata has no field to name, so its error goes out without the prefix; the wording
    // chosen above tells the two apart.
    if (!st) return fail(field ? st.error().with_context("field '" + *field + "': ") : std::move(st.error()));
  }
  return out;
}

// The enum comes straight from the message and may hold a number with no enumerator. The switch
// has no default, so such a number falls through to the error. The other unit, precision and mode
// conversions below work the same way.
Result<TimeUnit> convert_unit(fb::TimeUnit u) {
  switch (u) {
    case fb::TimeUnit::SECOND: return TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND: return TimeUnit::Milli;
    case fb::TimeUnit::MICROSECOND: return TimeUnit::Micro;
    case fb::TimeUnit::NANOSECOND: return TimeUnit::Nano;
  }
  return fail(Error::ipc("unknown time unit " + std::to_string(static_cast<int>(u))));
}

// Serves both integer fields and dictionary indices. A null table yields width 0, which the width
// check then refuses, so callers need not test for null.
Result<DataType> convert_int(const fb::Int* t) {
  DataType type;
  type.id = TypeId::Int;
  type.bit_width = t ? t->bitWidth() : 0;
  type.is_signed = t ? t->is_signed() : false;
  if (type.bit_width != 8 && type.bit_width != 16 && type.bit_width != 32 && type.bit_width != 64) {
    return fail(Error::ipc("expected an integer width of 8, 16, 32 or 64 bits but found " +
                           std::to_string(type.bit_width)));
  }
  return type;
}

Result<Field> convert_field(const fb::Field* f, int depth, const DecodeOptions& options, CopyBudget& budget);

// The type of a field, one helper per type. Helpers check the type table and
// the number of children; convert_type hands the children over afterwards.
using Children = std::vector<Field>;

// `children` holds the fields already converted, not the flatbuffer's vector, so an absent vector
// and an empty one count alike as no children.
Status expect_no_children(const Children& children, const char* what) {
  if (!children.empty()) {
    return fail(Error::ipc(std::string("expected no child fields for a ") + what + " field but found " +
                           std::to_string(children.size())));
  }
  return {};
}

Status expect_children(const Children& children, const char* what, size_t n) {
  if (children.size() != n) {
    return fail(Error::ipc(std::string("expected ") + std::to_string(n) + " child field(s) for a " + what +
                           " field but found " + std::to_string(children.size())));
  }
  return {};
}

// Joins a finished type with the outcome of its child check: the error wins if there is one.
// Callers pass both in one call, which is sound in whichever order the arguments are evaluated,
// because the check reads the separate `children` list and not the type being moved.
Result<DataType> with_check(DataType type, Status st) {
  if (!st) return fail(st.error());
  return type;
}

// For types that have no parameters: the id is all there is to record, and the type table is not
// read.
Result<DataType> leaf_type(TypeId id, const Children& children, const char* what) {
  DataType type;
  type.id = id;
  return with_check(std::move(type), expect_no_children(children, what));
}

// For nested types whose one rule is the number of children. The children may be of any type; map
// and run-end encoded fields look further and have helpers of their own.
Result<DataType> nested_type(TypeId id, const Children& children, const char* what, size_t n) {
  DataType type;
  type.id = id;
  return with_check(std::move(type), expect_children(children, what, n));
}

// The width is checked before the children, so a field wrong in both is reported for its width.
Result<DataType> int_type(const fb::Field& f, const Children& children) {
  auto type = OZ_TRY(convert_int(f.type_as_Int()));
  return with_check(std::move(type), expect_no_children(children, "integer"));
}

Result<int32_t> float_width(fb::Precision p) {
  switch (p) {
    case fb::Precision::HALF: return 16;
    case fb::Precision::SINGLE: return 32;
    case fb::Precision::DOUBLE: return 64;
  }
  return fail(Error::ipc("unknown floating point precision " + std::to_string(static_cast<int>(p))));
}

// The type table is dereferenced without a null test, here and in the helpers below. That relies
// on convert_type, which refuses a field without a table before any helper runs, and on type_of,
// which picks the helper that matches the table.
Result<DataType> float_type(const fb::Field& f, const Children& children) {
  auto width = float_width(f.type_as_FloatingPoint()->precision());
  if (!width) return fail(width.error());
  DataType type;
  type.id = TypeId::Float;
  type.bit_width = *width;
  return with_check(std::move(type), expect_no_children(children, "floating point"));
}

Result<DataType> decimal_type(const fb::Field& f, const Children& children) {
  const fb::Decimal* d = f.type_as_Decimal();
  DataType type;
  type.id = TypeId::Decimal;
  type.precision = d->precision();
  type.scale = d->scale();
  type.bit_width = d->bitWidth();
  if (type.bit_width != 32 && type.bit_width != 64 && type.bit_width != 128 && type.bit_width != 256) {
    return fail(Error::ipc("expected a decimal width of 32, 64, 128 or 256 bits but found " +
                           std::to_string(type.bit_width)));
  }
  // The largest number of digits for which every value fits the signed width. For 32 bits,
  // 999999999 is below 2^31 = 2147483648, while ten digits could go past it. The width must have
  // been checked first, since the last branch takes anything else for 256 bits. The scale is not
  // limited here, so a negative one passes.
  const int32_t max_precision = type.bit_width == 32    ? 9
                                : type.bit_width == 64  ? 18
                                : type.bit_width == 128 ? 38
                                                        : 76;
  if (type.precision <= 0 || type.precision > max_precision) {
    return fail(Error::ipc("expected a decimal precision between 1 and " + std::to_string(max_precision) + " for " +
                           std::to_string(type.bit_width) + " bits but found " + std::to_string(type.precision)));
  }
  return with_check(std::move(type), expect_no_children(children, "decimal"));
}

// The message gives the unit alone, and the width follows from it: days are held in 32 bits,
// milliseconds in 64.
Result<int32_t> date_width(fb::DateUnit u) {
  switch (u) {
    case fb::DateUnit::DAY: return 32;
    case fb::DateUnit::MILLISECOND: return 64;
  }
  return fail(Error::ipc("unknown date unit " + std::to_string(static_cast<int>(u))));
}

Result<DataType> date_type(const fb::Field& f, const Children& children) {
  auto width = date_width(f.type_as_Date()->unit());
  if (!width) return fail(width.error());
  DataType type;
  type.id = TypeId::Date;
  type.bit_width = *width;
  return with_check(std::move(type), expect_no_children(children, "date"));
}

Result<DataType> time_type(const fb::Field& f, const Children& children) {
  const fb::Time* t = f.type_as_Time();
  DataType type;
  type.id = TypeId::Time;
  auto unit = convert_unit(t->unit());
  if (!unit) return fail(unit.error());
  type.unit = *unit;
  type.bit_width = t->bitWidth();
  // Unlike a date, a time states both unit and width, and the two must agree: seconds and
  // milliseconds take 32 bits, microseconds and nanoseconds 64. A microsecond time of 32 bits is
  // refused, though each part is valid alone.
  bool small = type.unit == TimeUnit::Second || type.unit == TimeUnit::Milli;
  if (type.bit_width != (small ? 32 : 64)) {
    return fail(Error::ipc("expected a time width of " + std::to_string(small ? 32 : 64) +
                           " bits for its unit but found " + std::to_string(type.bit_width)));
  }
  return with_check(std::move(type), expect_no_children(children, "time"));
}

Result<DataType> timestamp_type(const fb::Field& f, const Children& children) {
  const fb::Timestamp* t = f.type_as_Timestamp();
  DataType type;
  type.id = TypeId::Timestamp;
  auto unit = convert_unit(t->unit());
  if (!unit) return fail(unit.error());
  type.unit = *unit;
  // Without a time zone in the message the optional stays unset, which keeps a timestamp with no
  // zone distinct from one that states a zone.
  if (t->timezone()) {
    type.timezone = t->timezone()->str();
    OZ_TRY(check_text(*type.timezone, "a time zone", Ends::AtNul));
  }
  return with_check(std::move(type), expect_no_children(children, "timestamp"));
}

Result<DataType> duration_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::Duration;
  auto unit = convert_unit(f.type_as_Duration()->unit());
  if (!unit) return fail(unit.error());
  type.unit = *unit;
  return with_check(std::move(type), expect_no_children(children, "duration"));
}

Result<IntervalUnit> convert_interval_unit(fb::IntervalUnit u) {
  switch (u) {
    case fb::IntervalUnit::YEAR_MONTH: return IntervalUnit::YearMonth;
    case fb::IntervalUnit::DAY_TIME: return IntervalUnit::DayTime;
    case fb::IntervalUnit::MONTH_DAY_NANO: return IntervalUnit::MonthDayNano;
  }
  return fail(Error::ipc("unknown interval unit " + std::to_string(static_cast<int>(u))));
}

// No width is stored here; fixed_byte_width later derives it from the interval unit.
Result<DataType> interval_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::Interval;
  auto unit = convert_interval_unit(f.type_as_Interval()->unit());
  if (!unit) return fail(unit.error());
  type.interval_unit = *unit;
  return with_check(std::move(type), expect_no_children(children, "interval"));
}

Result<DataType> fixed_size_binary_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::FixedSizeBinary;
  type.byte_width = f.type_as_FixedSizeBinary()->byteWidth();
  // Zero is accepted, so code that divides by the width or steps by it must allow for values of no
  // bytes.
  if (type.byte_width < 0) {
    return fail(Error::ipc("expected a non-negative fixed-size binary width but found " +
                           std::to_string(type.byte_width)));
  }
  return with_check(std::move(type), expect_no_children(children, "fixed-size binary"));
}

Result<DataType> fixed_size_list_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::FixedSizeList;
  type.list_size = f.type_as_FixedSizeList()->listSize();
  // As with the binary width, a size of zero passes, and the lists then hold no items at all.
  if (type.list_size < 0) {
    return fail(Error::ipc("expected a non-negative fixed-size list size but found " + std::to_string(type.list_size)));
  }
  return with_check(std::move(type), expect_children(children, "fixed-size list", 1));
}

// A struct may have any number of children, none included, so there is nothing to check.
Result<DataType> struct_type(const Children&) {
  DataType type;
  type.id = TypeId::Struct;
  return type;
}

Result<DataType> map_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::Map;
  type.keys_sorted = f.type_as_Map()->keysSorted();
  // Must come before `children[0]` is read, which would be out of bounds for a map without
  // children.
  auto st = expect_children(children, "map", 1);
  if (!st) return fail(st.error());
  const Field& entries = children[0];
  // The entries were converted before their parent, so their type and children can be examined
  // here. A dictionary-encoded entries field is refused too: its type would read as a struct while
  // its own data would be indices.
  if (entries.type.id != TypeId::Struct || entries.type.children.size() != 2 || entries.dictionary) {
    return fail(Error::ipc("expected the entries of a map field to be a struct of two fields"));
  }
  return type;
}

// Fills `out`, which is expected to be empty, with one id per child in child order. Without ids in
// the message a child's position is its id: three children get 0, 1 and 2. Those positions stay
// within 0 to 127 because union_type limits the number of children before it calls this.
Status convert_union_ids(const fb::Union& u, size_t children, std::vector<int32_t>& out) {
  if (!u.typeIds()) {
    for (size_t i = 0; i < children; ++i) out.push_back(static_cast<int32_t>(i));
    return {};
  }
  if (u.typeIds()->size() != children) {
    return fail(Error::ipc("expected " + std::to_string(children) + " union type ids, one per child, but found " +
                           std::to_string(u.typeIds()->size())));
  }
  bool seen[128] = {};
  for (int32_t id : *u.typeIds()) {
    // The range tests come first, so `seen` is not indexed outside its 128 entries. Ids 5, 2, 5
    // fail at the third: with a repeated id, a value's type id would no longer pick out one child.
    if (id < 0 || id > 127 || seen[id]) {
      return fail(Error::ipc("union type id " + std::to_string(id) + " is out of range or repeated"));
    }
    seen[id] = true;
    out.push_back(id);
  }
  return {};
}

Result<bool> union_is_dense(fb::UnionMode mode) {
  switch (mode) {
    case fb::UnionMode::Sparse: return false;
    case fb::UnionMode::Dense: return true;
  }
  return fail(Error::ipc("unknown union mode " + std::to_string(static_cast<int>(mode))));
}

Result<DataType> union_type(const fb::Field& f, const Children& children) {
  const fb::Union* u = f.type_as_Union();
  auto dense = union_is_dense(u->mode());
  if (!dense) return fail(dense.error());
  // Ids run from 0 to 127, so 128 children is the most that can have distinct ones. Checked before
  // the ids are built, as the positions used by default rely on it.
  if (children.size() > 128) return fail(Error::ipc("a union field has more than 128 children"));
  DataType type;
  type.id = TypeId::Union;
  type.dense = *dense;
  auto st = convert_union_ids(*u, children.size(), type.type_ids);
  if (!st) return fail(st.error());
  return type;
}

Result<DataType> run_end_encoded_type(const Children& children) {
  DataType type;
  type.id = TypeId::RunEndEncoded;
  auto st = expect_children(children, "run-end encoded", 2);
  if (!st) return fail(st.error());
  const Field& ends = children[0];
  // Every integer width other than 8, 16, 32 and 64 was refused when the child was converted, so
  // excluding 8 here leaves 16, 32 and 64. The second child, which holds the values, may be of any
  // type.
  if (ends.type.id != TypeId::Int || !ends.type.is_signed || ends.type.bit_width == 8 || ends.dictionary) {
    return fail(Error::ipc("expected the run ends of a run-end encoded field to be int16, int32 or int64"));
  }
  return type;
}

// Picks the helper for the field's type. There is no default case: numbers without an enumerator
// drop to the end and are reported as not implemented rather than as a broken message. Helpers
// judge the children from `c`, since the type they return has none yet.
Result<DataType> type_of(const fb::Field& f, const Children& c) {
  switch (f.type_type()) {
    case fb::Type::NONE: return fail(Error::ipc("field '" + str(f.name()) + "' has no type"));
    case fb::Type::Null: return leaf_type(TypeId::Null, c, "null");
    case fb::Type::Bool: return leaf_type(TypeId::Bool, c, "boolean");
    case fb::Type::Int: return int_type(f, c);
    case fb::Type::FloatingPoint: return float_type(f, c);
    case fb::Type::Decimal: return decimal_type(f, c);
    case fb::Type::Date: return date_type(f, c);
    case fb::Type::Time: return time_type(f, c);
    case fb::Type::Timestamp: return timestamp_type(f, c);
    case fb::Type::Duration: return duration_type(f, c);
    case fb::Type::Interval: return interval_type(f, c);
    case fb::Type::Binary: return leaf_type(TypeId::Binary, c, "binary");
    case fb::Type::LargeBinary: return leaf_type(TypeId::LargeBinary, c, "large binary");
    case fb::Type::Utf8: return leaf_type(TypeId::Utf8, c, "utf8");
    case fb::Type::LargeUtf8: return leaf_type(TypeId::LargeUtf8, c, "large utf8");
    case fb::Type::BinaryView: return leaf_type(TypeId::BinaryView, c, "binary view");
    case fb::Type::Utf8View: return leaf_type(TypeId::Utf8View, c, "utf8 view");
    case fb::Type::FixedSizeBinary: return fixed_size_binary_type(f, c);
    case fb::Type::List: return nested_type(TypeId::List, c, "list", 1);
    case fb::Type::LargeList: return nested_type(TypeId::LargeList, c, "large list", 1);
    case fb::Type::ListView: return nested_type(TypeId::ListView, c, "list view", 1);
    case fb::Type::LargeListView: return nested_type(TypeId::LargeListView, c, "large list view", 1);
    case fb::Type::FixedSizeList: return fixed_size_list_type(f, c);
    case fb::Type::Struct_: return struct_type(c);
    case fb::Type::Map: return map_type(f, c);
    case fb::Type::Union: return union_type(f, c);
    case fb::Type::RunEndEncoded: return run_end_encoded_type(c);
  }
  // A type number from a newer writer.
  return fail(Error::not_implemented("field '" + str(f.name()) + "' has type number " +
                                     std::to_string(static_cast<int>(f.type_type())) +
                                     ", which this reader does not know"));
}

Result<DataType> convert_type(const fb::Field* f, std::vector<Field> children) {
  // A type number can be set while its table is absent, and the helpers would then follow a null
  // pointer. NONE is let through because type_of has its own message for it.
  if (f->type_type() != fb::Type::NONE && !f->type()) {
    return fail(Error::ipc("field '" + str(f->name()) + "' has no type table"));
  }
  auto type = OZ_TRY(type_of(*f, children));
  // Moved in after type_of has read the list. Doing it earlier would leave the child checks with
  // an empty one.
  type.children = std::move(children);
  return type;
}

// The strings a field's type copies: a timestamp's time zone, a union's ids.
Status take_type(const fb::Field& f, CopyBudget& budget) {
  // The accessor returns null when the field is of another type, so at most one of the two
  // applies. A field whose type table is absent is charged nothing here and is refused later by
  // convert_type.
  if (const fb::Timestamp* t = f.type_as_Timestamp()) return budget.take(t->timezone());
  if (const fb::Union* u = f.type_as_Union()) return budget.take(u->typeIds());
  return {};
}

// Converts one field and, by recursion, everything below it. The children come before the type,
// because the type's checks count them and look into them. Each part is charged to the shared
// budget before it is copied. Any failure abandons the whole field.
Result<Field> convert_field(const fb::Field* f, int depth, const DecodeOptions& options, CopyBudget& budget) {
  if (!f) return fail(Error::ipc("a field of the schema is missing"));
  // Top-level fields are at depth 1. With a limit of 2, a list and its item pass, but a child of
  // that item is refused. Testing this before anything else also bounds the recursion, and with it
  // the stack a deeply nested schema can use.
  if (depth > options.max_type_depth) {
    return fail(Error::ipc("types are nested deeper than " + std::to_string(options.max_type_depth) + " levels"));
  }
  // A field named "id" with nothing else costs 14 bytes here: 8 for the table and 6 for the name
  // with its length word. The offset that leads to the field was charged with its parent's vector.
  OZ_TRY(budget.take(kFieldBytes));
  OZ_TRY(budget.take(f->name()));
  OZ_TRY(take_type(*f, budget));
  Field field;
  field.name = str(f->name());
  OZ_TRY(check_text(field.name, "a field name", Ends::AtNul));
  field.nullable = f->nullable();
  std::vector<Field> children;
  if (f->children()) {
    OZ_TRY(budget.take(f->children()));
    children.reserve(f->children()->size());
    for (const fb::Field* c : *f->children()) {
      auto child = convert_field(c, depth + 1, options, budget);
      // Passed on unchanged: the error already names the field it arose in, and the enclosing
      // fields do not add their names.
      if (!child) return fail(child.error());
      children.push_back(std::move(*child));
    }
  }
  auto type = convert_type(f, std::move(children));
  if (!type) return fail(type.error().with_context("field '" + field.name + "': "));
  field.type = std::move(*type);
  // For a dictionary-encoded field, `field.type` remains the type of the dictionary's values, and
  // the type of the indices is kept in the encoding. This is why the checks above that ask for a
  // particular child type also look at `dictionary`.
  if (const fb::DictionaryEncoding* d = f->dictionary()) {
    DictionaryEncoding enc;
    enc.id = d->id();
    enc.ordered = d->isOrdered();
    if (d->dictionaryKind() != fb::DictionaryKind::DenseArray) {
      return fail(Error::not_implemented("field '" + field.name + "' uses an unknown dictionary kind"));
    }
    if (d->indexType()) {
      // Indices may be of any integer width, signed or not; convert_int refuses the rest.
      auto index = convert_int(d->indexType());
      if (!index) return fail(index.error().with_context("field '" + field.name + "' dictionary index: "));
      enc.index_type = std::move(*index);
    } else {
      enc.index_type.id = TypeId::Int;
      enc.index_type.bit_width = 32;
      enc.index_type.is_signed = true;
    }
    field.dictionary = std::move(enc);
  }
  // Converted last, once the name is known to be valid text, since errors in the metadata quote
  // it.
  field.metadata = OZ_TRY(convert_metadata(f->custom_metadata(), budget, &field.name));
  return field;
}

}  // namespace

namespace detail {

// `s` must not be null, as it is read at once. A schema without a fields vector is accepted and
// gives an empty field list.
Result<SchemaPtr> convert_schema(const fb::Schema* s, const DecodeOptions& options, size_t message_bytes) {
  // Tested first, so nothing is copied from a schema that will be refused. Any value other than
  // Little fails, including numbers with no enumerator.
  if (s->endianness() != fb::Endianness::Little) {
    return fail(Error::not_implemented("big-endian data is not supported; the stream must be little-endian"));
  }
  // One budget for the entire schema, so reuse across fields adds up. Take a 1000-byte message
  // whose 10 fields share one 200-byte name: the offsets cost 40, and each field 8 + 204 = 212.
  // Four fields leave 112 bytes, and the fifth fails at its name.
  CopyBudget budget(message_bytes);
  auto schema = std::make_shared<Schema>();
  if (s->fields()) {
    OZ_TRY(budget.take(s->fields()));
    schema->fields.reserve(s->fields()->size());
    for (const fb::Field* f : *s->fields()) {
      auto field = convert_field(f, 1, options, budget);
      if (!field) return fail(field.error());
      schema->fields.push_back(std::move(*field));
    }
  }
  // Paid from what the fields have left over. No field name is passed, so errors speak of schema
  // metadata.
  schema->metadata = OZ_TRY(convert_metadata(s->custom_metadata(), budget));
  return SchemaPtr(std::move(schema));
}

}  // namespace detail
}  // namespace arrow_ipc
