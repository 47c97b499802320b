#include "contract_utils/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace contract_utils {
namespace {

TEST(QuoteDebug, EscapesLikeADebugString) {
  EXPECT_EQ(quote_debug("Host"), "\"Host\"");
  EXPECT_EQ(quote_debug(std::string_view("a\tb\r\n\0\"\\'", 9)), "\"a\\tb\\r\\n\\x00\\\"\\\\'\"");
  EXPECT_EQ(quote_debug(std::string_view("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_debug("caf\xc3\xa9 \xe2\x80\x8b"), "\"caf\xc3\xa9 \\u{200b}\"");
  EXPECT_EQ(quote_debug("\xff"), "\"\\xff\"");
}

// A NUL is the byte escape \x00, two digits as every \x escape has: a digit
// after it, or after any other escape, stays a character of its own (\0
// followed by 1 would read as an octal escape).
TEST(QuoteDebug, NoEscapeTakesTheDigitAfterIt) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {std::string_view("a\0" "1", 3), "\"a\\x001\""},
      {std::string_view("\0", 1), "\"\\x00\""},
      {std::string_view("\0\0" "7", 3), "\"\\x00\\x007\""},
      {"\x01" "2", "\"\\u{1}2\""},
      {"\xff" "0", "\"\\xff0\""},
      {"\t" "9", "\"\\t9\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_debug(text), quoted) << quoted;
}

TEST(QuoteDebug, EveryFormatCharacterIsEscaped) {
  // The first and last of each run of format characters (Unicode 15.1).
  const char32_t format[] = {0x00AD, 0x0600, 0x0605, 0x061C, 0x06DD, 0x070F, 0x0890, 0x0891, 0x08E2,
                             0x180E, 0x200B, 0x200F, 0x202A, 0x202E, 0x2060, 0x2064, 0x2066, 0x206F,
                             0xFEFF, 0xFFF9, 0xFFFB, 0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0, 0x1BCA3,
                             0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F};
  for (char32_t cp : format) {
    std::string text = "a";
    append_utf8(text, cp);
    char want[32];
    std::snprintf(want, sizeof want, "\"a\\u{%x}\"", static_cast<unsigned>(cp));
    EXPECT_EQ(quote_debug(text), want);
  }
  // Their printable neighbours stay as they are.
  for (char32_t cp : {char32_t{0x0606}, char32_t{0x061B}, char32_t{0x0627}, char32_t{0x1342F}, char32_t{0x1BC9F},
                      char32_t{0x1D172}, char32_t{0x1F600}}) {
    std::string text;
    append_utf8(text, cp);
    EXPECT_EQ(quote_debug(text), "\"" + text + "\"") << static_cast<unsigned>(cp);
  }
}

// Only what can drive or reorder the terminal is escaped, in two digits at
// least; the other invisible characters that quote_debug escapes stay.
TEST(TerminalEscape, EscapesWhatDrivesOrReordersTheTerminal) {
  EXPECT_EQ(escape_for_terminal("a\x1b[0m\tb\xC2\x9B\xff"), "a\\u{1b}[0m\\u{09}b\\u{9b}\\xff");
  EXPECT_EQ(escape_for_terminal("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {std::string_view("\0\x7f", 2), "\\u{00}\\u{7f}"},
      {"\xE2\x80\xAEnoitcudorp", "\\u{202e}noitcudorp"},                // right-to-left override
      {"a\xE2\x81\xA6" "b\xE2\x81\xA9" "c", "a\\u{2066}b\\u{2069}c"},   // an isolate and its end
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\u{61c}\\u{200e}\\u{200f}"},  // the marks
      {"\xE2\x80\x8B\xE2\x80\xA8\xEE\x80\x80", "\xE2\x80\x8B\xE2\x80\xA8\xEE\x80\x80"},  // U+200B, U+2028, U+E000
      {"\xE2\x82", "\\xe2\\x82"},                                     // cut short
      {"\xC0\xAF\xED\xA0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},          // overlong, a surrogate
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escape_for_terminal(text), shown) << text;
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

// The text written without allocating is the same text, cut short where the
// room ends, and always ended.
TEST(OsErrorText, WrittenIntoRoomOfAnySize) {
  const std::string whole = os_error_text(ENOSPC);
  EXPECT_EQ(whole, "No space left on device (os error 28)");
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{10}, whole.size(), whole.size() + 1}) {
    std::vector<char> out(room + 1, 'x');  // one more, to see that nothing lands past the room
    const std::size_t n = os_error_text(ENOSPC, std::span(out.data(), room));
    const std::size_t fits = room == 0 ? 0 : std::min(whole.size(), room - 1);
    EXPECT_EQ(n, fits) << room;
    if (room > 0) EXPECT_EQ(std::string(out.data()), whole.substr(0, fits)) << room;
    EXPECT_EQ(out[room], 'x') << room;
  }
}

}  // namespace
}  // namespace contract_utils
