/*
 * Builds ClientError values and renders them as text. The factory functions pair a Kind with its
 * payload, and text(), debug() and source() switch on that kind to read the payload back. The
 * to_client_error overloads sit in front of the factories: they take a status, response, channel
 * or backend error, pick the kind that fits and move the contents across. text() gives the message
 * with its hints, debug() a structured dump with quoted strings, and source() the underlying
 * error's text where the kind exposes one.
 */
#include "client_core/error.hpp"

#include "client_core/settings.hpp"
#include "contract_utils/text.hpp"
#include "grpc_transport/channel.hpp"
#include "ostrel_backend_client/client.hpp"

namespace client_core {

namespace {

std::string debug_quoted(std::string_view s) { return contract_utils::quote_debug(s); }

// Code 3 is INVALID_ARGUMENT in gRPC. Details count as an encoded error only if they are also
// valid UTF-8 and contain a colon, so code 3 with details "a:b" passes, while empty details or the
// same bytes under code 2 do not.
bool is_encoded_ostrel_error(const error::GrpcStatus& s) {
  return s.code == 3 && contract_utils::is_valid_utf8(s.details) && s.details.find(':') != std::string::npos;
}

// The url and source parts appear only when set, so a Status error of 404 with neither gives
// "HttpClientError { kind: Status(404) }".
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

// In each factory the Kind and the payload type must agree, because the readers below choose a
// payload accessor from kind() alone.
ClientError ClientError::http_transport(error::HttpClientError e) { return ClientError(Kind::HttpTransportError, std::move(e)); }
ClientError ClientError::middleware(error::MiddlewareErrorValue e) { return ClientError(Kind::MiddlewareError, std::move(e)); }
ClientError ClientError::status(std::uint16_t status, std::string url, std::string body) {
  return ClientError(Kind::StatusError, error::StatusError{status, std::move(url), std::move(body)});
}
ClientError ClientError::py_err(PyErrBox e) { return ClientError(Kind::PyErr, std::move(e)); }
// With no hint stored, text() falls back to its standard login advice.
ClientError ClientError::auth_load(error::BoxedError e) { return ClientError(Kind::AuthLoadError, AuthLoad{std::move(e), std::nullopt}); }
ClientError ClientError::auth_load(std::string message, std::optional<std::string> hint) {
  error::BoxedError e;
  // The quoted form has to be made before the next line moves message away.
  e.debug = debug_quoted(message);
  e.text = std::move(message);
  return ClientError(Kind::AuthLoadError, AuthLoad{std::move(e), std::move(hint)});
}
ClientError ClientError::compute_cluster_misspecified(std::string message) {
  error::BoxedError e;
  e.debug = debug_quoted(message);
  e.text = std::move(message);
  // Wrapping the same BoxedError in Misspecified rather than AuthLoad keeps the two payloads
  // distinct types, which boxed() relies on to tell them apart.
  return ClientError(Kind::ComputeClusterMisspecified, Misspecified{std::move(e)});
}
ClientError ClientError::grpc_transport(error::GrpcTransportError e) { return ClientError(Kind::GRPCTransportError, std::move(e)); }
ClientError ClientError::grpc_status(error::GrpcStatus s) { return ClientError(Kind::GRPCError, std::move(s)); }
ClientError ClientError::uuid_parsing(error::UuidError e) { return ClientError(Kind::UuidParsingError, std::move(e)); }
ClientError ClientError::other(std::string message, std::vector<std::string> causes) {
  return ClientError(Kind::Other, error::GeneralError{std::move(message), std::move(causes)});
}

bool ClientError::is_encoded_ostrel_error() const {
  // The kind test comes first so that the gRPC payload is read only when it is the one held. The
  // leading :: is needed because this member's name hides the free function of the same name.
  return kind() == Kind::GRPCError && ::client_core::is_encoded_ostrel_error(grpc_status_value());
}

// Valid only for the two kinds that carry a BoxedError; with another payload, std::get throws
// std::bad_variant_access.
const error::BoxedError& ClientError::boxed() const {
  if (const auto* a = std::get_if<AuthLoad>(&payload_)) return a->e;
  return std::get<Misspecified>(payload_).e;
}

std::string ClientError::text() const {
  switch (kind()) {
    case Kind::HttpTransportError:
      return "Error calling REST endpoint: " + http_error().text();
    case Kind::MiddlewareError:
      return "Error calling REST endpoint: " + middleware_error().text();
    case Kind::StatusError:
      return status_error().text();
    case Kind::PyErr: {
      // The handle can be null, in which case a fixed placeholder stands in for the exception's
      // text.
      const auto* h = py_err_handle();
      return h ? h->text() : std::string("PyErr: <exception moved>");
    }
    case Kind::AuthLoadError: {
      const auto& a = std::get<AuthLoad>(payload_);
      // A stored hint replaces the login advice below instead of adding to it.
      if (a.hint) return a.e.text + "\n\t" + *a.hint;
      return a.e.text + "\n\tLog in with `oc login` or set the environment variables.\n\tSee " +
             settings::docs_base_url() + "/ostrel-zurud/explain/authentication/ for more details.";
    }
    case Kind::ComputeClusterMisspecified:
      return boxed().text;
    case Kind::GRPCTransportError: {
      const auto& t = grpc_transport_error();
      std::string out = "Error setting up gRPC connection, ";
      out += protos_common::rpc::kind_text(t.kind);
      if (t.cause) out += "\n" + *t.cause;
      // The generic restart hint is left out when own_hint is set, so the message does not end
      // with a second one.
      if (!t.own_hint) out += "\nHint: you may need to restart the query if this error persists";
      return out;
    }
    case Kind::GRPCError: {
      const auto& s = grpc_status_value();
      // Encoded details are returned verbatim: the prefix, message and cause are all skipped.
      if (is_encoded_ostrel_error()) return s.details;
      // The + operators bind tighter than ?:, so the whole prefix belongs to the else branch. With
      // own_text set the output starts directly at the message, which is appended in both cases.
      std::string out = s.own_text ? std::string() : "Error calling gRPC endpoint, " +
                                                         std::string(protos_common::rpc::code_description(s.code)) + ", ";
      out += s.message;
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
      // Reached once the HTTP alternative is ruled out, so the value is read as a GeneralError and
      // only its message is shown.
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
      // Uses the debug form stored with the error; a hint held beside it is not printed.
      return "AuthLoadError(" + boxed().debug + ")";
    case Kind::ComputeClusterMisspecified:
      return "ComputeClusterMisspecified(" + boxed().debug + ")";
    case Kind::GRPCTransportError: {
      const auto& t = grpc_transport_error();
      std::string out = "GRPCTransportError(Error(";
      out += protos_common::rpc::kind_text(t.kind);
      if (t.cause) out += ", " + debug_quoted(*t.cause);
      return out + "))";
    }
    case Kind::GRPCError: {
      const auto& s = grpc_status_value();
      // Details may be arbitrary bytes, so only their size is printed, such as "details: 12
      // bytes".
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

// For the REST and gRPC transport kinds this returns the inner error's own text, without the
// "Error ..." lead-in that text() puts before it.
std::optional<std::string> ClientError::source() const {
  switch (kind()) {
    case Kind::HttpTransportError: return http_error().text();
    case Kind::MiddlewareError: return middleware_error().text();
    // Going through text() reuses its handling of a null handle.
    case Kind::PyErr: return text();
    case Kind::GRPCTransportError: return grpc_transport_error().text();
    case Kind::UuidParsingError: return uuid_error().description;
    case Kind::Other: return general().message;
    case Kind::StatusError:
    case Kind::AuthLoadError:
    case Kind::ComputeClusterMisspecified:
    case Kind::GRPCError: return std::nullopt;
  }
  return std::nullopt;
}

ClientError to_client_error(protos_common::rpc::Status s) {
  error::GrpcStatus g;
  // Assigning through the base reference fills only the Status part of g; the members GrpcStatus
  // adds keep their default-constructed values.
  static_cast<protos_common::rpc::Status&>(g) = std::move(s);
  return ClientError::grpc_status(std::move(g));
}

// A missing field becomes a general error, while a bad query id is reported as a UUID parsing
// error.
ClientError to_client_error(protos_common::ResponseError e) {
  switch (e.kind) {
    case protos_common::ResponseError::Kind::MissingField: return ClientError::other(std::move(e.description));
    case protos_common::ResponseError::Kind::InvalidQueryId: return ClientError::uuid_parsing({std::move(e.description)});
  }
  // Reached only if kind holds a value outside the cases above, since each case returns.
  throw Panic("unknown response error kind");
}

ClientError to_client_error(grpc_transport::ChannelError e) {
  switch (e.kind) {
    case grpc_transport::ChannelError::Kind::Transport: return ClientError::grpc_transport(std::move(e.transport));
    case grpc_transport::ChannelError::Kind::Setup: return ClientError::other(std::move(e.message));
  }
  throw Panic("unknown channel error kind");
}

ClientError to_client_error(ostrel_backend_client::client::BackendError e) {
  using ostrel_backend_client::client::BackendError;
  switch (e.kind()) {
    // The take_ calls work on an rvalue and consume e, so each branch makes just one of them,
    // after kind() has been read.
    case BackendError::Kind::HttpTransport: return ClientError::http_transport(std::move(e).take_http_error());
    case BackendError::Kind::Middleware: return ClientError::middleware(std::move(e).take_middleware_error());
    case BackendError::Kind::Status: {
      // Held in a local because the three fields are passed on separately, with url and body moved
      // out one by one.
      auto s = std::move(e).take_status_error();
      return ClientError::status(s.status, std::move(s.url), std::move(s.body));
    }
  }
  throw Panic("unknown REST error kind");
}

}  // namespace client_core
