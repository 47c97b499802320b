#pragma once
// Compact JSON for request bodies: no white space, members in the order the
// caller writes them, separators placed by the writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"

namespace json_reader {

class BodyWriter {
 public:
  explicit BodyWriter(std::string& out) : out_(out) {}

  BodyWriter& begin_object();
  BodyWriter& end_object();
  BodyWriter& begin_array();
  BodyWriter& end_array();
  // A member name; the comma before it is written when it is not the first.
  BodyWriter& key(std::string_view name);

  BodyWriter& string(std::string_view s);
  BodyWriter& null();
  BodyWriter& boolean(bool b);
  BodyWriter& number(std::uint64_t n);
  BodyWriter& number(std::int64_t n);
  BodyWriter& number(std::uint32_t n) { return number(static_cast<std::uint64_t>(n)); }
  BodyWriter& number(std::int32_t n) { return number(static_cast<std::int64_t>(n)); }
  BodyWriter& number(std::uint8_t n) { return number(static_cast<std::uint64_t>(n)); }
  BodyWriter& uuid(const contract_utils::Uuid& id) { return string(id.to_string()); }
  BodyWriter& datetime(const DateTime& t) { return string(t.to_rfc3339()); }
  // An already formed JSON value, written as it is.
  BodyWriter& raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  // One entry per open container: does the next member need a comma?
  std::vector<bool> needs_comma_;
  bool after_key_ = false;
};

}  // namespace json_reader
