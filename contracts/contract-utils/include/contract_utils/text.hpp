#pragma once
// Text helpers shared by every component: JSON string escaping, debug-style
// quoting of user-given texts, the escaping of text shown on a terminal,
// UTF-8 checks, the text of an operating system's error.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace contract_utils {

// The two double-quoted string syntaxes written here. Both escape quote,
// backslash and control characters (\b \t \n \f \r, else \u00XX) and keep
// everything else as it is; a TOML basic string also escapes DEL, and its
// \u escapes are written with upper-case digits.
enum class QuotedSyntax { Json, Toml };
void append_quoted(std::string& out, std::string_view s, QuotedSyntax syntax);

// Appends `s` as a JSON string literal.
inline void append_json_string(std::string& out, std::string_view s) { append_quoted(out, s, QuotedSyntax::Json); }

// Debug-style quoting of a user-given text: double quotes around it, \t \r \n
// \" \\ escaped, other non-printable characters as \u{hex}; single quotes
// stay. A NUL, and a byte that starts no valid UTF-8 scalar, are shown as \x
// and exactly two hex digits (\x00, \xff). No escape takes the character
// after it: "a\x001" is a, NUL, 1.
std::string quote_debug(std::string_view s);

// The text with control characters (C0, DEL, C1), the bidirectional
// formatting characters and invalid UTF-8 shown as escapes (\u{1b}, \u{202e},
// \xff), so that a peer's text cannot drive the terminal or reorder it. It is
// the output itself, where quote_debug's is a value shown inside a message:
// no quotes and no named escapes (a tab is \u{09}), escapes of at least two
// hex digits, and the other invisible characters quote_debug escapes (U+200B,
// the tags, private use) kept as they are.
std::string escape_for_terminal(std::string_view text);

// Decodes one UTF-8 scalar at s[i] into cp; returns its length, or 0 when
// the bytes there are not a valid scalar.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);

// One scalar of a text: its code point, where it starts, and its length in
// bytes (0 for a byte that starts no valid scalar; the next one follows it).
struct Utf8Scalar {
  char32_t cp = 0;
  std::size_t at = 0;
  std::size_t len = 0;
};
std::vector<Utf8Scalar> utf8_scalars(std::string_view s);

// Protocol tokens (header names, schemes, hosts, log levels) fold and
// classify in ASCII whatever the process's locale: the C library's tolower
// and isalnum follow LC_CTYPE, which the interpreter takes from the
// environment, and under a Turkish one 'I' does not lower to 'i' while a
// single-byte one counts bytes above 127 as letters.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c); }

// ASCII letters A to Z in lower case, every other byte as it is.
std::string ascii_lower(std::string_view s);
// Equal but for the case of ASCII letters; other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// `s` starts with `prefix` but for the case of ASCII letters.
bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept;

// An operating system's error number as users read it: the C library's
// message and the number, "No space left on device (os error 28)"; for
// EMFILE also the process's limit, "Too many open files (os error 24; the
// process's limit is 64 open files, RLIMIT_NOFILE)".
std::string os_error_text(int error_number);
// The same text written into `out` without allocating, for where memory may
// be what ran out: cut short to fit and ended by a NUL; its length.
std::size_t os_error_text(int error_number, std::span<char> out) noexcept;

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);
bool is_valid_utf8(std::string_view s);

}  // namespace contract_utils
