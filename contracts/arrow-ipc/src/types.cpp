/*
 * Derives from a DataType the byte width of one value, its format string in the Arrow C data
 * interface and a readable name for error messages. Type comparison is built on the format string:
 * two types match when their formats do and their children match in turn, so a parameter that the
 * format leaves out does not count. The functions keep no state and depend on their arguments
 * alone. Each switch over an enum is followed by a fallback for values outside its cases.
 */
#include "arrow_ipc/types.hpp"

#include "layout.hpp"
#include "type_name.hpp"

namespace arrow_ipc {
namespace {

// One letter per unit, as the format strings need it: milliseconds are 'm' here but "ms" in
// unit_name, which is for people to read.
char unit_char(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 's';
    case TimeUnit::Milli: return 'm';
    case TimeUnit::Micro: return 'u';
    case TimeUnit::Nano: return 'n';
  }
  return 's';
}

std::string unit_name(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Milli: return "ms";
    case TimeUnit::Micro: return "us";
    case TimeUnit::Nano: return "ns";
  }
  return "?";
}

}  // namespace

// The layout traits say which member of the type holds its width; 64 bits, for example, give 8
// bytes. Types without a fixed width give 0, but so does a `byte_width` of 0, so 0 alone does not
// tell the two apart.
int64_t fixed_byte_width(const DataType& type) {
  switch (detail::traits_of(type.id).width) {
    case detail::ValueWidth::None: return 0;
    case detail::ValueWidth::Bits: return type.bit_width / 8;
    case detail::ValueWidth::Eight: return 8;
    case detail::ValueWidth::ByteWidth: return type.byte_width;
    case detail::ValueWidth::Interval:
      switch (type.interval_unit) {
        case IntervalUnit::YearMonth: return 4;
        case IntervalUnit::DayTime: return 8;
        case IntervalUnit::MonthDayNano: return 16;
      }
      return 0;
  }
  return 0;
}

// Describes this type alone: children appear in the format neither by name nor by type, so a list
// of int32 and a list of utf8 both give "+l". Callers who need the whole type must walk the
// children as well.
std::string format_string(const DataType& type) {
  switch (type.id) {
    case TypeId::Null: return "n";
    case TypeId::Bool: return "b";
    case TypeId::Int: {
      // The signed letter comes first, the unsigned one second: an unsigned 32-bit integer picks
      // "iI" and gives "I". Width 8 has no case and keeps this initial pair.
      const char* s = "cC";
      switch (type.bit_width) {
        case 16: s = "sS"; break;
        case 32: s = "iI"; break;
        case 64: s = "lL"; break;
        default: break;
      }
      return std::string(1, type.is_signed ? s[0] : s[1]);
    }
    case TypeId::Float: return type.bit_width == 16 ? "e" : type.bit_width == 32 ? "f" : "g";
    case TypeId::Decimal: {
      std::string s = "d:";
      s += std::to_string(type.precision);
      s += ',';
      s += std::to_string(type.scale);
      // The interface takes 128 bits as the default, so that width is left out: precision 10 and
      // scale 2 give "d:10,2" at 128 bits and "d:10,2,64" at 64.
      if (type.bit_width != 128) {
        s += ',';
        s += std::to_string(type.bit_width);
      }
      return s;
    }
    case TypeId::Date: return type.bit_width == 32 ? "tdD" : "tdm";
    // The width is not written, because the unit settles it: the schema conversion accepts just
    // one width for each unit.
    case TypeId::Time: return std::string("tt") + unit_char(type.unit);
    case TypeId::Timestamp: return std::string("ts") + unit_char(type.unit) + ":" + type.timezone.value_or("");
    case TypeId::Duration: return std::string("tD") + unit_char(type.unit);
    case TypeId::Interval:
      switch (type.interval_unit) {
        case IntervalUnit::YearMonth: return "tiM";
        case IntervalUnit::DayTime: return "tiD";
        case IntervalUnit::MonthDayNano: return "tin";
      }
      return "tiM";
    case TypeId::Binary: return "z";
    case TypeId::LargeBinary: return "Z";
    case TypeId::Utf8: return "u";
    case TypeId::LargeUtf8: return "U";
    case TypeId::BinaryView: return "vz";
    case TypeId::Utf8View: return "vu";
    case TypeId::FixedSizeBinary: return "w:" + std::to_string(type.byte_width);
    case TypeId::List: return "+l";
    case TypeId::LargeList: return "+L";
    case TypeId::ListView: return "+vl";
    case TypeId::LargeListView: return "+vL";
    case TypeId::FixedSizeList: return "+w:" + std::to_string(type.list_size);
    case TypeId::Struct: return "+s";
    case TypeId::Map: return "+m";
    // The ids are listed in child order, so a dense union with ids 0, 1 and 5 gives "+ud:0,1,5".
    case TypeId::Union: {
      std::string s = type.dense ? "+ud:" : "+us:";
      for (size_t i = 0; i < type.type_ids.size(); ++i) {
        if (i) s += ",";
        s += std::to_string(type.type_ids[i]);
      }
      return s;
    }
    case TypeId::RunEndEncoded: return "+r";
  }
  return "n";
}

// Works together with the Field overload below, each calling the other down the tree. Comparing
// ids first avoids building two strings for types that plainly differ. Field names, nullability,
// metadata and a map's `keys_sorted` are not compared, and children must match in order.
bool same_types(const DataType& a, const DataType& b) {
  if (a.id != b.id || format_string(a) != format_string(b)) return false;
  if (a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!same_types(a.children[i], b.children[i])) return false;
  }
  return true;
}

// Both fields must be dictionary-encoded or neither, and the index types must match as well as the
// value types. The dictionary's id and its ordered flag are ignored.
bool same_types(const Field& a, const Field& b) {
  if (a.dictionary.has_value() != b.dictionary.has_value()) return false;
  if (a.dictionary && !same_types(a.dictionary->index_type, b.dictionary->index_type)) return false;
  return same_types(a.type, b.type);
}

// Shorter than the format string and not unique: a decimal's precision and scale, a timestamp's
// zone and the children of nested types are left out. Two types that same_types tells apart may
// share a name, so this is for messages and not for comparison.
std::string detail::type_name(const DataType& t) {
  switch (t.id) {
    case TypeId::Null: return "null";
    case TypeId::Bool: return "bool";
    case TypeId::Int: return std::string(t.is_signed ? "int" : "uint") + std::to_string(t.bit_width);
    case TypeId::Float: return "float" + std::to_string(t.bit_width);
    case TypeId::Decimal: return "decimal" + std::to_string(t.bit_width);
    case TypeId::Date: return "date" + std::to_string(t.bit_width);
    case TypeId::Time: return "time" + std::to_string(t.bit_width) + "[" + unit_name(t.unit) + "]";
    case TypeId::Timestamp: return "timestamp[" + unit_name(t.unit) + "]";
    case TypeId::Duration: return "duration[" + unit_name(t.unit) + "]";
    case TypeId::Interval: return "interval";
    case TypeId::Binary: return "binary";
    case TypeId::LargeBinary: return "large_binary";
    case TypeId::Utf8: return "utf8";
    case TypeId::LargeUtf8: return "large_utf8";
    case TypeId::BinaryView: return "binary_view";
    case TypeId::Utf8View: return "utf8_view";
    case TypeId::FixedSizeBinary: return "fixed_size_binary[" + std::to_string(t.byte_width) + "]";
    case TypeId::List: return "list";
    case TypeId::LargeList: return "large_list";
    case TypeId::ListView: return "list_view";
    case TypeId::LargeListView: return "large_list_view";
    case TypeId::FixedSizeList: return "fixed_size_list[" + std::to_string(t.list_size) + "]";
    case TypeId::Struct: return "struct";
    case TypeId::Map: return "map";
    case TypeId::Union: return t.dense ? "dense_union" : "sparse_union";
    case TypeId::RunEndEncoded: return "run_end_encoded";
  }
  return "?";
}

}  // namespace arrow_ipc
