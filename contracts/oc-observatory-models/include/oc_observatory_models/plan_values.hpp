#pragma once
// Small value types shared by the plan records: sort keys, file-skipping
// records, aggregation kinds, slices, partitioning, and the description
// variants that the host library's property descriptions carry. Each reader
// takes one buffered value; the JSON writers live in json_fields.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "msgpack_reader/record.hpp"
#include "msgpack_reader/value.hpp"

namespace oc_observatory_models {

namespace mr = msgpack_reader;
using mr::Result;
using mr::Status;
using mr::Value;

using StringList = std::vector<std::string>;

struct SortColumn {
  std::string expr;
  bool descending = false;
  bool nulls_last = false;
  static Result<SortColumn> deserialize(const Value& v);
  // {"descending": ..., "expr": ..., "nulls_last": ...}
  nlohmann::json serialize() const;
  bool operator==(const SortColumn&) const = default;
};

struct SortColumnDescription {
  std::string expr;
  bool descending = false;
  bool nulls_last = false;
  static Result<SortColumnDescription> deserialize(const Value& v);
  bool operator==(const SortColumnDescription&) const = default;
};

struct PredicateFileSkip {
  bool no_residual_predicate = false;
  std::uint64_t original_len = 0;
  static Result<PredicateFileSkip> deserialize(const Value& v);
  bool operator==(const PredicateFileSkip&) const = default;
};

struct PredicateFileSkipDescription {
  bool no_residual_predicate = false;
  std::uint64_t original_len = 0;
  static Result<PredicateFileSkipDescription> deserialize(const Value& v);
  bool operator==(const PredicateFileSkipDescription&) const = default;
};

// An entry of a map held aside for a flattened read: views of key and value.
struct FlatEntry {
  const Value* key;
  const Value* value;
};

// What a group-by computes per group: a list of aggregations, or a function.
struct AggKind {
  enum class Kind : std::uint8_t { Aggs, Apply };
  Kind kind = Kind::Aggs;
  StringList aggs;  // Aggs only
  // From the entries of a group-by properties map that no named field took.
  static Result<AggKind> deserialize(std::span<const FlatEntry> entries);
  // Adds "aggs" (the list) or "apply" (null) to the properties object.
  void serialize(nlohmann::json& properties) const;
  bool operator==(const AggKind&) const = default;
};

// An offset that may be negative and a length.
struct SlicePair {
  std::int64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const SlicePair&) const = default;
};

// The slice of a sort: offset, length and an optional text.
struct SortSlice {
  std::int64_t offset = 0;
  std::uint64_t len = 0;
  std::optional<std::string> text;
  bool operator==(const SortSlice&) const = default;
};

using TextPair = std::pair<std::string, std::string>;

// One text or a list of texts, always held as a list.
Result<StringList> string_or_list(const Value& v);
Result<std::optional<StringList>> optional_string_or_list(const Value& v);

enum class InequalityOperator : std::uint8_t { Lt, LtEq, Gt, GtEq };
Result<std::vector<InequalityOperator>> inequality_operators_deserialize_list(const Value& v);

struct SinkDestDescription {
  enum class Kind : std::uint8_t { Memory, Callback, File, Partitioned };
  Kind kind = Kind::Memory;
  std::string file_format;
  std::string target;     // File
  std::string base_path;  // Partitioned
  static Result<SinkDestDescription> deserialize(const Value& v);
  bool operator==(const SinkDestDescription&) const = default;
};

// How a shuffle partitions its rows. "RoundRobin" reads as Partitioned.
struct PartitioningModel {
  enum class Kind : std::uint8_t { Partitioned, Local, Single, Broadcast, Hash, Range, Overlapped };
  Kind kind = Kind::Partitioned;
  std::string by;  // Hash only
  static Result<PartitioningModel> deserialize(const Value& v);
  std::string_view name() const;
  bool operator==(const PartitioningModel&) const = default;
};
Result<std::size_t> partitioning_model_variant(const Value& tag);

struct PythonPredicateDescription {
  enum class Kind : std::uint8_t { None, PyArrow, Ostrel };
  Kind kind = Kind::None;
  std::string predicate;
  bool has_residual = false;  // PyArrow only
  static Result<PythonPredicateDescription> deserialize(const Value& v);
  bool operator==(const PythonPredicateDescription&) const = default;
};

struct FileProviderDescription {
  enum class Kind : std::uint8_t { Hive, Function, Iceberg };
  Kind kind = Kind::Hive;
  std::string extension;  // Hive only
  static Result<FileProviderDescription> deserialize(const Value& v);
  bool operator==(const FileProviderDescription&) const = default;
};

}  // namespace oc_observatory_models

namespace msgpack_reader {
template <>
struct RecordTraits<oc_observatory_models::SortColumn> {
  static std::span<const Field<oc_observatory_models::SortColumn>> fields();
  static const Shape& shape();
};
template <>
struct RecordTraits<oc_observatory_models::PredicateFileSkip> {
  static std::span<const Field<oc_observatory_models::PredicateFileSkip>> fields();
  static const Shape& shape();
};
template <>
struct RecordTraits<oc_observatory_models::SortColumnDescription> {
  static std::span<const Field<oc_observatory_models::SortColumnDescription>> fields();
  static const Shape& shape();
};
template <>
struct RecordTraits<oc_observatory_models::PredicateFileSkipDescription> {
  static std::span<const Field<oc_observatory_models::PredicateFileSkipDescription>> fields();
  static const Shape& shape();
};
}  // namespace msgpack_reader
