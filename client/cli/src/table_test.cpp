/*
 * Checks the layout of tables, the text of values and the handling of text meant for a terminal.
 * Tables are compared as whole strings, trailing blanks included, so a change in padding shows up
 * at once. The text tests feed in raw bytes, among them invalid UTF-8 and control characters, and
 * the last one sends the same input through both safe_text and a table cell, which must agree.
 */
#include "client_cli/table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "client_cli/text.hpp"

namespace {

using namespace client_cli;
using json_reader::DateTime;

TEST(Table, ListTableIsBorderlessAndMeasuredInDisplayColumns) {
  // The two Chinese characters take six bytes but four columns, as wide as "NAME", so "a" needs
  // three blanks of padding to line up.
  auto t = Table::list({"NAME", "ID"});
  t.row({"数据", "1"}).row({"a", "22"});
  EXPECT_EQ(t.render(),
            " NAME  ID \n"
            " 数据  1  \n"
            " a     22 ");
}

TEST(Table, MultiLineCellsAndEmptyValues) {
  auto t = Table::detail();
  // The two-line value makes its row two lines high, with a blank label on the second line. An
  // empty value still fills its column.
  t.row("Name", "two\nlines").row("Description", "").row("Tier", "FreeTier");
  EXPECT_EQ(t.render(),
            " Name         two      \n"
            "              lines    \n"
            " Description           \n"
            " Tier         FreeTier ");
}

TEST(Table, CellsAreEscapedForTheTerminal) {
  auto t = Table::detail();
  t.row("Name", "evil\x1b[2J");
  EXPECT_EQ(t.render(), " Name  evil\\u{1b}[2J ");
}

TEST(Table, TimesAndValues) {
  struct Case {
    DateTime t;
    const char* text;
  };
  // The cases cover each length of the fraction, both sides of the epoch, the first second after
  // year 9999, which gains a sign, and a leap second.
  const Case cases[] = {
      {DateTime::from_civil(2025, 3, 1, 14, 5, 9), "2025-03-01 14:05:09 UTC"},
      {DateTime::from_civil(2025, 3, 1, 14, 5, 9, 120'000'000), "2025-03-01 14:05:09.120 UTC"},
      {DateTime::from_civil(2025, 3, 1, 14, 5, 9, 120'500'000), "2025-03-01 14:05:09.120500 UTC"},
      {DateTime::from_civil(2025, 3, 1, 14, 5, 9, 1), "2025-03-01 14:05:09.000000001 UTC"},
      {DateTime{0, 0}, "1970-01-01 00:00:00 UTC"},
      {DateTime{-1, 0}, "1969-12-31 23:59:59 UTC"},
      {DateTime{253402300800, 0}, "+10000-01-01 00:00:00 UTC"},
      {DateTime{1435708799, 1'000'000'000}, "2015-06-30 23:59:60 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text(c.t), c.text);
  EXPECT_EQ(yes_no(true), "yes");
  EXPECT_EQ(yes_no(false), "no");
  EXPECT_EQ(optional_text(std::nullopt), "None");
  // The ID is parsed from 32 upper-case digits without hyphens and comes out in lower case with
  // them.
  EXPECT_EQ(uuid_text(*contract_utils::Uuid::parse("0B7C2D9E3F414A5B8C6D7E8F9A0B1C2D")),
            "0b7c2d9e-3f41-4a5b-8c6d-7e8f9a0b1c2d");
}

TEST(Text, TrimAndWidth) {
  EXPECT_EQ(trim_white_space("  Acme  \n"), "Acme");
  // The leading bytes are U+3000, the ideographic space, so trimming has to go by character and
  // not by byte.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80" "Acme\r\n"), "Acme");
  EXPECT_EQ(trim_white_space(" \n"), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(display_width("数据a"), 5u);
  // A combining accent takes no column of its own.
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);
}

TEST(Text, SafeTextKeepsLineFeedsAndTabsAndEscapesWhatDrivesATerminal) {
  // A carriage return is escaped although line feed and tab stay, since it would let text
  // overwrite its own line. U+009B is a valid character and is written by its code point, while
  // the stray byte 0xFF is written as a byte.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\x07", "a\nb\\u{07}"},
      {"Authentication token was not found.\n\tLog in with `oc login`.", "Authentication token was not found.\n\tLog in with `oc login`."},
      {"\t\n\t", "\t\n\t"},
      {"x\x1b[31mred\x1b[0m", "x\\u{1b}[31mred\\u{1b}[0m"},
      {"over\rwrite", "over\\u{0d}write"},
      {"del\x7f c1\xC2\x9b", "del\\u{7f} c1\\u{9b}"},
      {"bad\xff\tbyte", "bad\\xff\tbyte"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_text(in), want) << in;
}

// A name from the service must not reorder what the terminal shows: each
// bidirectional formatting character is written as the controls are, in
// messages and in table cells alike.
TEST(Text, BidirectionalFormattingCharactersAreEscaped) {
  // Covers the marks, embeddings, overrides and isolates one by one, then characters close to them
  // in the code table that must pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"\xE2\x80\xAEnoitcudorp", "\\u{202e}noitcudorp"},
      {"a\xD8\x9C" "b", "a\\u{61c}b"},                                  // ALM
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u{200e}\\u{200f}"},              // LRM, RLM
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}"},
      // Their neighbours stay, the joiner of emoji sequences among them.
      {"\xD8\x9B\xD8\x9D \xE2\x80\x8D \xE2\x80\x90 \xE2\x80\xAF \xD7\x90",
       "\xD8\x9B\xD8\x9D \xE2\x80\x8D \xE2\x80\x90 \xE2\x80\xAF \xD7\x90"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(safe_text(in), want) << in;
    auto t = Table::detail();
    // The padding around the value shows that the cell is measured in its escaped form.
    t.row("Name", in);
    EXPECT_EQ(t.render(), " Name  " + want + " ") << in;
  }
}

}  // namespace
