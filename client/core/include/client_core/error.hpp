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

#include "contract_utils/broken_invariant.hpp"
#include "contract_utils/try.hpp"
#include "contract_utils/unit.hpp"
#include "contract_utils/uuid.hpp"
#include "http_service/error.hpp"
#include "protos_common/response_error.hpp"
#include "protos_common/rpc.hpp"

namespace grpc_transport {
struct ChannelError;
}
namespace ostrel_backend_client::client {
class BackendError;
}

namespace client_core {

// A Python exception as the interpreter raised it (class, value, traceback).
// Implemented by the binding layer; the core only moves it around and asks
// for its text. Destroying it off the interpreter lock is safe: the binding
// layer defers the release of the references.
class PyErrHandle {
 public:
  virtual ~PyErrHandle() = default;
  // "<qualified class name>: <str(value)>", read when the exception was
  // caught: asking for it needs no interpreter lock, from any thread.
  virtual std::string text() const = 0;
  virtual std::string debug() const = 0;
};
using PyErrBox = std::unique_ptr<PyErrHandle>;

namespace error {

// The error values the contracts produce, under the names the core's
// callers know them by.
using http_service::GeneralError;
using http_service::HttpClientError;
using http_service::MiddlewareErrorValue;
using http_service::StatusError;
using GrpcTransportError = protos_common::rpc::TransportError;
using contract_utils::UuidError;

// "Anything with a text and a diagnostic form"; `source` is its reported cause.
struct BoxedError {
  std::string text;
  std::string debug;
  std::optional<std::string> source;
};

// A call's status as the GRPCError variant holds it, with the text of the
// failure's cause when it had one.
struct GrpcStatus : protos_common::rpc::Status {
  std::optional<std::string> cause;
};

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
  // An AuthLoadError carrying one message text. Its text goes on with the
  // hints to sign in again, or with `hint` where signing in is no help.
  static ClientError auth_load(std::string message, std::optional<std::string> hint = std::nullopt);
  static ClientError compute_cluster_misspecified(std::string message);
  static ClientError grpc_transport(error::GrpcTransportError e);
  static ClientError grpc_status(error::GrpcStatus s);
  static ClientError uuid_parsing(error::UuidError e);
  static ClientError other(std::string message, std::vector<std::string> causes = {});

  ClientError(ClientError&&) noexcept = default;
  ClientError& operator=(ClientError&&) noexcept = default;
  ClientError(const ClientError&) = delete;
  ClientError& operator=(const ClientError&) = delete;

  Kind kind() const { return kind_; }

  std::string text() const;
  std::string debug() const;
  std::optional<std::string> source() const;
  // A gRPC status that carries the service's own encoded error: code
  // INVALID_ARGUMENT with UTF-8 details holding ":". Its text is the details
  // alone, and the binding layer gives it an exception class of its own.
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
    std::optional<std::string> hint;
  };
  struct Misspecified {
    error::BoxedError e;
  };
  using Payload = std::variant<error::HttpClientError, error::MiddlewareErrorValue, error::StatusError, PyErrBox,
                               AuthLoad, Misspecified, error::GrpcTransportError, error::GrpcStatus,
                               error::UuidError, error::GeneralError>;
  ClientError(Kind kind, Payload p) : kind_(kind), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = tl::expected<T, ClientError>;

using contract_utils::Unit;

// Broken invariant: raised in Python as the binding layer's panic exception.
// The layer catches it on the thread of a Python call, where block_on also
// rethrows one thrown inside the work it ran; one that escapes a task of a
// TaskSet ends that task alone (the task reports it itself, or nothing does).
using Panic = contract_utils::BrokenInvariant;

// Every conversion of another error into ClientError, each into the variant
// of the same name: a call's status is a GRPCError, a channel's transport
// error a GRPCTransportError (a channel that could not be set up is Other);
// a missing field of an answer is Other, its unreadable query identifier a
// UuidParsingError; a REST failure keeps its case and values (the control
// plane's operations add the credential to a 401: auth::from_rest_error).
ClientError to_client_error(protos_common::rpc::Status s);
ClientError to_client_error(protos_common::ResponseError e);
ClientError to_client_error(grpc_transport::ChannelError e);
ClientError to_client_error(ostrel_backend_client::client::BackendError e);

template <class T>
Result<T> to_client_result(protos_common::ResponseResult<T> r) {
  return OZ_TRY_MAP(std::move(r), to_client_error);
}

}  // namespace client_core
