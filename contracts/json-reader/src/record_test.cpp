/*
 * Checks how specs turn JSON into structs and enums: records from objects or arrays, enum values
 * from names or single-key maps, and merged records whose parts share the keys of one object.
 * Helpers decode a text and fold the outcome into one string, either the fields read or the error
 * message, and the tables compare that string. Enum reading is tested both straight from the text
 * and on a replayed capture, since the two accept different forms and word their errors
 * differently.
 */
#include "json_reader/record.hpp"

#include <gtest/gtest.h>

#include "contract_utils/try.hpp"
#include "json_reader/enum.hpp"
#include "json_reader/values.hpp"

namespace json_reader {
namespace {

enum class Color { Red, Green, Blue };
// The names must stand in the order of the enumerators, because name_of is given the enumerator's
// number: Green is 1 in both.
const EnumSpec kColor("Color", {"Red", "Green", "Blue"});
// Specs with two names and with one are needed because the unknown-variant message joins one, two
// or more names in different ways.
const EnumSpec kTwo("Two", {"On", "Off"});
const EnumSpec kOne("One", {"Only"});
// Two spellings share each number. Reading "proxy" gives 0, which name_of turns into "Proxy", the
// first name listed for it.
const EnumSpec kAliased = EnumSpec::with_names("Mode", {{"Proxy", 0}, {"proxy", 0}, {"Direct", 1}, {"direct", 1}});

Result<Color> read_color(Reader& r) { return read_enum<Color>(r, kColor); }

struct Point {
  std::int64_t x = 0;
  std::optional<std::string> label;
  Color color = Color::Red;
};

// Built once, on the first call. The order of the fields is also their order in the array form: x,
// label, color. The fallback Blue differs from the member's own initial Red, so a result of Blue
// shows that the spec's default was applied.
const RecordSpec<Point>& point_spec() {
  static const RecordSpec<Point> spec{"struct Point",
                                      {required("x", &Point::x, read_i64), optional("label", &Point::label, read_string),
                                       defaulted("color", &Point::color, read_color, Color::Blue)}};
  return spec;
}
Result<Point> read_point(Reader& r) { return read_record(r, point_spec()); }

// A label that is absent and one that is null both print as "-".
std::string outcome(std::string_view text) {
  auto p = decode(text, read_point);
  if (!p) return p.error().message;
  return "x=" + std::to_string(p->x) + " label=" + p->label.value_or("-") + " color=" +
         std::string(kColor.name_of(static_cast<int>(p->color)));
}

// Keys match by exact case, so "X" is an unknown key. Unknown keys are skipped but must hold
// well-formed values. A repeated key is refused before its value is read, so `"x":}` reports the
// duplicate and not the syntax. In an array only the defaulted color may be left off the end:
// [3,null] passes, while [3] fails because label needs an element there, even if null.
TEST(Record, ObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"x":1})", "x=1 label=- color=Blue"},
      {R"({"x":1,"label":null,"color":"Green"})", "x=1 label=- color=Green"},
      {R"({"color":"Red","x":2,"label":"a"})", "x=2 label=a color=Red"},
      {R"({"x":1,"X":5,"extra":{"deep":[1,{"a":null}]},"more":[null]})", "x=1 label=- color=Blue"},
      {R"({})", "missing field `x`"},
      {R"({"X":1})", "missing field `x`"},
      {R"({"x":1,"x":1})", "duplicate field `x`"},
      {R"({"x":1,"x":})", "duplicate field `x`"},
      {R"({"x":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"x":1,"extra":[1,}})", "expected value"},
      {R"([3,"b","Green"])", "x=3 label=b color=Green"},
      {R"([3,null])", "x=3 label=- color=Blue"},
      {R"([3])", "invalid length 1, expected struct Point with 3 elements"},
      {R"([])", "invalid length 0, expected struct Point with 3 elements"},
      {R"([3,null,"Red",4])", "trailing characters"},
      {"null", "invalid type: null, expected struct Point"},
      {"\"x\"", "invalid type: string \"x\", expected struct Point"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// That a field is missing is known only once the object ends, so the error points at the closing
// brace.
TEST(Record, MissingFieldPositionIsTheClosingBrace) {
  auto p = decode("{\n\"label\":\"a\"\n}", read_point);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "missing field `x` at line 3 column 1");
}

// The message takes "struct UserModel" from the spec, whatever the C++ type is called. The spec is
// static, so the lambda can use it without capturing it.
TEST(Record, OneElementRecordSaysElement) {
  struct One {
    std::string name;
  };
  static const RecordSpec<One> spec{"struct UserModel", {required("name", &One::name, read_string)}};
  auto r = decode("[]", [](Reader& rd) { return read_record(rd, spec); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 0, expected struct UserModel with 1 element");
}

// Prints the name for the number read and not the text given, so an alias shows up as the first
// name of its number.
std::string enum_outcome(const EnumSpec& spec, std::string_view text) {
  auto v = decode(text, [&](Reader& r) { return read_enum_value(r, spec); });
  if (!v) return v.error().message;
  return std::string(spec.name_of(*v));
}

// Read straight from the text, a variant in map form takes only null as its value; an empty map is
// refused here, though the buffered form accepts it. A second key, an empty object and a token
// that is neither string nor map all end in the plain "expected value".
TEST(Enum, DirectForms) {
  struct Case {
    const EnumSpec& spec;
    std::string_view text;
    std::string expected;
  } cases[] = {
      {kColor, R"("Green")", "Green"},
      {kColor, R"({"Green":null})", "Green"},
      {kColor, R"( { "Green" : null } )", "Green"},
      {kColor, R"("green")", "unknown variant `green`, expected one of `Red`, `Green`, `Blue`"},
      {kTwo, R"("Dim")", "unknown variant `Dim`, expected `On` or `Off`"},
      {kOne, R"("Dim")", "unknown variant `Dim`, expected `Only`"},
      {kAliased, R"("proxy")", "Proxy"},
      {kAliased, R"("PROXY")", "unknown variant `PROXY`, expected one of `Proxy`, `proxy`, `Direct`, `direct`"},
      {kColor, R"({"Green":1})", "invalid type: integer `1`, expected unit"},
      {kColor, R"({"Green":{}})", "invalid type: map, expected unit"},
      {kColor, R"({})", "expected value"},
      {kColor, R"({"Green":null,"Red":null})", "expected value"},
      {kColor, R"({"Pink":null})", "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue`"},
      {kColor, R"({"Green":null)", "EOF while parsing an object"},
      {kColor, "2", "expected value"},
      {kColor, "null", "expected value"},
      {kColor, "[\"Green\"]", "expected value"},
      {kColor, "", "EOF while parsing a value"},
      {kColor, "\"a\\nb\"", "unknown variant `a\\nb`, expected one of `Red`, `Green`, `Blue`"},
  };
  for (const auto& c : cases) EXPECT_EQ(enum_outcome(c.spec, c.text), c.expected) << c.text;
}

// Reads `text` as the value of key "v" set aside by a merging record.
std::string buffered_enum_outcome(std::string_view text) {
  std::string doc = "{\"v\":" + std::string(text) + "}";
  Reader r(doc);
  // The object must be opened and its key read first, so that the reader stands at the value when
  // capture is called.
  EXPECT_TRUE(r.begin_object());
  EXPECT_TRUE(r.next_key());
  auto captured = r.capture();
  // A malformed value fails here, before any enum rule is applied.
  if (!captured) return captured.error().message;
  Reader replay = r.replay(*captured);
  auto v = read_enum_value(replay, kColor);
  if (!v) return v.error().message;
  return std::string(kColor.name_of(*v));
}

// The same inputs differ from the direct form in several ways: {"Blue":{}} is accepted, a map with
// no key or with two gets the single-key message, and null, a number or a list gets an
// invalid-type error that names what was found.
TEST(Enum, BufferedForms) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"("Blue")", "Blue"},
      {R"({"Blue":null})", "Blue"},
      {R"({"Blue":{}})", "Blue"},
      {R"({"Blue":{"a":1}})", "invalid type: map, expected unit"},
      {R"({"Blue":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Blue":null,"Red":null})", "invalid value: map, expected map with a single key"},
      {R"({"Pink":null})", "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue`"},
      {"null", "invalid type: null, expected string or map"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered_enum_outcome(c.text), c.expected) << c.text;
}

struct Own {
  std::int64_t count = 0;
};
struct PartA {
  std::int64_t a = 0;
};
struct PartB {
  Color color = Color::Red;
  std::int64_t b = 0;
};
struct Merged {
  Own own;
  PartA a;
  PartB b;
  std::int64_t count = 0;
};

// The record's own key, count, is read first and the other keys are set aside; the callback then
// reads each part from them. PartA is read before PartB, so its error wins when both are bad. The
// parts are stored only after both reads succeed, since OZ_TRY leaves the callback at the first
// failure.
Result<Merged> read_merged_sample(Reader& r) {
  static const RecordSpec<Merged> own{"struct Merged", {required("count", &Merged::count, read_i64)}, false};
  static const RecordSpec<PartA> a{"struct PartA", {required("a", &PartA::a, read_i64)}};
  // The fallback 7 differs from the member's initial 0, so a printed 7 proves that the spec's
  // default was used.
  static const RecordSpec<PartB> b{"struct PartB",
                                   {required("color", &PartB::color, read_color), defaulted("b", &PartB::b, read_i64, std::int64_t{7})}};
  return read_merged(r, own, [&](PartReader& parts, Merged& m) -> Status {
    auto pa = OZ_TRY(parts.read(a));
    auto pb = OZ_TRY(parts.read(b));
    m.a = pa;
    m.b = pb;
    return {};
  });
}

std::string merged_outcome(std::string_view text) {
  auto m = decode(text, read_merged_sample);
  if (!m) return m.error().message;
  return std::to_string(m->count) + " " + std::to_string(m->a.a) + " " +
         std::string(kColor.name_of(static_cast<int>(m->b.color))) + " " + std::to_string(m->b.b);
}

// A key that no spec claims, such as junk, is ignored, but it must be well formed even so:
// `"x":[}` fails. The {"Blue":{}} form of color passes because parts are read by the buffered
// rules. Duplicates are reported ahead of missing fields, as in the row with count given twice and
// no a.
TEST(Merged, PartsReadFromTheBuffer) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"a":1,"color":"Green","count":3})", "3 1 Green 7"},
      {R"({"color":{"Blue":{}},"count":3,"b":2,"a":1,"junk":{"x":[1]}})", "3 1 Blue 2"},
      {R"({"a":1,"color":"Green"})", "missing field `count`"},
      {R"({"color":"Green","count":3})", "missing field `a`"},
      {R"({"a":1,"count":3})", "missing field `color`"},
      {R"({"a":1,"a":2,"color":"Green","count":3})", "duplicate field `a`"},
      {R"({"count":1,"count":2})", "duplicate field `count`"},
      // A part's bad value is found only when the part reads it, after the own keys.
      {R"({"a":"x","color":"Green"})", "missing field `count`"},
      {R"({"a":"x","color":"Green","count":1})", "invalid type: string \"x\", expected i64"},
      {R"({"a":1,"color":"Pink","count":1})", "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue`"},
      {R"([1])", "invalid type: sequence, expected struct Merged"},
      {R"({"a":1,"color":"Green","count":3,"x":[})", "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(merged_outcome(c.text), c.expected) << c.text;
}

TEST(Merged, ValueErrorsKeepTheirPosition) {
  auto m = decode("{\"count\":1,\n\"a\": true, \"color\":\"Red\"}", read_merged_sample);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "invalid type: boolean `true`, expected i64 at line 2 column 9");
}

}  // namespace
}  // namespace json_reader
