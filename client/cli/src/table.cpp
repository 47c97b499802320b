/*
 * Lays out text in aligned columns without borders, and turns IDs, times, booleans and optional
 * strings into the text of cells. A table starts with titles or without, collects rows as given,
 * and is laid out only in render. There each cell is split into lines and escaped first, then
 * measured, then padded, because a column's width depends on every row and on the escaped form of
 * the text.
 */
#include "client_cli/table.hpp"

#include <algorithm>
#include <cstdio>

#include "client_cli/text.hpp"
#include "contract_utils/text.hpp"

namespace client_cli {
namespace {

// Splits before escaping, so that a line feed breaks the cell instead of being escaped itself.
// There is always at least one line: an empty cell gives one empty line.
std::vector<std::string> cell_lines(std::string_view cell) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = cell.find('\n', start);
    out.push_back(contract_utils::escape_for_terminal(
        cell.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0, which puts the leap day at the end of a year. Day 0 becomes
  // 719468: era 4, year of era 369, day of year 306, month index 10, so 1 January.
  z += 719468;
  // Division rounds toward zero, so a negative z is shifted to round down; this keeps doe within 0
  // to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before: 1969 becomes 1970 in the
  // example above.
  if (m <= 2) ++y;
}

}  // namespace

Table Table::list(std::vector<std::string> titles) {
  Table t;
  t.header_ = std::move(titles);
  return t;
}

Table Table::detail() { return Table(); }

Table& Table::row(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

std::string Table::render() const {
  std::vector<std::vector<std::vector<std::string>>> grid;
  if (header_) grid.emplace_back();
  // Without a header this loop has nothing to walk, so back() is not called on an empty grid.
  for (const auto& cell : header_.value_or(std::vector<std::string>{})) grid.back().push_back(cell_lines(cell));
  for (const auto& r : rows_) {
    grid.emplace_back();
    for (const auto& cell : r) grid.back().push_back(cell_lines(cell));
  }
  std::size_t columns = 0;
  for (const auto& r : grid) columns = std::max(columns, r.size());
  std::vector<std::size_t> width(columns, 0);
  for (const auto& r : grid)
    for (std::size_t c = 0; c < r.size(); ++c)
      for (const auto& line : r[c]) width[c] = std::max(width[c], display_width(line));

  std::string out;
  bool first_line = true;
  for (const auto& r : grid) {
    std::size_t height = 1;
    for (const auto& cell : r) height = std::max(height, cell.size());
    for (std::size_t l = 0; l < height; ++l) {
      // Line feeds go between lines, so the result does not end in one.
      if (!first_line) out += '\n';
      first_line = false;
      for (std::size_t c = 0; c < columns; ++c) {
        std::string_view text;
        if (c < r.size() && l < r[c].size()) text = r[c][l];
        out += ' ';
        out += text;
        // Cannot wrap below zero: the width is the largest of all lines in the column, and a
        // missing cell or line measures 0.
        out.append(width[c] - display_width(text), ' ');
        out += ' ';
      }
    }
  }
  return out;
}

std::string uuid_text(const contract_utils::Uuid& id) { return id.to_string(); }

std::string time_text(const json_reader::DateTime& t) {
  std::int64_t secs = t.seconds;
  std::uint32_t nanos = t.nanos;
  bool leap = false;
  // Nanoseconds of a full second or more mark a leap second, shown as second 60 instead of running
  // into the next minute.
  if (nanos >= 1'000'000'000u) {
    leap = true;
    nanos -= 1'000'000'000u;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // For -1 second, days is 0 and rem is -1; they become -1 and 86399, which is 23:59:59 on
  // 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  const auto hh = static_cast<unsigned>(rem / 3600), mm = static_cast<unsigned>(rem / 60 % 60);
  const unsigned ss = static_cast<unsigned>(rem % 60) + (leap ? 1 : 0);
  char buf[96];
  if (y >= 0 && y <= 9999)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(y), m, d, hh, mm, ss);
  else
    std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(y), m, d, hh, mm, ss);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // Takes the shortest of 3, 6 or 9 digits that loses nothing: 120'500'000 gives ".120500".
    if (nanos % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      std::snprintf(frac, sizeof frac, ".%06u", nanos / 1'000);
    else
      std::snprintf(frac, sizeof frac, ".%09u", nanos);
    out += frac;
  }
  return out + " UTC";
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

std::string optional_text(const std::optional<std::string>& s) { return s ? *s : "None"; }

}  // namespace client_cli
