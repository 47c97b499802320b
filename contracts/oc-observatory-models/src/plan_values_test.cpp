/*
 * Checks the plan value readers against hand-packed MessagePack, comparing accepted values field
 * by field and refused ones by their whole error text. Each test packs bytes, buffers them through
 * the reader and passes the resulting value to one deserializer, with tables of cases covering the
 * refusals. Because messages are matched exactly, changing the wording of an error, the order of a
 * name table or the order of a field table shows up here.
 */
#include "oc_observatory_models/plan_values.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "msgpack_reader/pack.hpp"
#include "msgpack_reader/reader.hpp"
#include "test_fixtures.hpp"

namespace oc_observatory_models {
namespace {

using msgpack_reader::Pack;
using testing::mp;
using testing::oj;

// Buffers `bytes` and hands the value to `read`; "ok" or the error text. The
// value's payloads are views of `bytes`, which lives for the whole call.
template <class T>
std::string outcome(const std::string& bytes, const std::function<Result<T>(const Value&)>& read, T* out = nullptr) {
  // Two stages can fail: the reader on malformed bytes and the deserializer on a well-formed
  // value. The prefix below keeps the first from passing for an expected deserializer message.
  mr::Reader r(bytes);
  auto v = r.read_value();
  if (!v) return "buffering: " + v.error().message;
  auto got = read(*v);
  if (!got) return got.error().message;
  // Written on success alone, and as a whole object, so values left in out by an earlier call
  // cannot leak into a later comparison.
  if (out) *out = std::move(*got);
  return "ok";
}

// One row of a table: the label identifies the row when it fails, since the packed bytes would say
// little.
struct Case {
  const char* what;
  std::string bytes;
  std::string want;  // "ok" or the whole error text
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
template <class T>
void run_table(const std::vector<Case>& cases, const std::function<Result<T>(const Value&)>& read) {
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.bytes, read), c.want) << c.what;
}

// Feeds the same short inputs to both record kinds, to pin down that they differ in how they treat
// absent fields and not in how they check the fields that are there.
TEST(SortColumnRecords, StrictAndLenientForms) {
  const std::function<Result<SortColumn>(const Value&)> strict = SortColumn::deserialize;
  const std::function<Result<SortColumnDescription>(const Value&)> lenient = SortColumnDescription::deserialize;

  SortColumn sc;
  ASSERT_EQ(outcome<SortColumn>(mp(oj::array({"a", true, false})), strict, &sc), "ok");
  EXPECT_EQ(sc, (SortColumn{"a", true, false}));

  // Both inputs lack nulls_last, one by position and one by key. The strict table expects an error
  // for each, while the lenient checks further down expect false in its place.
  const std::string short_array = mp(oj::array({"a", true}));
  const std::string no_nulls_last = mp({{"expr", "a"}, {"descending", true}});
  // The two length errors have different sources: two elements run out before the third field is
  // filled, while four leave one over after the last field. That is why their wording differs.
  run_table<SortColumn>(
      {
          {"short array", short_array, "invalid length 2, expected struct SortColumn with 3 elements"},
          {"missing flag", no_nulls_last, "missing field `nulls_last`"},
          {"integer flag", mp({{"expr", "a"}, {"descending", 1}, {"nulls_last", false}}),
           "invalid type: integer `1`, expected a boolean"},
          {"scalar", mp(3), "invalid type: integer `3`, expected struct SortColumn"},
          {"long array", mp(oj::array({"a", true, false, 1})), "invalid length 4, expected 3 elements in sequence"},
      },
      strict);

  SortColumnDescription d;
  ASSERT_EQ(outcome<SortColumnDescription>(short_array, lenient, &d), "ok");
  EXPECT_EQ(d, (SortColumnDescription{"a", true, false}));
  ASSERT_EQ(outcome<SortColumnDescription>(no_nulls_last, lenient, &d), "ok");
  EXPECT_EQ(d, (SortColumnDescription{"a", true, false}));
  // With no fields at all, as an empty map or an empty array, the result is the default record and
  // not an error.
  ASSERT_EQ(outcome<SortColumnDescription>(mp(oj::object()), lenient, &d), "ok");
  EXPECT_EQ(d, (SortColumnDescription{"", false, false}));
  ASSERT_EQ(outcome<SortColumnDescription>(mp(oj::array()), lenient, &d), "ok");
  EXPECT_EQ(d, (SortColumnDescription{"", false, false}));
  // Lenient covers absence and nothing more. A nil flag is a present value of the wrong type, so
  // it fails instead of counting as missing, and extra elements and repeated keys are still
  // refused.
  run_table<SortColumnDescription>(
      {
          {"four elements", mp(oj::array({"a", true, false, true})), "invalid length 4, expected 3 elements in sequence"},
          {"integer flag", mp({{"descending", 0}}), "invalid type: integer `0`, expected a boolean"},
          {"byte string", Pack().bin("a").take(), "invalid type: byte array, expected struct SortColumnDescription"},
          {"duplicate key", Pack().map(2).str("expr").str("a").str("expr").str("b").take(), "duplicate field `expr`"},
          {"nil flag", mp({{"nulls_last", nullptr}}), "invalid type: unit value, expected a boolean"},
          {"scalar", mp("x"), "invalid type: string \"x\", expected struct SortColumnDescription"},
      },
      lenient);
}

// Beyond the missing-field difference, this pins the range message of original_len, where -1 is
// refused as "usize" by the description and as "u64" by the plain record.
TEST(PredicateFileSkipRecords, StrictAndLenientForms) {
  const std::function<Result<PredicateFileSkip>(const Value&)> strict = PredicateFileSkip::deserialize;
  const std::function<Result<PredicateFileSkipDescription>(const Value&)> lenient =
      PredicateFileSkipDescription::deserialize;
  const std::string only_len = mp({{"original_len", 3}});
  EXPECT_EQ(outcome<PredicateFileSkip>(only_len, strict), "missing field `no_residual_predicate`");
  PredicateFileSkipDescription d;
  ASSERT_EQ(outcome<PredicateFileSkipDescription>(only_len, lenient, &d), "ok");
  EXPECT_EQ(d, (PredicateFileSkipDescription{false, 3}));
  EXPECT_EQ(outcome<PredicateFileSkipDescription>(mp({{"original_len", -1}}), lenient),
            "invalid value: integer `-1`, expected usize");
  // Inside a description a byte string is no sequence of fields.
  EXPECT_EQ(outcome<PredicateFileSkipDescription>(Pack().bin("\x01").take(), lenient),
            "invalid type: byte array, expected struct PredicateFileSkipDescription");
  // The strict record treats a byte string as a sequence of integers, so 0x01 reaches
  // no_residual_predicate as integer 1. The complaint about a boolean shows that the byte was read
  // as the first field.
  EXPECT_EQ(outcome<PredicateFileSkip>(Pack().bin("\x01").take(), strict),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(outcome<PredicateFileSkip>(mp({{"no_residual_predicate", true}, {"original_len", -1}}), strict),
            "invalid value: integer `-1`, expected u64");
}

TEST(InequalityOperators, ListForms) {
  const std::function<Result<std::vector<InequalityOperator>>(const Value&)> read = inequality_operators_deserialize_list;
  using IO = InequalityOperator;
  std::vector<IO> got;
  // Mixes the three accepted spellings in one list: a bare name, a map keyed by name and a map
  // keyed by index. Index 1 is the second entry of the name table, so the last item must come out
  // as LtEq.
  const std::string mixed = Pack().array(3).str("Lt").map(1).str("GtEq").nil().map(1).uint(1).nil().take();
  ASSERT_EQ(outcome<std::vector<IO>>(mixed, read, &got), "ok");
  EXPECT_EQ(got, (std::vector<IO>{IO::Lt, IO::GtEq, IO::LtEq}));
  // An empty map is accepted as a unit payload just as nil is.
  ASSERT_EQ(outcome<std::vector<IO>>(Pack().array(1).map(1).str("Gt").map(0).take(), read, &got), "ok");
  EXPECT_EQ(got, (std::vector<IO>{IO::Gt}));

  const std::string names = "expected one of `Lt`, `LtEq`, `Gt`, `GtEq`";
  // Several rows separate forms that look alike. The text key "1" is looked up as a name and not
  // as an index, a bare integer is no variant at all, and a 16-bit key is refused although 1 is in
  // range. The last row shows that a valid first item does not save the list.
  run_table<std::vector<IO>>(
      {
          {"index past the end", Pack().array(1).map(1).uint(4).nil().take(),
           "invalid value: integer `4`, expected variant index 0 <= i < 4"},
          {"unknown name", Pack().array(1).str("Ne").take(), "unknown variant `Ne`, " + names},
          {"digit as text key", Pack().array(1).map(1).str("1").nil().take(), "unknown variant `1`, " + names},
          {"two keys", Pack().array(1).map(2).str("Lt").nil().str("Gt").nil().take(),
           "invalid value: map, expected map with a single key"},
          {"empty map", Pack().array(1).map(0).take(), "invalid value: map, expected map with a single key"},
          {"bare integer", Pack().array(1).uint(1).take(), "invalid type: integer `1`, expected string or map"},
          {"uint16 key", Pack().array(1).map(1).u16(1).nil().take(),
           "invalid type: integer `1`, expected variant identifier"},
          {"unit with a value", Pack().array(1).map(1).str("Lt").uint(5).take(),
           "invalid type: integer `5`, expected unit"},
          {"not an array", Pack().str("Lt").take(), "invalid type: string \"Lt\", expected a sequence"},
          {"byte string", Pack().bin("Lt").take(), "invalid type: byte array, expected a sequence"},
          {"first failure ends the list", Pack().array(2).str("Lt").str("lt").take(), "unknown variant `lt`, " + names},
      },
      read);
}

TEST(SinkDestDescriptions, UnitAndStructVariants) {
  const std::function<Result<SinkDestDescription>(const Value&)> read = SinkDestDescription::deserialize;
  using K = SinkDestDescription::Kind;
  SinkDestDescription d;
  ASSERT_EQ(outcome<SinkDestDescription>(mp("Memory"), read, &d), "ok");
  EXPECT_EQ(d.kind, K::Memory);
  ASSERT_EQ(outcome<SinkDestDescription>(mp({{"Callback", nullptr}}), read, &d), "ok");
  EXPECT_EQ(d.kind, K::Callback);
  // The payload is an array, so the values fill file_format and target in table order, and
  // base_path stays empty because File has no such entry.
  ASSERT_EQ(outcome<SinkDestDescription>(mp({{"File", {"parquet", "/out/x"}}}), read, &d), "ok");
  EXPECT_EQ(d, (SinkDestDescription{K::File, "parquet", "/out/x", ""}));
  // Combines index keys with an unknown one: variant 3 is Partitioned, field 1 is base_path, "x"
  // is skipped together with its value, and field 0 is file_format. Fields may therefore arrive in
  // any order.
  ASSERT_EQ(outcome<SinkDestDescription>(Pack().map(1).uint(3).map(3).uint(1).str("/b").str("x").nil().uint(0).str("csv").take(),
                                         read, &d),
            "ok");
  EXPECT_EQ(d, (SinkDestDescription{K::Partitioned, "csv", "", "/b"}));

  // A struct variant needs a payload, so its bare name fails differently from an unknown name. The
  // signed key row holds zero, which would be a valid field index if it were packed unsigned.
  run_table<SinkDestDescription>(
      {
          {"partitioned without format", mp({{"Partitioned", {{"base_path", "/b"}}}}), "missing field `file_format`"},
          {"bare struct name", mp("File"), "invalid type: unit variant, expected struct variant"},
          {"unit with a value", mp({{"Memory", 5}}), "invalid type: integer `5`, expected unit"},
          {"short array", mp({{"File", oj::array({"parquet"})}}),
           "invalid length 1, expected struct variant SinkDestDescription::File with 2 elements"},
          {"long array", mp({{"Partitioned", {"a", "b", "c"}}}), "invalid length 3, expected 2 elements in sequence"},
          {"struct payload of text", mp({{"File", "x"}}), "invalid type: string \"x\", expected struct variant"},
          {"signed field key", Pack().map(1).str("File").map(1).i8(0).str("csv").take(),
           "invalid type: integer `0`, expected field identifier"},
          {"unknown", mp("Cloud"), "unknown variant `Cloud`, expected one of `Memory`, `Callback`, `File`, `Partitioned`"},
          {"nil", mp(nullptr), "invalid type: unit value, expected string or map"},
      },
      read);
}

TEST(PythonPredicateDescriptions, Forms) {
  const std::function<Result<PythonPredicateDescription>(const Value&)> read = PythonPredicateDescription::deserialize;
  using K = PythonPredicateDescription::Kind;
  // Six encodings of None: the bare name, a nil payload, an empty map payload, an index key in the
  // short form, the same index as 64 bits, and a key made of bytes.
  for (const std::string& none : {mp("None"), mp({{"None", nullptr}}), mp({{"None", oj::object()}}),
                                  Pack().map(1).uint(0).nil().take(), Pack().map(1).u64(0).nil().take(),
                                  Pack().map(1).bin("None").nil().take()}) {
    // Starts from another kind with its fields filled in, so the check below passes only if the
    // reader really replaced the object.
    PythonPredicateDescription d{K::Ostrel, "x", true};
    ASSERT_EQ(outcome<PythonPredicateDescription>(none, read, &d), "ok");
    EXPECT_EQ(d.kind, K::None);
  }
  PythonPredicateDescription d;
  ASSERT_EQ(outcome<PythonPredicateDescription>(mp({{"PyArrow", {{"predicate", "a > 1"}, {"has_residual", true}}}}), read, &d),
            "ok");
  EXPECT_EQ(d, (PythonPredicateDescription{K::PyArrow, "a > 1", true}));
  // The unknown key carries an array, so this also shows that a skipped value may be nested, and
  // that the known fields need not follow table order.
  ASSERT_EQ(outcome<PythonPredicateDescription>(
                mp({{"PyArrow", {{"zzz", {1, 2}}, {"has_residual", false}, {"predicate", "p"}}}}), read, &d),
            "ok");
  EXPECT_EQ(d, (PythonPredicateDescription{K::PyArrow, "p", false}));
  ASSERT_EQ(outcome<PythonPredicateDescription>(mp({{"PyArrow", {"q", true}}}), read, &d), "ok");
  EXPECT_EQ(d, (PythonPredicateDescription{K::PyArrow, "q", true}));
  // Index 2 is Ostrel and field 0 is its predicate, here given as bytes that are valid UTF-8. The
  // variant has no residual field, so has_residual is expected to be false.
  ASSERT_EQ(outcome<PythonPredicateDescription>(Pack().map(1).uint(2).map(1).u8(0).bin("e").take(), read, &d), "ok");
  EXPECT_EQ(d, (PythonPredicateDescription{K::Ostrel, "e", false}));

  const std::string names = "expected one of `None`, `PyArrow`, `Ostrel`";
  // With both fields absent, the first one in table order is reported. A 32-bit index is refused
  // although the 64-bit one passed above, and bytes name a variant as a map key but not on their
  // own. In the invalid UTF-8 row the byte 0xff appears in the message as the replacement
  // character; the literals are split there because a hex escape would otherwise swallow the
  // following "a".
  run_table<PythonPredicateDescription>(
      {
          {"three elements", mp({{"PyArrow", {"q", true, 1}}}), "invalid length 3, expected 2 elements in sequence"},
          {"one element", mp({{"PyArrow", oj::array({"q"})}}),
           "invalid length 1, expected struct variant PythonPredicateDescription::PyArrow with 2 elements"},
          {"ostrel empty array", mp({{"Ostrel", oj::array()}}),
           "invalid length 0, expected struct variant PythonPredicateDescription::Ostrel with 1 element"},
          {"ostrel two elements", mp({{"Ostrel", {"a", "b"}}}), "invalid length 2, expected 1 element in sequence"},
          {"missing residual", mp({{"PyArrow", {{"predicate", "p"}}}}), "missing field `has_residual`"},
          {"missing both", mp({{"PyArrow", oj::object()}}), "missing field `predicate`"},
          {"duplicate field", Pack().map(1).str("Ostrel").map(2).str("predicate").str("a").uint(0).str("b").take(),
           "duplicate field `predicate`"},
          {"bare struct name", mp("PyArrow"), "invalid type: unit variant, expected struct variant"},
          {"two entries", mp({{"None", nullptr}, {"Ostrel", {"a"}}}), "invalid value: map, expected map with a single key"},
          {"lower case", mp("pyarrow"), "unknown variant `pyarrow`, " + names},
          {"invalid UTF-8 name", Pack().map(1).bin("\xff" "a").nil().take(), "unknown variant `\xEF\xBF\xBD" "a`, " + names},
          {"index past the end", Pack().map(1).uint(3).nil().take(),
           "invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {"uint32 index", Pack().map(1).u32(0).nil().take(), "invalid type: integer `0`, expected variant identifier"},
          {"uint16 field key", Pack().map(1).str("Ostrel").map(1).u16(0).str("a").take(),
           "invalid type: integer `0`, expected field identifier"},
          {"bool key", Pack().map(1).boolean(true).nil().take(), "invalid type: boolean `true`, expected variant identifier"},
          {"index alone", mp(1), "invalid type: integer `1`, expected string or map"},
          {"byte string alone", Pack().bin("None").take(), "invalid type: byte array, expected string or map"},
          {"struct payload of nil", mp({{"Ostrel", nullptr}}), "invalid type: unit value, expected struct variant"},
          {"nil predicate", mp({{"Ostrel", oj::array({nullptr})}}), "invalid type: unit value, expected a string"},
          {"invalid UTF-8 predicate", Pack().map(1).str("Ostrel").array(1).bin("\xc3").take(),
           "invalid value: byte array, expected a string"},
          {"integer residual", mp({{"PyArrow", {"q", 1}}}), "invalid type: integer `1`, expected a boolean"},
      },
      read);
}

TEST(FileProviderDescriptions, Forms) {
  const std::function<Result<FileProviderDescription>(const Value&)> read = FileProviderDescription::deserialize;
  using K = FileProviderDescription::Kind;
  FileProviderDescription d;
  ASSERT_EQ(outcome<FileProviderDescription>(mp("Iceberg"), read, &d), "ok");
  EXPECT_EQ(d.kind, K::Iceberg);
  // An empty map serves as the payload of a variant without fields, which is not the same as any
  // falsy value: the table below expects false to be refused.
  ASSERT_EQ(outcome<FileProviderDescription>(mp({{"Function", oj::object()}}), read, &d), "ok");
  EXPECT_EQ(d.kind, K::Function);
  ASSERT_EQ(outcome<FileProviderDescription>(mp({{"Hive", {{"extension", ".parquet"}}}}), read, &d), "ok");
  EXPECT_EQ(d, (FileProviderDescription{K::Hive, ".parquet"}));
  // Hive needs its extension in both the map and the array form, each with its own message. Names
  // are case-sensitive, so "hive" is unknown, and an index has to be a map key to count.
  run_table<FileProviderDescription>(
      {
          {"hive without extension", mp({{"Hive", oj::object()}}), "missing field `extension`"},
          {"function with false", mp({{"Function", false}}), "invalid type: boolean `false`, expected unit"},
          {"hive short array", mp({{"Hive", oj::array()}}),
           "invalid length 0, expected struct variant FileProviderDescription::Hive with 1 element"},
          {"unknown", mp("hive"), "unknown variant `hive`, expected one of `Hive`, `Function`, `Iceberg`"},
          {"index alone", mp(1), "invalid type: integer `1`, expected string or map"},
      },
      read);
}

// Runs the plain and optional readers side by side, since nil is the one input on which they
// should disagree.
TEST(StringOrList, PlainAndOptionalForms) {
  const std::function<Result<StringList>(const Value&)> read = string_or_list;
  const std::function<Result<std::optional<StringList>>(const Value&)> read_opt = optional_string_or_list;
  StringList l;
  ASSERT_EQ(outcome<StringList>(mp("a"), read, &l), "ok");
  EXPECT_EQ(l, StringList{"a"});
  ASSERT_EQ(outcome<StringList>(mp({"a", "b"}), read, &l), "ok");
  EXPECT_EQ(l, (StringList{"a", "b"}));
  // The list still holds two strings from the check above, so finding it empty shows that an empty
  // array gives a new empty list.
  ASSERT_EQ(outcome<StringList>(mp(oj::array()), read, &l), "ok");
  EXPECT_TRUE(l.empty());
  // Filled beforehand so that the nil input has something to clear; an optional that started empty
  // would prove nothing.
  std::optional<StringList> o{StringList{"x"}};
  ASSERT_EQ(outcome<std::optional<StringList>>(mp(nullptr), read_opt, &o), "ok");
  EXPECT_FALSE(o);
  EXPECT_EQ(outcome<StringList>(mp(3), read), "invalid type: integer `3`, expected string or list of strings");
  // The optional reader passes other types on to the plain one, so the message is the same and
  // does not mention nil as an accepted form.
  EXPECT_EQ(outcome<std::optional<StringList>>(mp(3), read_opt),
            "invalid type: integer `3`, expected string or list of strings");
  EXPECT_EQ(outcome<StringList>(mp(nullptr), read), "invalid type: unit value, expected string or list of strings");
  // A bad item is reported as "expected a string", because the failure comes from reading that
  // element and not from the check on the outer value.
  EXPECT_EQ(outcome<StringList>(mp({"a", 1}), read), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace oc_observatory_models
