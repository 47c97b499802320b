#include "contract_utils/text.hpp"

#include <gtest/gtest.h>

namespace contract_utils {
namespace {

TEST(QuoteDebug, EscapesLikeADebugString) {
  EXPECT_EQ(quote_debug("Host"), "\"Host\"");
  EXPECT_EQ(quote_debug(std::string_view("a\tb\r\n\0\"\\'", 9)), "\"a\\tb\\r\\n\\0\\\"\\\\'\"");
  EXPECT_EQ(quote_debug(std::string_view("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_debug("caf\xc3\xa9 \xe2\x80\x8b"), "\"caf\xc3\xa9 \\u{200b}\"");
  EXPECT_EQ(quote_debug("\xff"), "\"\\xff\"");
}

TEST(JsonString, StandardEscapes) {
  std::string out;
  append_json_string(out, "q\" b\\ \b\f\n\r\t \x01 \x7f \xc3\xa9");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001 \x7f \xc3\xa9\"");
}

TEST(QuotedString, TomlAlsoEscapesDelWithUpperCaseDigits) {
  std::string json, toml;
  append_quoted(json, "\x1f \x7f \"", QuotedSyntax::Json);
  append_quoted(toml, "\x1f \x7f \"", QuotedSyntax::Toml);
  EXPECT_EQ(json, "\"\\u001f \x7f \\\"\"");
  EXPECT_EQ(toml, "\"\\u001F \\u007F \\\"\"");
}

TEST(Utf8, ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a\xEF\xBF\xBDz");  // one replacement for a truncated sequence
  EXPECT_EQ(utf8_lossy("\xc3\xa9"), "\xc3\xa9");
}

TEST(Utf8, EncodeAndDecodeOneScalar) {
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U000F0000', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, cp);
    char32_t back = 0;
    EXPECT_EQ(decode_utf8(out, 0, back), out.size());
    EXPECT_EQ(back, cp);
  }
  char32_t cp = 0;
  EXPECT_EQ(decode_utf8("\xc3", 0, cp), 0u);
}

}  // namespace
}  // namespace contract_utils
