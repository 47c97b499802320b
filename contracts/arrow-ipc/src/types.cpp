#include "arrow_ipc/types.hpp"

#include "internal.hpp"

namespace arrow_ipc {
namespace {

char unit_char(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond: return 's';
    case TimeUnit::kMilli: return 'm';
    case TimeUnit::kMicro: return 'u';
    case TimeUnit::kNano: return 'n';
  }
  return 's';
}

}  // namespace

int64_t fixed_byte_width(const DataType& type) {
  switch (detail::traits_of(type.id).width) {
    case detail::ValueWidth::kNone: return 0;
    case detail::ValueWidth::kBits: return type.bit_width / 8;
    case detail::ValueWidth::kEight: return 8;
    case detail::ValueWidth::kByteWidth: return type.byte_width;
    case detail::ValueWidth::kInterval:
      switch (type.interval_unit) {
        case IntervalUnit::kYearMonth: return 4;
        case IntervalUnit::kDayTime: return 8;
        case IntervalUnit::kMonthDayNano: return 16;
      }
      return 0;
  }
  return 0;
}

std::string format_string(const DataType& type) {
  switch (type.id) {
    case TypeId::kNull: return "n";
    case TypeId::kBool: return "b";
    case TypeId::kInt: {
      const char* s = "cC";
      switch (type.bit_width) {
        case 16: s = "sS"; break;
        case 32: s = "iI"; break;
        case 64: s = "lL"; break;
        default: break;
      }
      return std::string(1, type.is_signed ? s[0] : s[1]);
    }
    case TypeId::kFloat: return type.bit_width == 16 ? "e" : type.bit_width == 32 ? "f" : "g";
    case TypeId::kDecimal: {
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
    case TypeId::kDate: return type.bit_width == 32 ? "tdD" : "tdm";
    case TypeId::kTime: return std::string("tt") + unit_char(type.unit);
    case TypeId::kTimestamp: return std::string("ts") + unit_char(type.unit) + ":" + type.timezone.value_or("");
    case TypeId::kDuration: return std::string("tD") + unit_char(type.unit);
    case TypeId::kInterval:
      switch (type.interval_unit) {
        case IntervalUnit::kYearMonth: return "tiM";
        case IntervalUnit::kDayTime: return "tiD";
        case IntervalUnit::kMonthDayNano: return "tin";
      }
      return "tiM";
    case TypeId::kBinary: return "z";
    case TypeId::kLargeBinary: return "Z";
    case TypeId::kUtf8: return "u";
    case TypeId::kLargeUtf8: return "U";
    case TypeId::kBinaryView: return "vz";
    case TypeId::kUtf8View: return "vu";
    case TypeId::kFixedSizeBinary: return "w:" + std::to_string(type.byte_width);
    case TypeId::kList: return "+l";
    case TypeId::kLargeList: return "+L";
    case TypeId::kListView: return "+vl";
    case TypeId::kLargeListView: return "+vL";
    case TypeId::kFixedSizeList: return "+w:" + std::to_string(type.list_size);
    case TypeId::kStruct: return "+s";
    case TypeId::kMap: return "+m";
    case TypeId::kUnion: {
      std::string s = type.dense ? "+ud:" : "+us:";
      for (size_t i = 0; i < type.type_ids.size(); ++i) {
        if (i) s += ",";
        s += std::to_string(type.type_ids[i]);
      }
      return s;
    }
    case TypeId::kRunEndEncoded: return "+r";
  }
  return "n";
}

}  // namespace arrow_ipc
