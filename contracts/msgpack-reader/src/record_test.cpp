/*
 * Tests how a struct is read through its RecordTraits, once straight from the bytes and once from
 * a buffered Value. The field table of Rec drives both ways, and each returns "ok" or the error
 * text, so one input can be checked against two expected results. The modes accept the same valid
 * forms but word some errors differently, and the error table pins down those differences. The
 * rest covers byte strings taken as lists or tuples, and a huge declared list length.
 */
#include <gtest/gtest.h>

#include "msgpack_reader/pack.hpp"
#include "msgpack_reader/record.hpp"

namespace sample {
struct Rec {
  std::string name;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  // Lets the tests compare whole records, so a field that was not filled in shows up as a
  // mismatch.
  bool operator==(const Rec&) const = default;
};
struct Small {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
};
}  // namespace sample

namespace msgpack_reader {

// A string literal cannot itself be a template argument, so the name needs an array of its own. It
// ends up in range errors such as "expected u8".
inline constexpr char kU8[] = "u8";
template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, kU8> {};

template <>
struct RecordTraits<sample::Rec> {
  // The order of this table is part of the format: it gives the positions in the array form and
  // the integer keys in the map form, so name is 0 and note is 3. It also decides which missing
  // field is reported first. Being static, the array outlives the returned span.
  static std::span<const Field<sample::Rec>> fields() {
    static constexpr Field<sample::Rec> kFields[] = {
        field<&sample::Rec::name>("name"),
        field<&sample::Rec::count>("count"),
        field<&sample::Rec::tags>("tags"),
        field<&sample::Rec::note>("note", Presence::Optional),
    };
    return kFields;
  }
  // This text is what errors print as the expected type, both alone and in "struct Rec with 4
  // elements".
  static const Shape& shape() {
    static constexpr Shape kShape{"struct Rec"};
    return kShape;
  }
};

namespace {

using sample::Rec;

// Writes to out only on success, so after an error the caller's record is unchanged.
std::string direct(const std::string& bytes, Rec* out = nullptr) {
  auto r = read_top<Rec>(bytes);
  if (!r) return r.error().message;
  if (out) *out = *r;
  return "ok";
}

// Works in two steps, either of which can fail: bytes that cannot be buffered give the reader's
// error, and a value that does not fit the record gives the codec's.
std::string buffered(const std::string& bytes, Rec* out = nullptr) {
  Reader rd(bytes);
  auto v = rd.read_value();
  if (!v) return v.error().message;
  Rec rec;
  auto s = Codec<Rec>::buffered(*v, rec);
  if (!s) return s.error().message;
  if (out) *out = rec;
  return "ok";
}

TEST(Record, MapAndArrayFormsReadAlikeInBothModes) {
  const Rec want{"n", 3, {"x", "y"}, "z"};
  // The four forms are text keys in order, shuffled keys with an unknown one to skip and a
  // byte-string key, integer keys in reverse order, and a plain array in field order. All must
  // give the same record.
  const std::string forms[] = {
      Pack().map(4).str("name").str("n").str("count").uint(3).str("tags").array(2).str("x").str("y").str("note").str("z").take(),
      Pack().map(5).str("note").str("z").str("extra").map(1).str("k").array(0).str("tags").array(2).str("x").str("y")
          .bin("count").u8(3).str("name").str("n").take(),
      Pack().map(4).uint(3).str("z").uint(2).array(2).str("x").str("y").uint(1).uint(3).uint(0).str("n").take(),
      Pack().array(4).str("n").uint(3).array(2).bin("x").str("y").str("z").take(),
  };
  for (const auto& f : forms) {
    Rec d, b;
    ASSERT_EQ(direct(f, &d), "ok");
    ASSERT_EQ(buffered(f, &b), "ok");
    EXPECT_EQ(d, want);
    EXPECT_EQ(b, want);
  }
}

struct ErrCase {
  const char* what;
  std::string bytes;
  // Expected when reading straight from the bytes; the member after it is for reading through a
  // Value.
  std::string direct;
  std::string buffered;
};

TEST(Record, ErrorTableInBothModes) {
  // Where the columns differ, buffering has changed what is known. A u16 key of 7 is read directly
  // as an unknown position and skipped, so name is missing, while the buffered lookup refuses its
  // encoding. Invalid text is buffered as bytes and then read as a list of integers, so ff is
  // offered to the name field as 255. A nil still counts as a value for an optional field, which
  // makes the second note a duplicate, and that is reported before the missing name.
  const ErrCase cases[] = {
      {"empty map", Pack().map(0).take(), "missing field `name`", "missing field `name`"},
      {"only name", Pack().map(1).str("name").str("n").take(), "missing field `count`", "missing field `count`"},
      {"duplicate nil optional", Pack().map(2).str("note").nil().str("note").str("a").take(), "duplicate field `note`",
       "duplicate field `note`"},
      {"short array", Pack().array(3).str("n").uint(1).array(0).take(),
       "invalid length 3, expected struct Rec with 4 elements", "invalid length 3, expected struct Rec with 4 elements"},
      {"long array", Pack().array(5).str("n").uint(1).array(0).nil().nil().take(), "array had incorrect length, expected 4",
       "invalid length 5, expected 4 elements in sequence"},
      {"u16 key", Pack().map(1).u16(7).nil().take(), "missing field `name`",
       "invalid type: integer `7`, expected field identifier"},
      {"signed key", Pack().map(1).i8(0).nil().take(), "invalid type: integer `0`, expected field identifier",
       "invalid type: integer `0`, expected field identifier"},
      {"text", Pack().str("x").take(), "invalid type: string \"x\", expected struct Rec",
       "invalid type: string \"x\", expected struct Rec"},
      {"invalid text", Pack().str("\xff").take(), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "invalid type: integer `255`, expected a string"},
      {"nil", Pack().nil().take(), "invalid type: unit value, expected struct Rec", "invalid type: unit value, expected struct Rec"},
      {"bytes", Pack().bin("\x05").take(), "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {"count out of range", Pack().map(2).str("name").str("n").str("count").u64(4294967296).take(),
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      {"count text", Pack().map(2).str("name").str("n").str("count").str("1").take(), "wrong msgpack marker FixStr(1)",
       "invalid type: string \"1\", expected u32"},
      {"tags text", Pack().map(3).str("name").str("n").str("count").uint(1).str("tags").str("t").take(),
       "invalid type: string \"t\", expected a sequence", "invalid type: string \"t\", expected a sequence"},
      {"cut", Pack().map(2).str("name").str("n").take(), "IO error while reading marker: failed to fill whole buffer",
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct(c.bytes), c.direct) << c.what;
    EXPECT_EQ(buffered(c.bytes), c.buffered) << c.what;
  }
}

TEST(Record, ByteStringAsList) {
  // An empty byte string counts as a list without elements. One with content would offer integers
  // to a list of strings.
  auto b = Pack().map(3).str("name").str("n").str("count").uint(1).str("tags").bin("").take();
  Rec rec;
  EXPECT_EQ(direct(b, &rec), "ok");
  EXPECT_TRUE(rec.tags.empty());
}

// A pair of u8 read from a buffered value, under either rule for a byte
// string: the two elements joined by a comma, or the error.
std::string pair_of(const std::string& bytes, buffered::ByteString rule) {
  Reader rd(bytes);
  auto v = rd.read_value();
  if (!v) return v.error().message;
  std::uint8_t got[2] = {0, 0};
  // The callback decodes element i into its own slot. It gets a Value for single bytes too, so the
  // u8 codec serves arrays and byte strings alike.
  auto s = buffered::read_tuple(*v, 2, "a tuple of size 2", rule, [&](std::size_t i, const Value& e) {
    return Codec<std::uint8_t>::buffered(e, got[i]);
  });
  if (!s) return s.error().message;
  return std::to_string(got[0]) + "," + std::to_string(got[1]);
}

TEST(Record, TuplesTakeAByteStringAsAListOnlyWhenTheRulesSaySo) {
  struct Case {
    const char* what;
    std::string bytes;
    // Expected when a byte string may stand for a list of its bytes; the member after it is for
    // when it may not.
    std::string as_list;
    std::string refused;
  } cases[] = {
      {"array", Pack().array(2).uint(1).uint(2).take(), "1,2", "1,2"},
      {"short array", Pack().array(1).uint(1).take(), "invalid length 1, expected a tuple of size 2",
       "invalid length 1, expected a tuple of size 2"},
      {"long array", Pack().array(3).uint(1).uint(2).uint(3).take(), "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected 2 elements in sequence"},
      {"element out of range", Pack().array(2).uint(1).uint(256).take(), "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8"},
      {"bytes", Pack().bin("\x05\xff").take(), "5,255", "invalid type: byte array, expected a tuple of size 2"},
      {"short bytes", Pack().bin("\x05").take(), "invalid length 1, expected a tuple of size 2",
       "invalid type: byte array, expected a tuple of size 2"},
      {"long bytes", Pack().bin("abc").take(), "invalid length 3, expected 2 elements in sequence",
       "invalid type: byte array, expected a tuple of size 2"},
      {"invalid text, buffered as bytes", Pack().str("\xff\xfe").take(), "255,254",
       "invalid type: byte array, expected a tuple of size 2"},
      {"map", Pack().map(0).take(), "invalid type: map, expected a tuple of size 2",
       "invalid type: map, expected a tuple of size 2"},
      {"nil", Pack().nil().take(), "invalid type: unit value, expected a tuple of size 2",
       "invalid type: unit value, expected a tuple of size 2"},
  };
  // Rows with a real array, a map or nil expect the same text under both rules, which shows that
  // the rule affects byte strings only. Among these is a string with invalid UTF-8: ff fe is
  // buffered as bytes and reads as 255,254 or is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(pair_of(c.bytes, buffered::ByteString::AsList), c.as_list) << c.what;
    EXPECT_EQ(pair_of(c.bytes, buffered::ByteString::Refused), c.refused) << c.what;
  }
}

TEST(Record, HugeDeclaredListLengthIsBounded) {
  // The list claims 4294967295 strings but the input ends after its header, so the direct read has
  // to stop at the first missing marker and not allocate for the claimed count.
  auto b = Pack().map(3).str("name").str("n").str("count").uint(1).str("tags").array32(0xffffffff).take();
  EXPECT_EQ(direct(b), "IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
}  // namespace msgpack_reader
