/*
 * Reads a JSON value that names one variant of an enumeration and returns the number paired with
 * that name. The names live in an EnumSpec, which also builds the list shown in error messages. A
 * variant may be written as a string or as an object with a single key. Two readers handle these
 * forms, one for direct input and one for replayed values, because they differ in the shapes they
 * accept and in their errors.
 */
#include "json_reader/enum.hpp"

#include "contract_utils/try.hpp"

namespace json_reader {

EnumSpec::EnumSpec(std::string_view type, std::initializer_list<std::string_view> variants) : type_name(type) {
  int i = 0;
  // Values follow the order of the list, starting at 0, so reordering the variants changes the
  // numbers returned.
  for (auto v : variants) names.push_back(EnumName{v, i++});
}

// Lets the caller pair names with numbers. Several names may share a number, in which case name_of
// returns the first one listed.
EnumSpec EnumSpec::with_names(std::string_view type, std::initializer_list<EnumName> accepted) {
  EnumSpec spec(type, std::initializer_list<std::string_view>{});
  spec.names.assign(accepted.begin(), accepted.end());
  return spec;
}

const EnumName* EnumSpec::find(std::string_view name) const {
  // Exact match, case included. The pointer refers into this spec's own list, so it must not
  // outlive the spec or a change to its names.
  for (const auto& n : names)
    if (n.name == name) return &n;
  return nullptr;
}

std::string EnumSpec::expected_list() const {
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.empty()) return "no variants";
  if (names.size() == 1) return tick(names[0].name);
  if (names.size() == 2) return tick(names[0].name) + " or " + tick(names[1].name);
  // Three or more names give "one of `a`, `b`, `c`"; two are joined with "or" and one stands
  // alone.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i].name);
  }
  return out;
}

std::string_view EnumSpec::name_of(int value) const {
  for (const auto& n : names)
    if (n.value == value) return n.name;
  return {};
}

std::string unknown_variant_message(std::string_view name, std::string_view expected) {
  return "unknown variant `" + escape_for_message(name) + "`, expected " + std::string(expected);
}

namespace {

Result<int> lookup(Reader& r, const EnumSpec& spec, const std::string& name) {
  if (const auto* n = spec.find(name)) return n->value;
  // The name has already been consumed, so the position reported lies after it.
  return tl::unexpected(r.error(unknown_variant_message(name, spec.expected_list())));
}

Result<int> read_direct(Reader& r, const EnumSpec& spec) {
  switch (r.peek()) {
    case Token::String: {
      auto s = OZ_TRY(r.parse_string());
      return lookup(r, spec, s);
    }
    case Token::BeginObject: {
      OZ_TRY(r.begin_object());
      // Ruling out an empty object here means next_key below cannot return an empty key, so the
      // key may be dereferenced.
      if (r.peek() == Token::EndObject) return tl::unexpected(r.peek_error("expected value"));
      auto key = OZ_TRY(r.next_key());
      auto value = OZ_TRY(lookup(r, spec, *key));
      if (r.peek() != Token::Null) return tl::unexpected(r.invalid_type("unit"));
      OZ_TRY(r.parse_null());
      switch (r.peek()) {
        case Token::EndObject: {
          OZ_TRY(r.next_key());  // consumes the brace
          return value;
        }
        case Token::Eof: return tl::unexpected(r.error("EOF while parsing an object"));
        // A second member ends up here: the comma after null is not a closing brace.
        default: return tl::unexpected(r.peek_error("expected value"));
      }
    }
    case Token::Eof: return tl::unexpected(r.peek_error("EOF while parsing a value"));
    default: return tl::unexpected(r.peek_error("expected value"));
  }
}

Result<int> read_buffered(Reader& r, const EnumSpec& spec) {
  switch (r.peek()) {
    case Token::String: {
      auto s = OZ_TRY(r.parse_string());
      return lookup(r, spec, s);
    }
    case Token::BeginObject: {
      // The number of keys is checked before any key is looked at.
      Reader probe = r;
      // Counting runs on a copy of the reader, so the real one still stands before the object if
      // there is exactly one member.
      std::size_t members = 0;
      OZ_TRY(probe.begin_object());
      for (;;) {
        auto key = OZ_TRY(probe.next_key());
        if (!key) break;
        ++members;
        OZ_TRY(probe.skip_value());
      }
      if (members != 1) {
        // Moves the reader past the object, so the error is placed after its closing brace.
        r = probe;
        return tl::unexpected(r.invalid_value("map", "map with a single key"));
      }
      OZ_TRY(r.begin_object());
      auto key = OZ_TRY(r.next_key());
      auto value = OZ_TRY(lookup(r, spec, *key));
      if (r.peek() == Token::Null) {
        OZ_TRY(r.parse_null());
      } else if (r.peek() == Token::BeginObject) {
        // An empty object is accepted as the content, besides null. The copy looks inside first;
        // if a member is found, r still stands at the brace and the error can describe a map.
        Reader inner = r;
        OZ_TRY(inner.begin_object());
        if (inner.peek() != Token::EndObject) return tl::unexpected(r.invalid_type("unit"));
        OZ_TRY(inner.next_key());
        r = inner;
      } else {
        return tl::unexpected(r.invalid_type("unit"));
      }
      // The object is known to have one member, so this call consumes the closing brace.
      OZ_TRY(r.next_key());
      return value;
    }
    case Token::Eof: return tl::unexpected(r.peek_error("EOF while parsing a value"));
    default: return tl::unexpected(r.invalid_type("string or map"));
  }
}

}  // namespace

Result<int> read_enum_value(Reader& r, const EnumSpec& spec) {
  return r.buffered() ? read_buffered(r, spec) : read_direct(r, spec);
}

}  // namespace json_reader
