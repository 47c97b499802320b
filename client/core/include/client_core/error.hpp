#pragma once
// ClientError: the one error type that leaves the client core. Every variant
// renders to the text users read (in Python exceptions, in the command line,
// in log events), a diagnostic form, and an optional cause for error chains.
//
// The conversion into Python exceptions lives in the binding layer; the core
// holds a raised Python exception only through the opaque PyErrHandle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace client_core {

// A Python exception as the interpreter raised it (class, value, traceback).
// Implemented by the binding layer; the core only moves it around and asks
// for its text. Destroying it off the interpreter lock is safe: the binding
// layer defers the release of the references.
class PyErrHandle {
 public:
  virtual ~PyErrHandle() = default;
  // "<qualified class name>: <str(value)>", taking the interpreter lock itself.
  virtual std::string text() const = 0;
  virtual std::string debug() const = 0;
};
using PyErrBox = std::unique_ptr<PyErrHandle>;

namespace error {

// The HTTP client's error value.
struct HttpClientError {
  enum class Kind { Builder, Request, Body, Decode, Redirect, Upgrade, Status };
  Kind kind = Kind::Request;
  std::optional<std::string> url;
  std::uint16_t status = 0;          // only for Kind::Status
  std::optional<std::string> cause;  // the underlying cause's text
};

// A general error value: a message with an optional chain of causes.
struct GeneralError {
  std::string message;
  std::vector<std::string> causes;  // outermost first
};

// The middleware chain's error: an HTTP client error, or one raised by a middleware.
struct MiddlewareErrorValue {
  std::variant<HttpClientError, GeneralError> value;
};

struct StatusError {
  std::uint16_t status = 0;
  std::string url;   // diagnostics only, never in the text
  std::string body;  // the raw text of the answer
};

// "Anything with a text and a diagnostic form"; `source` is its reported cause.
struct BoxedError {
  std::string text;
  std::string debug;
  std::optional<std::string> source;
};

struct GrpcTransportError {
  enum class Kind { Transport, InvalidUri, InvalidUserAgent, UnixSocketTls };
  Kind kind = Kind::Transport;
  std::optional<std::string> cause;
};

struct GrpcStatus {
  int code = 0;  // 0..16 as the gRPC standard numbers them
  std::string message;
  std::string details;  // raw bytes
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<std::string> cause;
};

struct UuidError {
  std::string description;
};

// One-line texts of the two REST variants.
std::string http_error_text(const HttpClientError& e);
std::string middleware_error_text(const MiddlewareErrorValue& e);
// The first line of an HTTP client error ("error sending request for url (...)").
std::string http_error_line(const HttpClientError& e);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);
// The registered reason phrase of a status code, empty when there is none.
std::string_view reason_phrase(std::uint16_t status);
// The description of a gRPC status code (0..16), "Unknown error" style texts.
std::string_view grpc_code_description(int code);

// The indented JSON rendering of a StatusError body.
std::string render_status_body(std::uint16_t status, std::string_view body);

}  // namespace error

class ClientError {
 public:
  enum class Kind {
    HttpTransportError,
    MiddlewareError,
    StatusError,
    PyErr,
    AuthLoadError,
    ComputeClusterMisspecified,
    GRPCTransportError,
    GRPCError,
    UuidParsingError,
    Other,
  };

  static ClientError http_transport(error::HttpClientError e);
  static ClientError middleware(error::MiddlewareErrorValue e);
  static ClientError status(std::uint16_t status, std::string url, std::string body);
  static ClientError py_err(PyErrBox e);
  static ClientError auth_load(error::BoxedError e);
  // An AuthLoadError carrying one message text.
  static ClientError auth_load(std::string message);
  static ClientError compute_cluster_misspecified(std::string message);
  static ClientError grpc_transport(error::GrpcTransportError e);
  static ClientError grpc_status(error::GrpcStatus s);
  static ClientError uuid_parsing(error::UuidError e);
  static ClientError other(std::string message, std::vector<std::string> causes = {});

  ClientError(ClientError&&) noexcept = default;
  ClientError& operator=(ClientError&&) noexcept = default;
  ClientError(const ClientError&) = delete;
  ClientError& operator=(const ClientError&) = delete;

  Kind kind() const { return static_cast<Kind>(payload_.index()); }

  std::string text() const;
  std::string debug() const;
  std::optional<std::string> source() const;
  // A gRPC status that carries the service's own encoded error: code
  // INVALID_ARGUMENT with UTF-8 details holding ":". Its text is the details
  // alone, and Python raises it as EncodedOstrelError.
  bool is_encoded_ostrel_error() const;

  // Payload access; the caller checks kind() first.
  const error::HttpClientError& http_error() const { return std::get<0>(payload_); }
  const error::MiddlewareErrorValue& middleware_error() const { return std::get<1>(payload_); }
  const error::StatusError& status_error() const { return std::get<2>(payload_); }
  PyErrBox take_py_err() { return std::move(std::get<3>(payload_)); }
  const PyErrHandle* py_err_handle() const { return std::get<3>(payload_).get(); }
  const error::BoxedError& boxed() const;
  const error::GrpcTransportError& grpc_transport_error() const { return std::get<6>(payload_); }
  const error::GrpcStatus& grpc_status_value() const { return std::get<7>(payload_); }
  const error::UuidError& uuid_error() const { return std::get<8>(payload_); }
  const error::GeneralError& general() const { return std::get<9>(payload_); }

 private:
  struct AuthLoad {
    error::BoxedError e;
  };
  struct Misspecified {
    error::BoxedError e;
  };
  using Payload = std::variant<error::HttpClientError, error::MiddlewareErrorValue, error::StatusError, PyErrBox,
                               AuthLoad, Misspecified, error::GrpcTransportError, error::GrpcStatus,
                               error::UuidError, error::GeneralError>;
  explicit ClientError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

template <class T>
using Result = tl::expected<T, ClientError>;

// Value type of operations that give nothing on success.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// Broken invariant: raised in Python as the binding layer's panic exception.
// Thrown only where the binding layer catches it (never through a coroutine).
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace client_core
