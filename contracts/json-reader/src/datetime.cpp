/*
 * Converts between RFC 3339 text, seconds since 1970 with nanoseconds, and civil calendar fields.
 * Parsing walks the text once with a cursor, checks the ranges, builds the instant through
 * from_civil and then subtracts the written offset, so the result is in UTC and the offset is not
 * kept. Writing goes back through to_civil, with one helper for both suffixes. A leap second is
 * held as second 59 with 1,000,000,000 added to the nanoseconds, and both directions depend on
 * that form.
 */
#include "json_reader/datetime.hpp"

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace json_reader {
namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is shifted to start in March, which puts the leap day at its very end, so the month
  // formula below needs no leap case.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative count is moved down first to get the floor;
  // otherwise yoe and doy would come from a negative remainder.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last day of a cycle, 146096, becomes
  // 145999 and so still falls in year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The month must be 1 to 12, as it indexes the table directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Reading position over the text. peek and advance do no bounds check, so callers test done() or
// match a prefix first.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  std::string_view rest() const { return s_.substr(i_); }
  void advance(std::size_t n = 1) { i_ += n; }

  // Exactly `n` decimal digits.
  tl::expected<unsigned, std::string_view> digits(std::size_t n) {
    // When too few characters remain, a non-digit among them outranks the shortage: for four
    // digits, "20" is a premature end but "2x" is an invalid character.
    if (s_.size() - i_ < n) {
      for (std::size_t k = i_; k < s_.size(); ++k)
        if (s_[k] < '0' || s_[k] > '9') return tl::unexpected(kInvalid);
      return tl::unexpected(kTooShort);
    }
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return tl::unexpected(kInvalid);
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += n;
    return v;
  }
  tl::expected<void, std::string_view> expect(char c) {
    if (done()) return tl::unexpected(kTooShort);
    if (s_[i_] != c) return tl::unexpected(kInvalid);
    ++i_;
    return {};
  }
  void skip_spaces() {
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

DateTime DateTime::from_unix_nanos(std::int64_t nanos) {
  std::int64_t s = nanos / 1'000'000'000;
  std::int64_t rem = nanos % 1'000'000'000;
  // The remainder takes the sign of the input, while the stored nanoseconds must not be negative:
  // -1 becomes second -1 with 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return DateTime{s, static_cast<std::uint32_t>(rem)};
}

DateTime DateTime::from_civil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second, std::uint32_t nanos) {
  std::uint32_t extra = 0;
  // Second 60 has no place of its own in a count of seconds, so it shares second 59 and is told
  // apart by nanoseconds of 1,000,000,000 or more.
  if (second == 60) {
    second = 59;
    extra = 1'000'000'000;
  }
  const std::int64_t s = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return DateTime{s, nanos + extra};
}

DateTime::Civil DateTime::to_civil() const {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Same floor for times before 1970: second -1 becomes day -1 with 86399 left, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  // Copied as it is, so a leap second comes out as second 59 with the large nanosecond count.
  c.nanos = nanos;
  return c;
}

namespace {

std::string rfc3339_text(const DateTime& t, std::string_view utc) {
  const DateTime::Civil c = t.to_civil();
  const std::int64_t year = c.year;
  const unsigned month = c.month, day = c.day;
  unsigned sec = c.second;
  std::uint32_t frac = t.nanos;
  // Undoes the folding done in from_civil, so the text shows second 60 again.
  if (frac >= 1'000'000'000) {
    frac -= 1'000'000'000;
    sec += 1;
  }
  auto pad = [](std::string& out, std::uint64_t v, int width) {
    std::string digits = std::to_string(v);
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
    out += digits;
  };
  std::string out;
  out.reserve(32);
  if (year < 0) out.push_back('-');
  pad(out, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  out.push_back('-');
  pad(out, month, 2);
  out.push_back('-');
  pad(out, day, 2);
  out.push_back('T');
  pad(out, c.hour, 2);
  out.push_back(':');
  pad(out, c.minute, 2);
  out.push_back(':');
  pad(out, sec, 2);
  if (frac != 0) {
    out.push_back('.');
    // The fraction takes 3, 6 or 9 digits, the shortest group that loses nothing: 120000000 is
    // written as 120 and 1001000 as 001001.
    if (frac % 1'000'000 == 0) {
      pad(out, frac / 1'000'000, 3);
    } else if (frac % 1'000 == 0) {
      pad(out, frac / 1'000, 6);
    } else {
      pad(out, frac, 9);
    }
  }
  out += utc;
  return out;
}

}  // namespace

std::string DateTime::to_rfc3339() const { return rfc3339_text(*this, "Z"); }
std::string DateTime::to_rfc3339_offset() const { return rfc3339_text(*this, "+00:00"); }

tl::expected<DateTime, std::string_view> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  const auto year = OZ_TRY(c.digits(4));
  OZ_TRY(c.expect('-'));
  const auto month = OZ_TRY(c.digits(2));
  OZ_TRY(c.expect('-'));
  const auto day = OZ_TRY(c.digits(2));
  if (c.done()) return tl::unexpected(kTooShort);
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return tl::unexpected(kInvalid);
  c.advance();
  const auto hour = OZ_TRY(c.digits(2));
  OZ_TRY(c.expect(':'));
  const auto minute = OZ_TRY(c.digits(2));
  OZ_TRY(c.expect(':'));
  const auto second = OZ_TRY(c.digits(2));
  std::uint32_t nanos = 0;
  if (!c.done() && c.peek() == '.') {
    c.advance();
    if (c.done()) return tl::unexpected(kTooShort);
    if (c.peek() < '0' || c.peek() > '9') return tl::unexpected(kInvalid);
    int counted = 0;
    while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, without rounding.
      if (counted < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
        ++counted;
      }
      c.advance();
    }
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight
    // multiplications make it 500000000.
    for (; counted < 9; ++counted) nanos *= 10;
  }
  c.skip_spaces();
  if (c.done()) return tl::unexpected(kTooShort);
  std::int64_t offset = 0;
  const std::string_view rest = c.rest();
  if (c.peek() == 'Z' || c.peek() == 'z') {
    c.advance();
  } else if (contract_utils::ascii_istarts_with(rest, "utc")) {
    c.advance(3);
  } else {
    int sign;
    if (c.peek() == '+') {
      sign = 1;
      c.advance();
    } else if (c.peek() == '-') {
      sign = -1;
      c.advance();
    } else if (rest.substr(0, 3) == "\xE2\x88\x92") {
      // This spelling of the minus sign takes three bytes, hence the longer advance.
      sign = -1;
      c.advance(3);
    } else {
      return tl::unexpected(kInvalid);
    }
    const auto off_h = OZ_TRY(c.digits(2));
    if (!c.done() && c.peek() == ':') c.advance();
    const auto off_m = OZ_TRY(c.digits(2));
    if (off_h > 23 || off_m > 59) return tl::unexpected(kOutOfRange);
    offset = sign * static_cast<std::int64_t>(off_h * 3600 + off_m * 60);
  }
  c.skip_spaces();
  if (!c.done()) return tl::unexpected(kTrailing);
  // Date and time ranges are checked after the whole text has been read, so a shape error wins
  // over a bad month. The month test must come before days_in_month.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return tl::unexpected(kOutOfRange);
  DateTime t = DateTime::from_civil(static_cast<int>(year), month, day, hour, minute, second, nanos);
  // Local time minus offset gives UTC: 12:00 at +02:00 becomes 10:00. Offsets are whole minutes,
  // so the nanoseconds, and with them a leap second, stay untouched.
  t.seconds -= offset;
  return t;
}

}  // namespace json_reader
