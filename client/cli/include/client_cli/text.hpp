#pragma once
// Unicode text rules of the command line: the lower case names are compared
// in, the display width tables are laid out by, the white space answers are
// trimmed of, and the escaping of texts that came from the service.

#include <cstddef>
#include <string>
#include <string_view>

namespace client_cli {

// The full lower-case mapping of every character (U+0130 becomes "i̇", a
// capital sigma at the end of a word the final sigma). Invalid UTF-8 bytes
// are kept as they are.
std::string lower_case(std::string_view text);

// Terminal display columns: wide characters count two, combining and
// control characters none.
std::size_t display_width(std::string_view text);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// A text made safe for the terminal: line feeds and tabs print as they are,
// every other character that can drive a terminal (the C0 and C1 controls,
// DEL, carriage return among them) and every invalid byte is escaped.
std::string safe_text(std::string_view text);

}  // namespace client_cli
