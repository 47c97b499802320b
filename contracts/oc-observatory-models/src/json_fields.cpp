/*
 * Writes typed property values as members of a JSON object that the caller owns. Some writers take
 * the key as an argument and go through at(), while others fix their key in the code. An absent
 * optional is still written, as an explicit null, so its key stays in the output. Writers do not
 * depend on each other's order, and a second write to the same key replaces the first.
 */
#include "oc_observatory_models/json_fields.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace oc_observatory_models {

using json = nlohmann::json;

namespace {
// operator[] adds a missing key and overwrites a present one. A null obj becomes an object, and
// other non-object values throw.
json& at(json& obj, std::string_view key) { return obj[std::string(key)]; }
}  // namespace

// Starting from json::array() makes an empty list come out as [], since a default json would be
// null.
json string_list_value(const StringList& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

json SortColumn::serialize() const {
  return json{{"descending", descending}, {"expr", expr}, {"nulls_last", nulls_last}};
}

// Writes one key or the other, never both, so the key present tells a reader the kind.
void AggKind::serialize(json& properties) const {
  if (kind == Kind::Aggs) {
    properties["aggs"] = string_list_value(aggs);
  } else {
    properties["apply"] = nullptr;
  }
}

void SerializeField::string(json& obj, std::string_view key, const std::string& v) { at(obj, key) = v; }
void SerializeField::optional_string(json& obj, std::string_view key, const std::optional<std::string>& v) {
  at(obj, key) = v ? json(*v) : json(nullptr);
}
void SerializeField::string_list(json& obj, std::string_view key, const StringList& v) { at(obj, key) = string_list_value(v); }
// An empty list gives [] and an absent one gives null, so the two stay distinct.
void SerializeField::optional_string_list(json& obj, std::string_view key, const std::optional<StringList>& v) {
  at(obj, key) = v ? string_list_value(*v) : json(nullptr);
}
void SerializeField::string_list_list(json& obj, std::string_view key, const std::vector<StringList>& v) {
  json a = json::array();
  for (const auto& l : v) a.push_back(string_list_value(l));
  at(obj, key) = std::move(a);
}
// Iterating a std::vector<bool> yields proxies. Naming bool converts each to a real boolean before
// push_back.
void SerializeField::bool_list(json& obj, std::string_view key, const std::vector<bool>& v) {
  json a = json::array();
  for (bool b : v) a.push_back(b);
  at(obj, key) = std::move(a);
}
void SerializeField::boolean(json& obj, std::string_view key, bool v) { at(obj, key) = v; }
void SerializeField::optional_boolean(json& obj, std::string_view key, std::optional<bool> v) {
  at(obj, key) = v ? json(*v) : json(nullptr);
}
void SerializeField::unsigned_int(json& obj, std::string_view key, std::uint64_t v) { at(obj, key) = v; }
void SerializeField::optional_unsigned(json& obj, std::string_view key, std::optional<std::uint64_t> v) {
  at(obj, key) = v ? json(*v) : json(nullptr);
}

void SerializeField::sort_columns(json& obj, const std::vector<SortColumn>& v) {
  json a = json::array();
  for (const auto& c : v) a.push_back(c.serialize());
  obj["sort_columns"] = std::move(a);
}
void SerializeField::predicate_file_skip_applied(json& obj, const std::optional<PredicateFileSkip>& v) {
  obj["predicate_file_skip_applied"] =
      v ? json{{"no_residual_predicate", v->no_residual_predicate}, {"original_len", v->original_len}} : json(nullptr);
}
// "by" appears for Hash alone; other kinds carry just the type name.
void SerializeField::partitioning(json& obj, const PartitioningModel& v) {
  json p{{"partition_type", std::string(v.name())}};
  if (v.kind == PartitioningModel::Kind::Hash) p["by"] = v.by;
  obj["partitioning"] = std::move(p);
}
// Offset 2 with len 5 becomes [2,5].
void SerializeField::slice(json& obj, const std::optional<SlicePair>& v) {
  obj["slice"] = v ? json::array({v->offset, v->len}) : json(nullptr);
}
void SerializeField::slice(json& obj, const std::optional<UnsignedSlice>& v) {
  obj["slice"] = v ? json::array({v->first, v->second}) : json(nullptr);
}
void SerializeField::offset(json& obj, std::int64_t v) { obj["offset"] = v; }
void SerializeField::tolerance(json& obj, const std::optional<TextPair>& v) {
  obj["tolerance"] = v ? json::array({v->first, v->second}) : json(nullptr);
}
// Zero is written as null, so a reader cannot tell it from unset.
void SerializeField::chunk_size(json& obj, std::uint64_t v) { obj["chunk_size"] = v ? json(v) : json(nullptr); }
void SerializeField::shuffle_id(json& obj, std::optional<std::uint32_t> v) { obj["shuffle_id"] = v ? json(*v) : json(nullptr); }
void SerializeField::shuffle_number(json& obj, std::uint32_t v) { obj["shuffle_number"] = v; }
// JSON has no NaN or infinity, so these become null here.
void SerializeField::alpha(json& obj, double v) { obj["alpha"] = std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace oc_observatory_models
