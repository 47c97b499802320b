#pragma once
// Fixtures for the record tests: a JSON object kept as (key, raw value) pairs
// in declaration order, so one case can drop or replace a member and the same
// fixture gives the positional form.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json_reader/reader.hpp"

namespace api_models::testing {

class Obj {
 public:
  Obj(std::initializer_list<std::pair<std::string, std::string>> members) : members_(members) {}

  Obj with(std::string_view key, std::string raw) const {
    Obj o = *this;
    for (auto& m : o.members_)
      if (m.first == key) {
        m.second = std::move(raw);
        return o;
      }
    o.members_.emplace_back(std::string(key), std::move(raw));
    return o;
  }
  Obj without(std::string_view key) const {
    Obj o = *this;
    std::erase_if(o.members_, [&](const auto& m) { return m.first == key; });
    return o;
  }
  // Appends a member even when the key is already there.
  Obj plus(std::string_view key, std::string raw) const {
    Obj o = *this;
    o.members_.emplace_back(std::string(key), std::move(raw));
    return o;
  }
  Obj reversed() const {
    Obj o = *this;
    std::reverse(o.members_.begin(), o.members_.end());
    return o;
  }

  std::string str() const {
    std::string out = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i) out += ",";
      out += "\"" + members_[i].first + "\":" + members_[i].second;
    }
    return out + "}";
  }
  // The values alone, in order: the positional form when the fixture lists
  // every field in declaration order.
  std::string array(std::size_t drop_last = 0) const {
    std::string out = "[";
    for (std::size_t i = 0; i + drop_last < members_.size(); ++i) {
      if (i) out += ",";
      out += members_[i].second;
    }
    return out + "]";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

inline std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// "ok", or the message of the reading error (a position must be present).
template <class F>
std::string message_of(std::string_view text, F read) {
  auto r = json_reader::decode(text, read);
  if (r) return "ok";
  if (r.error().line == 0) return "no position: " + r.error().message;
  return r.error().message;
}

// The object form and the positional form of a fixture give the same record.
template <class F>
::testing::AssertionResult same_in_both_forms(const Obj& fixture, F read) {
  auto object = json_reader::decode(fixture.str(), read);
  if (!object) return ::testing::AssertionFailure() << "object form: " << object.error().text();
  auto array = json_reader::decode(fixture.array(), read);
  if (!array) return ::testing::AssertionFailure() << "array form: " << array.error().text();
  if (!(*object == *array)) return ::testing::AssertionFailure() << "the two forms differ";
  return ::testing::AssertionSuccess();
}

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kId2 = "0190c4a2-7b3e-7f00-8000-000000000002";
constexpr std::string_view kTime = "2024-05-01T10:00:00Z";

}  // namespace api_models::testing
