#include "arrow_ipc/types.hpp"

#include "internal.hpp"

namespace arrow_ipc {
namespace {

char unit_char(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 's';
    case TimeUnit::Milli: return 'm';
    case TimeUnit::Micro: return 'u';
    case TimeUnit::Nano: return 'n';
  }
  return 's';
}

}  // namespace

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

std::string format_string(const DataType& type) {
  switch (type.id) {
    case TypeId::Null: return "n";
    case TypeId::Bool: return "b";
    case TypeId::Int: {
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
      if (type.bit_width != 128) {
        s += ',';
        s += std::to_string(type.bit_width);
      }
      return s;
    }
    case TypeId::Date: return type.bit_width == 32 ? "tdD" : "tdm";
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

}  // namespace arrow_ipc
