/*
 * Appends JSON text to out_ call by call, placing commas from a stack with one flag for each open
 * object or array. Callers must pair begin and end calls and follow each key with one value, as
 * nothing here checks it.
 */
#include "json_reader/writer.hpp"

#include "contract_utils/text.hpp"

namespace json_reader {

// In [1,2] the first number finds the flag false and sets it, and the second finds it true and
// writes the comma. A value after a key skips this, since key() has already dealt with the comma.
void BodyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!needs_comma_.empty()) {
    if (needs_comma_.back()) out_.push_back(',');
    needs_comma_.back() = true;
  }
}

BodyWriter& BodyWriter::begin_object() {
  before_value();
  out_.push_back('{');
  needs_comma_.push_back(false);
  return *this;
}

BodyWriter& BodyWriter::end_object() {
  out_.push_back('}');
  needs_comma_.pop_back();
  return *this;
}

BodyWriter& BodyWriter::begin_array() {
  before_value();
  out_.push_back('[');
  needs_comma_.push_back(false);
  return *this;
}

BodyWriter& BodyWriter::end_array() {
  out_.push_back(']');
  needs_comma_.pop_back();
  return *this;
}

BodyWriter& BodyWriter::key(std::string_view name) {
  if (!needs_comma_.empty()) {
    if (needs_comma_.back()) out_.push_back(',');
    needs_comma_.back() = true;
  }
  contract_utils::append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

BodyWriter& BodyWriter::string(std::string_view s) {
  before_value();
  contract_utils::append_json_string(out_, s);
  return *this;
}

BodyWriter& BodyWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

BodyWriter& BodyWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

BodyWriter& BodyWriter::number(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

BodyWriter& BodyWriter::number(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

// The text goes in unescaped, so it must be one complete JSON value.
BodyWriter& BodyWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace json_reader
