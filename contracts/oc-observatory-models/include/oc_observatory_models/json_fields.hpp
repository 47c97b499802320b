#pragma once
// Field writers of the JSON visualization data. Objects are nlohmann::json
// (keys kept in ascending byte order, a key written again replaces its value);
// every writer adds one entry and an absent optional value is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "oc_observatory_models/plan_values.hpp"

namespace oc_observatory_models {

using UnsignedSlice = std::pair<std::uint64_t, std::uint64_t>;

struct SerializeField {
  using json = nlohmann::json;
  static void string(json& obj, std::string_view key, const std::string& v);
  static void optional_string(json& obj, std::string_view key, const std::optional<std::string>& v);
  static void string_list(json& obj, std::string_view key, const StringList& v);
  static void optional_string_list(json& obj, std::string_view key, const std::optional<StringList>& v);
  static void string_list_list(json& obj, std::string_view key, const std::vector<StringList>& v);
  static void bool_list(json& obj, std::string_view key, const std::vector<bool>& v);
  static void boolean(json& obj, std::string_view key, bool v);
  static void optional_boolean(json& obj, std::string_view key, std::optional<bool> v);
  static void unsigned_int(json& obj, std::string_view key, std::uint64_t v);
  static void optional_unsigned(json& obj, std::string_view key, std::optional<std::uint64_t> v);

  static void sort_columns(json& obj, const std::vector<SortColumn>& v);
  static void predicate_file_skip_applied(json& obj, const std::optional<PredicateFileSkip>& v);
  static void partitioning(json& obj, const PartitioningModel& v);
  // A slice whose offset may be negative, and one of two unsigned numbers.
  static void slice(json& obj, const std::optional<SlicePair>& v);
  static void slice(json& obj, const std::optional<UnsignedSlice>& v);
  static void offset(json& obj, std::int64_t v);
  static void tolerance(json& obj, const std::optional<TextPair>& v);
  // 0 stands for no chunk size.
  static void chunk_size(json& obj, std::uint64_t v);
  static void shuffle_id(json& obj, std::optional<std::uint32_t> v);
  static void shuffle_number(json& obj, std::uint32_t v);
  // Not-a-number and infinities have no JSON number: null.
  static void alpha(json& obj, double v);
};

nlohmann::json string_list_value(const StringList& v);

}  // namespace oc_observatory_models
