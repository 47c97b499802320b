#pragma once
// The logical schema as decoded from an IPC Schema message: every type of the
// columnar format that the C data interface can carry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace arrow_ipc {

enum class TypeId {
  Null,
  Bool,
  Int,
  Float,
  Decimal,
  Date,
  Time,
  Timestamp,
  Duration,
  Interval,
  Binary,
  LargeBinary,
  Utf8,
  LargeUtf8,
  BinaryView,
  Utf8View,
  FixedSizeBinary,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  Union,
  RunEndEncoded,
};

enum class TimeUnit { Second, Milli, Micro, Nano };
enum class IntervalUnit { YearMonth, DayTime, MonthDayNano };
enum class MetadataVersion { V4 = 3, V5 = 4 };

using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

struct Field;

struct DataType {
  TypeId id = TypeId::Null;
  // Bits per value: integers (8..64), floats (16, 32, 64), decimals (32..256),
  // dates (32 for days, 64 for milliseconds) and times (32 or 64).
  int bit_width = 0;
  bool is_signed = false;
  int32_t precision = 0;
  int32_t scale = 0;
  TimeUnit unit = TimeUnit::Second;
  IntervalUnit interval_unit = IntervalUnit::YearMonth;
  std::optional<std::string> timezone;
  int32_t byte_width = 0;  // fixed-size binary
  int32_t list_size = 0;   // fixed-size list
  bool keys_sorted = false;
  bool dense = false;             // union mode
  std::vector<int32_t> type_ids;  // union: the id of each child, in child order
  std::vector<Field> children;
};

struct DictionaryEncoding {
  int64_t id = 0;
  DataType index_type;  // a signed or unsigned integer type
  bool ordered = false;
};

struct Field {
  std::string name;
  bool nullable = true;
  // For a dictionary-encoded field, the type of the dictionary's values.
  DataType type;
  std::optional<DictionaryEncoding> dictionary;
  KeyValueMetadata metadata;
};

struct Schema {
  std::vector<Field> fields;
  KeyValueMetadata metadata;
};

using SchemaPtr = std::shared_ptr<const Schema>;

// Fixed bytes per value of a fixed-width type, 0 for the others. Boolean is
// bit-packed and reported as 0.
int64_t fixed_byte_width(const DataType& type);

// The C data interface format string of a type (without dictionary encoding).
std::string format_string(const DataType& type);

// Whether arrays of the two types are laid out alike, so that the buffers of
// one read as the other's: the same format string (every parameter that
// shapes the buffers) and children alike field by field, recursively. Names,
// nullability, metadata and dictionary ids are left aside.
bool same_types(const DataType& a, const DataType& b);
// Fields alike: both dictionary-encoded with the same index type, or
// neither, and their (value) types alike.
bool same_types(const Field& a, const Field& b);

}  // namespace arrow_ipc
