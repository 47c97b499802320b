/*
 * Turns the errors of the REST chain into the text users read. A client error becomes one line
 * chosen by its kind, with URL and cause below it; a middleware error passes that text on or
 * prefixes a general message. The body of a StatusError is instead parsed strictly as a message
 * with a map of error lists and printed again with fixed indentation, and a body of another shape
 * is wrapped whole in a message naming the status.
 */
#include "http_service/error.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "contract_utils/text.hpp"

namespace http_service {

// The views point at string literals, so they stay valid for the whole run. An unlisted code gives
// an empty view, which status_text replaces with a placeholder.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(std::uint16_t status) {
  std::string out = std::to_string(status) + " ";
  const auto phrase = reason_phrase(status);
  out += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
  return out;
}

std::string HttpClientError::line() const {
  std::string out;
  switch (kind) {
    case HttpClientError::Kind::Builder: out = "builder error"; break;
    case HttpClientError::Kind::Request: out = "error sending request"; break;
    case HttpClientError::Kind::Body: out = "request or response body error"; break;
    case HttpClientError::Kind::Decode: out = "error decoding response body"; break;
    case HttpClientError::Kind::Redirect: out = "error following redirect"; break;
    case HttpClientError::Kind::Upgrade: out = "error upgrading connection"; break;
    case HttpClientError::Kind::Status:
      // A status outside 400 to 499 takes the server wording: 404 gives "HTTP status client error
      // (404 Not Found)", 503 gives "HTTP status server error (503 Service Unavailable)".
      out = (status >= 400 && status <= 499) ? "HTTP status client error" : "HTTP status server error";
      out += " (" + status_text(status) + ")";
      break;
  }
  if (url) out += " for url (" + *url + ")";
  return out;
}

// The URL shows twice, inside line() and on its own line: a Request error with url "u" and cause
// "c" gives "error sending request for url (u)", then "u", then "c".
std::string HttpClientError::text() const {
  std::string out = line();
  if (url) out += "\n" + *url;
  if (cause) out += "\n" + *cause;
  return out;
}

std::string MiddlewareErrorValue::text() const {
  if (const auto* http = std::get_if<HttpClientError>(&value)) return http->text();
  return "unknown middleware error: " + std::get<GeneralError>(value).message;
}

namespace {

// std::map sorts the keys, so the rendering does not depend on their order in the body.
struct ErrorResponse {
  std::string message;
  std::map<std::string, std::vector<std::string>> errors;
};

// Checks the shape while copying, so out may hold some entries when this returns false and the
// caller must then drop it. An empty object and empty lists both pass.
bool read_errors_map(const nlohmann::json& v, ErrorResponse& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, list] : v.items()) {
    if (!list.is_array()) return false;
    std::vector<std::string> items;
    for (const auto& item : list) {
      if (!item.is_string()) return false;
      items.push_back(item.get<std::string>());
    }
    out.errors[key] = std::move(items);
  }
  return true;
}

// Reads the body as exactly one ErrorResponse value: an object with string
// `message` and `errors` (each once; unknown keys skipped) or the two-element
// array form. Anything else, or trailing text, fails.
std::optional<ErrorResponse> read_error_response(std::string_view body) {
  // The JSON library skips a leading byte-order mark; only white space may
  // stand around the document.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // Keys are counted during the parse because the finished object holds one entry per key, which
  // would hide a repeated "message".
  int message_seen = 0;
  int errors_seen = 0;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 means the root object's own keys; a key named "message" inside the errors map
    // arrives at depth 2 and is not counted.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (k == "message") ++message_seen;
      if (k == "errors") ++errors_seen;
    }
    return true;
  };
  // With exceptions off, bad syntax, an empty body or text after the value yields a discarded
  // document instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  ErrorResponse out;
  if (doc.is_object()) {
    // This has to come before doc["message"], since operator[] on a non-const object would insert
    // a null for a missing key.
    if (message_seen != 1 || errors_seen != 1) return std::nullopt;
    const auto& m = doc["message"];
    if (!m.is_string()) return std::nullopt;
    out.message = m.get<std::string>();
    if (!read_errors_map(doc["errors"], out)) return std::nullopt;
    return out;
  }
  if (doc.is_array()) {
    // For example, ["Bad name", {"name": ["too short"]}] reads as the message and then the errors
    // map. The size test comes first so that both elements exist.
    if (doc.size() != 2 || !doc[0].is_string()) return std::nullopt;
    out.message = doc[0].get<std::string>();
    if (!read_errors_map(doc[1], out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Members are indented by two spaces, keys of the errors map by four and list items by six; an
// empty map or list stays on one line as {} or [].
std::string render(const ErrorResponse& r) {
  std::string out = "{\n  \"message\": ";
  contract_utils::append_json_string(out, r.message);
  out += ",\n  \"errors\": ";
  if (r.errors.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first_entry = true;
    for (const auto& [key, list] : r.errors) {
      out += first_entry ? "\n    " : ",\n    ";
      first_entry = false;
      contract_utils::append_json_string(out, key);
      out += ": ";
      if (list.empty()) {
        out += "[]";
        continue;
      }
      out += "[";
      bool first_item = true;
      for (const auto& item : list) {
        out += first_item ? "\n      " : ",\n      ";
        first_item = false;
        contract_utils::append_json_string(out, item);
      }
      out += "\n    ]";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

}  // namespace

// A body that parses is rendered from its own message and errors, without the status. Otherwise
// status 502 with body "oops" gives the message "Status 502 Bad Gateway with body: oops" and
// errors {}; an empty body takes this path too.
std::string render_status_body(std::uint16_t status, std::string_view body) {
  if (auto parsed = read_error_response(body)) return render(*parsed);
  ErrorResponse synthesized;
  synthesized.message = "Status " + status_text(status) + " with body: " + std::string(body);
  return render(synthesized);
}

std::string StatusError::text() const { return render_status_body(status, body); }

}  // namespace http_service
