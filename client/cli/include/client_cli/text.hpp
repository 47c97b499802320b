#pragma once
// Unicode text rules of the command line: the display width tables are laid
// out by, the white space answers are trimmed of, and the escaping of texts
// that came from the service. The lower case that typed names are compared
// in belongs to the name rule the command line shares with the module.

#include <cstddef>
#include <string>
#include <string_view>

#include "client_core/context/names.hpp"

namespace client_cli {

using client_core::context::lower_case;

// Terminal display columns: wide characters count two, combining and
// control characters none.
std::size_t display_width(std::string_view text);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// A text made safe for the terminal: line feeds and tabs print as they are,
// every other character that can drive a terminal (the C0 and C1 controls,
// DEL, carriage return among them) or reorder it (the bidirectional
// formatting characters) and every invalid byte is escaped.
std::string safe_text(std::string_view text);

}  // namespace client_cli
