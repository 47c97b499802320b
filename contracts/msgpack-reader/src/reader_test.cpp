/*
 * Tests the reader on single values, along with the texts that describe markers, floats and UTF-8
 * errors, and the lookup of identifiers in buffered values. Inputs are mostly built with Pack, and
 * written as raw bytes where they must be cut short or malformed. Small helpers run one read on a
 * fresh Reader and turn the outcome into one string, either the value or the error message, so
 * that tables can hold both kinds of case. Later tests cover the nesting limit and the memory
 * reserved for declared lengths.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/pack.hpp"
#include "msgpack_reader/reader.hpp"
#include "msgpack_reader/value.hpp"

namespace msgpack_reader {
namespace {

// The fixed forms show the number held in the marker's own bits: 0xa3 is 0xa0 plus a length of 3,
// and 0xe0 read as a signed byte is -32. The other markers have plain names.
TEST(MarkerName, FamiliesAndFixedForms) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x00, "FixPos(0)"},   {0x7f, "FixPos(127)"}, {0xff, "FixNeg(-1)"}, {0xe0, "FixNeg(-32)"},
      {0x81, "FixMap(1)"},   {0x91, "FixArray(1)"}, {0xa3, "FixStr(3)"},  {0xc1, "Reserved"},
      {0xc2, "False"},       {0xc3, "True"},        {0xc4, "Bin8"},       {0xc6, "Bin32"},
      {0xc7, "Ext8"},        {0xca, "F32"},         {0xcb, "F64"},        {0xcc, "U8"},
      {0xcf, "U64"},         {0xd0, "I8"},          {0xd3, "I64"},        {0xd4, "FixExt1"},
      {0xd8, "FixExt16"},    {0xd9, "Str8"},        {0xdb, "Str32"},      {0xdc, "Array16"},
      {0xdd, "Array32"},     {0xde, "Map16"},       {0xdf, "Map32"},
  };
  // The marker goes through int so that the failure message shows a number; a uint8_t would be
  // printed as a character.
  for (auto [m, name] : cases) EXPECT_EQ(marker_name(m), name) << int(m);
}

TEST(Describe, FloatTextsAndKinds) {
  EXPECT_EQ(describe_float(1.5), "floating point `1.5`");
  EXPECT_EQ(describe_float(2.0), "floating point `2.0`");
  EXPECT_EQ(describe_float(1e20), "floating point `100000000000000000000.0`");
  EXPECT_EQ(describe_float(0.1), "floating point `0.1`");
  EXPECT_EQ(describe_float(-0.5), "floating point `-0.5`");
  // Plain decimal notation with the fewest digits that read back exactly.
  const std::pair<double, std::string> shortest[] = {
      {1e23, "100000000000000000000000.0"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {-2.5e-3, "-0.0025"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {static_cast<double>(0.1f), "0.10000000149011612"},  // a 32-bit float, widened
  };
  // The table holds the cases where shortest digits are hard to get right. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so the literal is already ...992 before it is printed.
  // The largest double has 17 digits followed by 292 zeros, and 5e-324, the smallest positive one,
  // has its 5 in the 324th decimal place. Negative zero keeps its sign.
  for (const auto& [f, text] : shortest) EXPECT_EQ(describe_float(f), "floating point `" + text + "`") << text;
  // Strings are quoted with escapes, so the quote mark and the line break in the value show up as
  // \" and \n inside the message.
  Value s;
  s.type = Type::Str;
  s.bytes = "a\"b\n";
  EXPECT_EQ(describe(s), "string \"a\\\"b\\n\"");
}

// The index is where the bad sequence starts, and the byte count is how much of it could still
// have been valid. In e2 82 28 the first two bytes begin a three-byte character and 28 breaks it,
// hence 2 bytes from index 0. "Incomplete" is kept for input that ends inside a character. The
// sequence ed a0 would encode a surrogate and c0 an overlong form, so both fail after 1 byte.
// Valid input gives an empty text.
TEST(Utf8Detail, InvalidAndIncompleteSequences) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"abc", ""},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", ""},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(utf8_error_detail(bytes), want);
}

// Direct reads of one value: result or error text per input.
struct DirectCase {
  // Printed when a check fails, to tell which row of the table it was.
  const char* what;
  std::string bytes;
  std::string want;  // value text, or the error
};

// Reads with the full u32 range, so 4294967295 is the largest value accepted and 4294967296 the
// first one refused.
std::string direct_u32(const std::string& b) {
  Reader r(b);
  auto v = r.read_uint(0xffffffff, "u32");
  return v ? std::to_string(*v) : v.error().message;
}
std::string direct_str(const std::string& b) {
  Reader r(b);
  auto v = r.read_str();
  return v ? std::string(*v) : v.error().message;
}
// With the whole int64 range allowed, the only integers that can be refused are unsigned ones
// above INT64_MAX.
std::string direct_i64(const std::string& b) {
  Reader r(b);
  auto v = r.read_int(INT64_MIN, INT64_MAX, "i64");
  return v ? std::to_string(*v) : v.error().message;
}

TEST(DirectRead, Integers) {
  // The encoding width does not matter, only the value: a signed marker holding 5 is accepted and
  // -1 is refused by range. The last rows separate input that ends before a marker from input that
  // ends inside a number: cd announces two bytes, but only 01 follows.
  const DirectCase cases[] = {
      {"fixint", Pack().uint(7).take(), "7"},
      {"u16", Pack().u16(300).take(), "300"},
      {"signed marker, positive", Pack().i8(5).take(), "5"},
      {"too big", Pack().u64(4294967296).take(), "invalid value: integer `4294967296`, expected u32"},
      {"negative", Pack().integer(-1).take(), "invalid value: integer `-1`, expected u32"},
      {"float", Pack().f64(1.5).take(), "invalid type: floating point `1.5`, expected u32"},
      {"large float", Pack().f64(1e23).take(), "invalid type: floating point `100000000000000000000000.0`, expected u32"},
      {"32-bit float", Pack().f32(0.1f).take(), "invalid type: floating point `0.10000000149011612`, expected u32"},
      {"nil", Pack().nil().take(), "invalid type: unit value, expected u32"},
      {"bool", Pack().boolean(true).take(), "invalid type: boolean `true`, expected u32"},
      {"array", Pack().array(1).uint(17).take(), "wrong msgpack marker FixArray(1)"},
      {"text", Pack().str("abc").take(), "wrong msgpack marker FixStr(3)"},
      {"reserved", "\xc1", "wrong msgpack marker Reserved"},
      {"empty", "", "IO error while reading marker: failed to fill whole buffer"},
      {"cut number", std::string("\xcd\x01", 2), "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_u32(c.bytes), c.want) << c.what;
  // This is 2^63, one more than INT64_MAX. It must be compared as unsigned, since a cast to
  // int64_t would turn it into a negative number that passes.
  EXPECT_EQ(direct_i64(Pack().u64(9223372036854775808ull).take()),
            "invalid value: integer `9223372036854775808`, expected i64");
  // The lowest value has no positive counterpart in int64_t, so it shows that the bits come
  // through without being negated.
  EXPECT_EQ(direct_i64(Pack().i64(INT64_MIN).take()), "-9223372036854775808");
}

TEST(DirectRead, Texts) {
  // Truncation gives two different messages. The marker a5 declares five bytes and only two
  // follow, which is an unexpected end in the payload; d9 lacks its length byte, which fails as a
  // short read of a number.
  const DirectCase cases[] = {
      {"str", Pack().str("héllo").take(), "héllo"},
      {"bin utf8", Pack().bin("ok").take(), "ok"},
      {"bin invalid", Pack().bin("\xff").take(), "invalid value: byte array, expected a string"},
      {"str invalid", Pack().str("a\xff").take(), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"integer", Pack().uint(1).take(), "invalid type: integer `1`, expected a string"},
      {"map", Pack().map(0).take(), "invalid type: map, expected a string"},
      {"ext", Pack().fixext1(1, 0).take(), "invalid type: newtype struct, expected a string"},
      {"cut payload", std::string("\xa5" "ab"), "IO error while reading data: unexpected end of file"},
      {"cut length", std::string("\xd9"), "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_str(c.bytes), c.want) << c.what;
}

// The common reads take a short way for the usual encodings and the full one
// for the rest; each must read alike from a fresh reader, after a marker was
// peeked, and after a nil test that found none.
TEST(DirectRead, EveryEncodingReadsAlikeFreshAndAfterALookAhead) {
  // Longer than 65535, the most a 16-bit length can state, so this text needs the 32-bit form.
  const std::string long_text(70000, 'x');
  // The str8, str16 and str32 rows spell out long headers for a three-byte text, which are valid
  // though not the shortest. The row "invalid past eight" puts the bad byte at index 8, behind
  // eight ASCII bytes. Rows with zero bytes pass an explicit size, because a string built from a
  // plain literal would stop at the first zero.
  const DirectCase texts[] = {
      {"fixstr", Pack().str("abc").take(), "abc"},
      {"str8", Pack().byte(0xd9).be(3, 1).raw("abc").take(), "abc"},
      {"str16", Pack().byte(0xda).be(3, 2).raw("abc").take(), "abc"},
      {"str32", Pack().byte(0xdb).be(3, 4).raw("abc").take(), "abc"},
      {"long", Pack().str(long_text).take(), long_text},
      {"bin", Pack().bin("ok").take(), "ok"},
      {"empty", Pack().str("").take(), ""},
      {"not ascii", Pack().str("h\xc3\xa9llo w\xc3\xb6rld").take(), "h\xc3\xa9llo w\xc3\xb6rld"},
      {"invalid past eight", Pack().str("abcdefgh\xff").take(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 8"},
      {"cut str16 length", std::string("\xda\x00", 2), "IO error while reading data: failed to fill whole buffer"},
      {"cut str32 payload", std::string("\xdb\x00\x00\x00\x05" "ab", 7), "IO error while reading data: unexpected end of file"},
      {"integer", Pack().uint(3).take(), "invalid type: integer `3`, expected a string"},
  };
  // Covers each unsigned width at or near its top, the step from 4294967295 to 4294967296 at the
  // u32 limit, and a u32 that has only two of its four bytes.
  const DirectCase uints[] = {
      {"u8", Pack().u8(255).take(), "255"},
      {"u16", Pack().u16(65535).take(), "65535"},
      {"u32 max", Pack().u32(4294967295u).take(), "4294967295"},
      {"u64 small", Pack().u64(5).take(), "5"},
      {"u64 over", Pack().u64(4294967296).take(), "invalid value: integer `4294967296`, expected u32"},
      {"i16 positive", Pack().i16(5).take(), "5"},
      {"cut u32", std::string("\xce\x00\x01", 3), "IO error while reading data: failed to fill whole buffer"},
      {"text", Pack().str("5").take(), "wrong msgpack marker FixStr(1)"},
  };
  auto read = [](const std::string& bytes, int look_ahead, bool text) -> std::string {
    Reader r(bytes);
    if (look_ahead == 1) (void)r.peek();
    // A nil test that finds none must leave the value in place for the read that follows. Had it
    // reported nil, the value would be consumed, so the helper returns a text that matches no row.
    if (look_ahead == 2) {
      auto nil = r.take_nil();
      if (!nil || *nil) return "nil test failed";
    }
    if (text) {
      auto v = r.read_str();
      return v ? std::string(*v) : v.error().message;
    }
    auto v = r.read_uint(0xffffffff, "u32");
    return v ? std::to_string(*v) : v.error().message;
  };
  // Round 0 reads at once, round 1 after peek() and round 2 after take_nil(). The expected results
  // are the same in all three.
  for (int look_ahead = 0; look_ahead < 3; ++look_ahead) {
    for (const auto& c : texts) EXPECT_EQ(read(c.bytes, look_ahead, true), c.want) << c.what << " " << look_ahead;
    for (const auto& c : uints) EXPECT_EQ(read(c.bytes, look_ahead, false), c.want) << c.what << " " << look_ahead;
  }
  const std::string bool_then_nil = Pack().boolean(true).nil().take();
  Reader r(bool_then_nil);
  (void)r.peek();
  // The peeked marker must be used up by the read; if it stayed behind, the first nil test below
  // would see the boolean again.
  EXPECT_EQ(r.read_bool(), true);
  EXPECT_EQ(r.take_nil(), true);
  // At the end of the input the nil test is an error and not a plain false, so a caller cannot
  // mistake missing data for a value that is not nil.
  EXPECT_EQ(r.take_nil().error().message, "IO error while reading marker: failed to fill whole buffer");
}

// Wraps a nil in the given number of one-element arrays: depth 2 gives the bytes 91 91 c0. The nil
// itself adds no nesting level.
std::string nested_arrays(int depth) {
  Pack p;
  for (int i = 0; i < depth; ++i) p.array(1);
  p.nil();
  return p.take();
}

// The deepest nesting read and the first refused, whether the value is
// skipped or buffered.
TEST(DirectRead, DepthLimitInSkippedAndBufferedValues) {
  struct Way {
    // Names the way of reading in the failure message.
    const char* what;
    std::string (*read)(Reader&);  // the error's message, "" on success
  };
  const Way ways[] = {
      {"skip", [](Reader& r) { auto s = r.skip(); return s ? std::string() : s.error().message; }},
      {"read_value", [](Reader& r) { auto v = r.read_value(); return v ? std::string() : v.error().message; }},
  };
  // 1023 nested arrays are the most that can be read, and one more is refused. Both ways must
  // agree, or a value could be skipped in one place and rejected in another.
  const std::pair<int, std::string> depths[] = {{1023, ""}, {1024, "depth limit exceeded"}};
  for (const auto& way : ways) {
    for (const auto& [depth, want] : depths) {
      const auto b = nested_arrays(depth);
      Reader r(b);
      EXPECT_EQ(way.read(r), want) << way.what << " " << depth;
    }
  }
}

TEST(DirectRead, HugeDeclaredLengthsFailWithoutLargeAllocation) {
  // Both inputs end right after the header. The reservation is cut to the zero bytes that remain,
  // and reading the first element then fails for want of a marker. The map would otherwise ask for
  // 2 * 4294967295 slots.
  for (const auto& b : {Pack().array32(0xffffffff).take(), Pack().map32(0xffffffff).take()}) {
    Reader r(b);
    auto v = r.read_value();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "IO error while reading marker: failed to fill whole buffer");
  }
  // A byte string has no elements to run out of, so here the declared length itself must be
  // checked against what is left before the payload is taken.
  auto b = Pack().byte(0xc6).be(0xffffffff, 4).take();
  Reader r(b);
  auto v = r.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "IO error while reading data: unexpected end of file");
}

TEST(DirectRead, NestedHugeLengthsShareOneReservationBudget) {
  // Reservations of one read never add up to more elements than the input
  // has bytes, however many open containers claim the rest of it.
  const std::string hundred(100, '\0');
  Reader r(hundred);
  // Nothing is read between these calls, so 100 bytes remain throughout and only the budget
  // shrinks: 100 - 80 leaves 20, the second call gets those 20 and the third gets none.
  EXPECT_EQ(r.reserve_hint(80), 80u);
  EXPECT_EQ(r.reserve_hint(0xffffffff), 20u);
  EXPECT_EQ(r.reserve_hint(5), 0u);

  // 1000 nested arrays each declaring 2^32-1 elements, then 60 kB of nils.
  Pack p;
  // 1000 levels stay below the depth limit, so it is the length that fails. The input is 1000 * 5
  // + 60000 = 65000 bytes; the outermost array reserves 64995 slots, the next one the last 5 and
  // the others none. Without a shared budget, each level could reserve 60000 or more. The
  // innermost array takes all the nils and then finds no marker.
  for (int i = 0; i < 1000; ++i) p.array32(0xffffffff);
  p.raw(std::string(60000, '\xc0'));
  Reader nested(p.bytes());
  auto v = nested.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "IO error while reading marker: failed to fill whole buffer");
}

TEST(BufferedValue, KeepsIntegerEncodingsAndMovesInvalidTextToBytes) {
  auto b = Pack().array(6).uint(3).u8(3).u16(3).u64(3).i8(3).str("\xff").take();
  Reader r(b);
  auto v = r.read_value();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items.size(), 6u);
  // Fixint, u8 and u64 count as index integers while u16 does not, even though all four hold 3.
  // The encoding therefore has to survive buffering.
  EXPECT_TRUE(v->items[0].is_index_uint());
  EXPECT_TRUE(v->items[1].is_index_uint());
  EXPECT_FALSE(v->items[2].is_index_uint());
  EXPECT_TRUE(v->items[3].is_index_uint());
  EXPECT_EQ(v->items[4].type, Type::Int);
  // The single byte ff is not valid UTF-8, so the string arrives as bytes and not as an error.
  EXPECT_EQ(v->items[5].type, Type::Bin);
}

TEST(BufferedValue, IdentifiersAndVariants) {
  const std::string_view names[] = {"a", "b"};
  // Buffers one packed value so that the lookups below work on a Value and not on the input.
  auto key = [](Pack p) {
    Reader r(p.bytes());
    return *r.read_value();
  };
  EXPECT_EQ(*buffered::field_index(key(Pack().str("b")), names), 1u);
  EXPECT_EQ(*buffered::field_index(key(Pack().bin("a")), names), 0u);
  EXPECT_EQ(*buffered::field_index(key(Pack().uint(1)), names), 1u);
  // An index past the end is no error for fields: 9 comes back as 2, the number of names, which
  // stands for an unknown field. Variants differ, as the case with index 2 below shows.
  EXPECT_EQ(*buffered::field_index(key(Pack().u64(9)), names), 2u);
  // The number 1 would be a valid position, but a u16 or signed encoding is refused as an
  // identifier whatever its value.
  EXPECT_EQ(buffered::field_index(key(Pack().u16(1)), names).error().message,
            "invalid type: integer `1`, expected field identifier");
  EXPECT_EQ(buffered::field_index(key(Pack().i8(1)), names).error().message,
            "invalid type: integer `1`, expected field identifier");
  EXPECT_EQ(buffered::variant_index(key(Pack().str("c")), names).error().message,
            "unknown variant `c`, expected one of `a`, `b`");
  // Bytes that are not valid UTF-8 still need a printable name in the message, so ff appears as
  // the replacement character U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(buffered::variant_index(key(Pack().bin("\xff")), names).error().message,
            "unknown variant `\xef\xbf\xbd`, expected one of `a`, `b`");
  EXPECT_EQ(buffered::variant_index(key(Pack().uint(2)), names).error().message,
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(buffered::variant_index(key(Pack().u32(0)), names).error().message,
            "invalid type: integer `0`, expected variant identifier");
}

}  // namespace
}  // namespace msgpack_reader
