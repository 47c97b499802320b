#include "client_core/error.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "contract_utils/text.hpp"
#include "client_core/settings.hpp"

namespace client_core {
namespace error {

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

std::string_view grpc_code_description(int code) {
  static constexpr std::string_view kTexts[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  if (code < 0 || code > 16) return "Unknown error";
  return kTexts[code];
}

std::string http_error_line(const HttpClientError& e) {
  std::string out;
  switch (e.kind) {
    case HttpClientError::Kind::Builder: out = "builder error"; break;
    case HttpClientError::Kind::Request: out = "error sending request"; break;
    case HttpClientError::Kind::Body: out = "request or response body error"; break;
    case HttpClientError::Kind::Decode: out = "error decoding response body"; break;
    case HttpClientError::Kind::Redirect: out = "error following redirect"; break;
    case HttpClientError::Kind::Upgrade: out = "error upgrading connection"; break;
    case HttpClientError::Kind::Status:
      out = (e.status >= 400 && e.status <= 499) ? "HTTP status client error" : "HTTP status server error";
      out += " (" + status_text(e.status) + ")";
      break;
  }
  if (e.url) out += " for url (" + *e.url + ")";
  return out;
}

std::string http_error_text(const HttpClientError& e) {
  std::string out = http_error_line(e);
  if (e.url) out += "\n" + *e.url;
  if (e.cause) out += "\n" + *e.cause;
  return out;
}

std::string middleware_error_text(const MiddlewareErrorValue& e) {
  if (const auto* http = std::get_if<HttpClientError>(&e.value)) return http_error_text(*http);
  return "unknown middleware error: " + std::get<GeneralError>(e.value).message;
}

namespace {

struct ErrorResponse {
  std::string message;
  std::map<std::string, std::vector<std::string>> errors;
};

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
  int message_seen = 0;
  int errors_seen = 0;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (k == "message") ++message_seen;
      if (k == "errors") ++errors_seen;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  ErrorResponse out;
  if (doc.is_object()) {
    if (message_seen != 1 || errors_seen != 1) return std::nullopt;
    const auto& m = doc["message"];
    if (!m.is_string()) return std::nullopt;
    out.message = m.get<std::string>();
    if (!read_errors_map(doc["errors"], out)) return std::nullopt;
    return out;
  }
  if (doc.is_array()) {
    if (doc.size() != 2 || !doc[0].is_string()) return std::nullopt;
    out.message = doc[0].get<std::string>();
    if (!read_errors_map(doc[1], out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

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

std::string render_status_body(std::uint16_t status, std::string_view body) {
  if (auto parsed = read_error_response(body)) return render(*parsed);
  ErrorResponse synthesized;
  synthesized.message = "Status " + status_text(status) + " with body: " + std::string(body);
  return render(synthesized);
}

}  // namespace error

namespace {

std::string debug_quoted(std::string_view s) { return contract_utils::quote_debug(s); }

std::string_view grpc_transport_kind_text(error::GrpcTransportError::Kind k) {
  switch (k) {
    case error::GrpcTransportError::Kind::Transport: return "transport error";
    case error::GrpcTransportError::Kind::InvalidUri: return "invalid URI";
    case error::GrpcTransportError::Kind::InvalidUserAgent: return "user agent is not a valid header value";
    case error::GrpcTransportError::Kind::UnixSocketTls: return "cannot apply TLS config for unix domain socket";
  }
  return "transport error";
}

bool is_encoded_ostrel_error(const error::GrpcStatus& s) {
  return s.code == 3 && contract_utils::is_valid_utf8(s.details) && s.details.find(':') != std::string::npos;
}

std::string http_debug(const error::HttpClientError& e) {
  std::string out = "HttpClientError { kind: ";
  switch (e.kind) {
    case error::HttpClientError::Kind::Builder: out += "Builder"; break;
    case error::HttpClientError::Kind::Request: out += "Request"; break;
    case error::HttpClientError::Kind::Body: out += "Body"; break;
    case error::HttpClientError::Kind::Decode: out += "Decode"; break;
    case error::HttpClientError::Kind::Redirect: out += "Redirect"; break;
    case error::HttpClientError::Kind::Upgrade: out += "Upgrade"; break;
    case error::HttpClientError::Kind::Status: out += "Status(" + std::to_string(e.status) + ")"; break;
  }
  if (e.url) out += ", url: " + debug_quoted(*e.url);
  if (e.cause) out += ", source: " + debug_quoted(*e.cause);
  out += " }";
  return out;
}

}  // namespace

ClientError ClientError::http_transport(error::HttpClientError e) { return ClientError(Payload(std::move(e))); }
ClientError ClientError::middleware(error::MiddlewareErrorValue e) { return ClientError(Payload(std::move(e))); }
ClientError ClientError::status(std::uint16_t status, std::string url, std::string body) {
  return ClientError(Payload(error::StatusError{status, std::move(url), std::move(body)}));
}
ClientError ClientError::py_err(PyErrBox e) { return ClientError(Payload(std::move(e))); }
ClientError ClientError::auth_load(error::BoxedError e) { return ClientError(Payload(AuthLoad{std::move(e)})); }
ClientError ClientError::auth_load(std::string message) {
  error::BoxedError e;
  e.debug = debug_quoted(message);
  e.text = std::move(message);
  return auth_load(std::move(e));
}
ClientError ClientError::compute_cluster_misspecified(std::string message) {
  error::BoxedError e;
  e.debug = debug_quoted(message);
  e.text = std::move(message);
  return ClientError(Payload(Misspecified{std::move(e)}));
}
ClientError ClientError::grpc_transport(error::GrpcTransportError e) { return ClientError(Payload(std::move(e))); }
ClientError ClientError::grpc_status(error::GrpcStatus s) { return ClientError(Payload(std::move(s))); }
ClientError ClientError::uuid_parsing(error::UuidError e) { return ClientError(Payload(std::move(e))); }
ClientError ClientError::other(std::string message, std::vector<std::string> causes) {
  return ClientError(Payload(error::GeneralError{std::move(message), std::move(causes)}));
}

bool ClientError::is_encoded_ostrel_error() const {
  return kind() == Kind::GRPCError && ::client_core::is_encoded_ostrel_error(grpc_status_value());
}

const error::BoxedError& ClientError::boxed() const {
  if (const auto* a = std::get_if<AuthLoad>(&payload_)) return a->e;
  return std::get<Misspecified>(payload_).e;
}

std::string ClientError::text() const {
  switch (kind()) {
    case Kind::HttpTransportError:
      return "Error calling REST endpoint: " + error::http_error_text(http_error());
    case Kind::MiddlewareError:
      return "Error calling REST endpoint: " + error::middleware_error_text(middleware_error());
    case Kind::StatusError:
      return error::render_status_body(status_error().status, status_error().body);
    case Kind::PyErr: {
      const auto* h = py_err_handle();
      return h ? h->text() : std::string("PyErr: <exception moved>");
    }
    case Kind::AuthLoadError:
      return boxed().text +
             "\n\tLog in with `oc login` or set the environment variables.\n\tSee " +
             settings::docs_base_url() + "/ostrel-zurud/explain/authentication/ for more details.";
    case Kind::ComputeClusterMisspecified:
      return boxed().text;
    case Kind::GRPCTransportError: {
      const auto& t = grpc_transport_error();
      std::string out = "Error setting up gRPC connection, ";
      out += grpc_transport_kind_text(t.kind);
      if (t.cause) out += "\n" + *t.cause;
      out += "\nHint: you may need to restart the query if this error persists";
      return out;
    }
    case Kind::GRPCError: {
      const auto& s = grpc_status_value();
      if (is_encoded_ostrel_error()) return s.details;
      std::string out = "Error calling gRPC endpoint, ";
      out += error::grpc_code_description(s.code);
      out += ", " + s.message;
      if (s.cause) out += "\n" + *s.cause;
      return out;
    }
    case Kind::UuidParsingError:
      return uuid_error().description;
    case Kind::Other:
      return general().message;
  }
  return {};
}

std::string ClientError::debug() const {
  switch (kind()) {
    case Kind::HttpTransportError:
      return "HttpTransportError(" + http_debug(http_error()) + ")";
    case Kind::MiddlewareError: {
      const auto& m = middleware_error();
      if (const auto* http = std::get_if<error::HttpClientError>(&m.value))
        return "MiddlewareError(Http(" + http_debug(*http) + "))";
      return "MiddlewareError(Middleware(" + debug_quoted(std::get<error::GeneralError>(m.value).message) + "))";
    }
    case Kind::StatusError: {
      const auto& s = status_error();
      return "StatusError { status: " + std::to_string(s.status) + ", url: Url(" + debug_quoted(s.url) +
             "), body: " + debug_quoted(s.body) + " }";
    }
    case Kind::PyErr: {
      const auto* h = py_err_handle();
      return "PyErr(" + (h ? h->debug() : std::string("<moved>")) + ")";
    }
    case Kind::AuthLoadError:
      return "AuthLoadError(" + boxed().debug + ")";
    case Kind::ComputeClusterMisspecified:
      return "ComputeClusterMisspecified(" + boxed().debug + ")";
    case Kind::GRPCTransportError: {
      const auto& t = grpc_transport_error();
      std::string out = "GRPCTransportError(Error(";
      out += grpc_transport_kind_text(t.kind);
      if (t.cause) out += ", " + debug_quoted(*t.cause);
      return out + "))";
    }
    case Kind::GRPCError: {
      const auto& s = grpc_status_value();
      return "GRPCError(Status { code: " + std::to_string(s.code) + ", message: " + debug_quoted(s.message) +
             ", details: " + std::to_string(s.details.size()) + " bytes })";
    }
    case Kind::UuidParsingError:
      return "UuidParsingError(" + debug_quoted(uuid_error().description) + ")";
    case Kind::Other:
      return "Other(" + debug_quoted(general().message) + ")";
  }
  return {};
}

std::optional<std::string> ClientError::source() const {
  switch (kind()) {
    case Kind::HttpTransportError: return error::http_error_text(http_error());
    case Kind::MiddlewareError: return error::middleware_error_text(middleware_error());
    case Kind::PyErr: return text();
    case Kind::GRPCTransportError: {
      const auto& t = grpc_transport_error();
      std::string out(grpc_transport_kind_text(t.kind));
      if (t.cause) out += ": " + *t.cause;
      return out;
    }
    case Kind::UuidParsingError: return uuid_error().description;
    case Kind::Other: {
      const auto& g = general();
      if (!g.causes.empty()) return g.causes.front();
      return g.message;
    }
    default: return std::nullopt;
  }
}

}  // namespace client_core
