#pragma once
// One reader for every enumeration of the records. A value is its variant's
// name as a string, or an object with that name as its one key.
//
// Read straight from the text, the key's value must be null, the object must
// close after it ("expected value" otherwise), and other kinds of value fail
// with "expected value". Read from a value that a merging or flattening record
// set aside (`Reader::buffered()`), the key's value may also be an empty
// object, an object with other than one key is "invalid value: map, expected
// map with a single key", and other kinds are "invalid type: …, expected string
// or map".

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "contract_utils/try.hpp"
#include "json_reader/reader.hpp"

namespace json_reader {

struct EnumName {
  std::string_view name;
  int value;
};

struct EnumSpec {
  std::string_view type_name;
  // Accepted names in the order unknown-variant messages list them; several
  // names may give the same value.
  std::vector<EnumName> names;

  // Variants numbered by position, each with its own name.
  EnumSpec(std::string_view type, std::initializer_list<std::string_view> variants);
  // Names listed one by one with the value each gives.
  static EnumSpec with_names(std::string_view type, std::initializer_list<EnumName> accepted);

  const EnumName* find(std::string_view name) const;
  // "`A`", "`A` or `B`", "one of `A`, `B`, `C`"
  std::string expected_list() const;
  // The name whose value is `value` (the first such name).
  std::string_view name_of(int value) const;
};

// "unknown variant `x`, expected …" (`name` shown with escapes).
std::string unknown_variant_message(std::string_view name, std::string_view expected);

Result<int> read_enum_value(Reader& r, const EnumSpec& spec);

template <class E>
Result<E> read_enum(Reader& r, const EnumSpec& spec) {
  auto v = OZ_TRY(read_enum_value(r, spec));
  return static_cast<E>(v);
}

}  // namespace json_reader
