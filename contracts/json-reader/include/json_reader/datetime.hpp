#pragma once
// Instants of the REST records: read from RFC 3339 text with any offset, held
// in UTC, written back in UTC with 0, 3, 6 or 9 fraction digits and "Z" or
// "+00:00".

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace json_reader {

struct DateTime {
  // Unix seconds. A leap second shares the seconds of the second before it and
  // carries `nanos` from 1'000'000'000 up, so it is written back as :60.
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // < 2'000'000'000

  friend auto operator<=>(const DateTime&, const DateTime&) = default;

  // From nanoseconds since the Unix epoch, as clocks count them.
  static DateTime from_unix_nanos(std::int64_t nanos);
  static DateTime from_civil(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                             unsigned second = 0, std::uint32_t nanos = 0);

  // The UTC calendar fields. A leap second reads as second 59 with `nanos`
  // from 1'000'000'000 up, as it is held.
  struct Civil {
    std::int64_t year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
  };
  Civil to_civil() const;

  // The date, "T", the time, a fraction only when there is one (the fewest of
  // 3, 6 or 9 digits that give it exactly), then "Z".
  std::string to_rfc3339() const;
  // The same with the offset written out: "+00:00" in place of "Z".
  std::string to_rfc3339_offset() const;
};

// Date, T/t/space, time (second 60 allowed), optional fraction (nine digits
// count, more are skipped), optional white space, then Z/z, UTC in any case, or
// a sign (ASCII or U+2212) with HH[:]MM; white space may follow. The error is
// one of "premature end of input", "input contains invalid characters",
// "input is out of range", "trailing input".
tl::expected<DateTime, std::string_view> parse_rfc3339(std::string_view text);

}  // namespace json_reader
