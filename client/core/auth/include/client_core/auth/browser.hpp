#pragma once
// Opening a page in the person's browser. No shell is involved: the program
// is $BROWSER when set and not empty, else xdg-open, started with the URL as
// its one argument. Only http and https URLs are opened.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace client_core::login {

// An http(s) URL without spaces that escape_for_terminal leaves as it is:
// valid UTF-8 without control or bidirectional formatting characters, so
// what is opened is what the person was shown.
bool is_openable_url(std::string_view url);

// Starts the launcher. One that exits with a failure within a moment is
// reported as an error; one that keeps running counts as success and is
// reaped in the background.
asio::awaitable<tl::expected<void, std::string>> open_browser(std::string url);

}  // namespace client_core::login
