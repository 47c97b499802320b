/*
 * Pins down, byte for byte, the texts that ClientError gives for its variants, and the variant
 * that to_client_error picks for errors from the protobuf, gRPC channel and REST layers. The first
 * tests build errors through ClientError's own factories and compare text(), debug() and source().
 * The later ones start from another layer's error, convert it, and check the kind before the
 * values carried over. The tests share no state, so they can run in any order.
 */
#include "client_core/error.hpp"

#include <gtest/gtest.h>

#include "grpc_transport/channel.hpp"
#include "ostrel_backend_client/client.hpp"
#include "protos_common/query_id.hpp"

namespace client_core {
namespace {

using error::GrpcStatus;
using error::HttpClientError;

// A body that parses as a string message plus an errors object is printed anew from those two
// values. Any other body is quoted whole inside a made-up message that names the status, with
// empty errors.
TEST(StatusErrorText, RendersTheBodyOrASynthesizedMessage) {
  struct Case {
    std::uint16_t status;
    const char* body;
    // Compared exactly, so indentation, key order and escapes all count.
    const char* text;
  };
  // The third row shows how much is forgiven: white space around the JSON is skipped, "errors" may
  // come before "message", and "extra" is dropped. One stray "x" after the closing brace, a number
  // as the message or a leading byte order mark makes the whole body fall back to the quoted form.
  // An array of message and errors, in that order, is read like the object.
  const Case cases[] = {
      {500, "", "{\n  \"message\": \"Status 500 Internal Server Error with body: \",\n  \"errors\": {}\n}"},
      {404, "{\"message\": \"no such workspace\", \"errors\": {}}",
       "{\n  \"message\": \"no such workspace\",\n  \"errors\": {}\n}"},
      {400, " \t{\"errors\": {\"a\": []}, \"message\": \"m\", \"extra\": [1]}\r\n",
       "{\n  \"message\": \"m\",\n  \"errors\": {\n    \"a\": []\n  }\n}"},
      {400, "{\"message\": \"m\", \"errors\": {}}x",
       "{\n  \"message\": \"Status 400 Bad Request with body: {\\\"message\\\": \\\"m\\\", \\\"errors\\\": {}}x\",\n"
       "  \"errors\": {}\n}"},
      {599, "tab\there", "{\n  \"message\": \"Status 599 <unknown status code> with body: tab\\there\",\n  \"errors\": {}\n}"},
      {400, "{\"message\": 5, \"errors\": {}}",
       "{\n  \"message\": \"Status 400 Bad Request with body: {\\\"message\\\": 5, \\\"errors\\\": {}}\",\n  \"errors\": {}\n}"},
      {400, "[\"m\", {\"k\": [\"x\", \"y\"]}]",
       "{\n  \"message\": \"m\",\n  \"errors\": {\n    \"k\": [\n      \"x\",\n      \"y\"\n    ]\n  }\n}"},
      {401, "{\"message\": \"ctl\\u0001\", \"errors\": {}}", "{\n  \"message\": \"ctl\\u0001\",\n  \"errors\": {}\n}"},
      {400, "\xEF\xBB\xBF{\"message\": \"m\", \"errors\": {}}",
       "{\n  \"message\": \"Status 400 Bad Request with body: \xEF\xBB\xBF{\\\"message\\\": \\\"m\\\", \\\"errors\\\": {}}\",\n"
       "  \"errors\": {}\n}"},
  };
  for (const auto& c : cases) {
    // Several rows share status 400, so the body is what tells a failing row apart.
    SCOPED_TRACE(c.body);
    // None of the expected texts holds the URL, so this also checks that text() leaves it out.
    EXPECT_EQ(ClientError::status(c.status, "https://api.localhost/x", c.body).text(), c.text);
  }
}

TEST(ClientErrorText, GrpcAndTransportVariants) {
  // The message is "msg" in each call, so the result shows whether the details replaced it.
  auto status = [](int code, std::string details, std::optional<std::string> cause = std::nullopt) {
    GrpcStatus s;
    s.code = code;
    s.message = "msg";
    s.details = std::move(details);
    s.cause = std::move(cause);
    return ClientError::grpc_status(std::move(s)).text();
  };
  // With code 3, details of the form "name: text" become the whole text; the code's description
  // and "msg" are both left out.
  EXPECT_EQ(status(3, "ValueError: x"), "ValueError: x");
  EXPECT_EQ(status(3, "plain"), "Error calling gRPC endpoint, Client specified an invalid argument, msg");
  // A colon alone is not enough: the byte 0xFF cannot occur in UTF-8, and the text falls back to
  // the general line.
  EXPECT_EQ(status(3, "\xff:"), "Error calling gRPC endpoint, Client specified an invalid argument, msg");
  EXPECT_EQ(status(14, ""), "Error calling gRPC endpoint, The service is currently unavailable, msg");
  // A cause goes on a line of its own after the general text.
  EXPECT_EQ(status(14, "", "cause"), "Error calling gRPC endpoint, The service is currently unavailable, msg\ncause");
  // Details with a colon do not replace the text for code 16 as they do for code 3.
  EXPECT_EQ(status(16, "a:b"),
            "Error calling gRPC endpoint, The request does not have valid authentication credentials, msg");
  // A layer's own failure, answered in the peer's stead, in its own words.
  GrpcStatus own;
  own.code = 16;
  own.message = "The control-plane gRPC client cannot be built: no roots";
  own.own_text = true;
  EXPECT_EQ(ClientError::grpc_status(own).text(), "The control-plane gRPC client cannot be built: no roots");

  // The last member is left out here and the restart hint is printed; the next case sets it to
  // true and the hint goes.
  EXPECT_EQ(ClientError::grpc_transport({error::GrpcTransportError::Kind::InvalidUri, std::nullopt}).text(),
            "Error setting up gRPC connection, invalid URI\nHint: you may need to restart the query if this error "
            "persists");
  // A failure for the process's life: no restart of the query helps.
  EXPECT_EQ(ClientError::grpc_transport({error::GrpcTransportError::Kind::Transport, "gRPC failed", true}).text(),
            "Error setting up gRPC connection, transport error\ngRPC failed");

  HttpClientError h;
  h.kind = HttpClientError::Kind::Status;
  h.status = 401;
  h.url = "https://api.localhost/api/v1/user/me";
  // With no cause set, the last line repeats the URL.
  EXPECT_EQ(ClientError::http_transport(h).text(),
            "Error calling REST endpoint: HTTP status client error (401 Unauthorized) for url "
            "(https://api.localhost/api/v1/user/me)\nhttps://api.localhost/api/v1/user/me");
  h.kind = HttpClientError::Kind::Decode;
  // The same object is used again, so the URL must be cleared; the status stays 401, yet the
  // decode text does not show it.
  h.url.reset();
  h.cause = "missing field `id` at line 1 column 2";
  EXPECT_EQ(ClientError::http_transport(h).text(),
            "Error calling REST endpoint: error decoding response body\nmissing field `id` at line 1 column 2");
}

TEST(ClientErrorDebugAndSource, NameTheVariantAndKeepSecretsOut) {
  auto s = ClientError::status(404, "https://api.localhost/a", "body \"q\"");
  EXPECT_EQ(s.debug(), "StatusError { status: 404, url: Url(\"https://api.localhost/a\"), body: \"body \\\"q\\\"\" }");
  EXPECT_EQ(ClientError::other("top", {"inner"}).text(), "top");
  EXPECT_EQ(ClientError::compute_cluster_misspecified("bad spec").text(), "bad spec");
  struct Case {
    const char* what;
    ClientError error;
    // For Other this equals the error's own text, even without causes; the status and misspecified
    // variants have a text but no source.
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"status", ClientError::status(404, "https://api.localhost/a", "b"), std::nullopt},
      // The wrapped error itself, the outermost of its chain.
      {"other with causes", ClientError::other("top", {"inner", "innermost"}), "top"},
      {"other alone", ClientError::other("alone"), "alone"},
      {"misspecified", ClientError::compute_cluster_misspecified("bad spec"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.source(), c.source) << c.what;
}

// The contracts' own errors keep their values through the conversion; the
// query-identifier cases moved here from the protobuf contract's tests.
TEST(ToClientError, ContractErrorsBecomeTheCaseOfTheSameName) {
  auto grpc = to_client_error(protos_common::rpc::Status{14, "msg", "d:e", {{"k", "v"}}});
  ASSERT_EQ(grpc.kind(), ClientError::Kind::GRPCError);
  EXPECT_EQ(grpc.grpc_status_value().code, 14);
  EXPECT_EQ(grpc.grpc_status_value().details, "d:e");
  EXPECT_EQ(grpc.grpc_status_value().metadata.size(), 1u);
  EXPECT_FALSE(grpc.grpc_status_value().cause);
  // The details "d:e" were kept, but with code 14 they do not take over the text.
  EXPECT_EQ(grpc.text(), "Error calling gRPC endpoint, The service is currently unavailable, msg");

  auto missing = to_client_error(protos_common::missing_field("GetQueryResultResponse is missing result").value());
  EXPECT_EQ(missing.kind(), ClientError::Kind::Other);
  EXPECT_EQ(missing.text(), "GetQueryResultResponse is missing result");

  // The last value looks like a UUID but its final group has 11 digits instead of 12.
  for (const char* bad : {"", "not-a-uuid", "5f0c6a2e-93b1-4c8e-a1d2-7e4b3c2a1f0"}) {
    auto id = protos_common::answered_query_id(protos_common::QueryId{bad}, "SubmitQueryResponse");
    ASSERT_FALSE(id) << bad;
    auto e = to_client_error(std::move(id.error()));
    EXPECT_EQ(e.kind(), ClientError::Kind::UuidParsingError) << bad;
    EXPECT_NE(e.text().find("invalid query identifier"), std::string::npos) << e.text();
  }
  // An identifier that is absent counts as a missing field, while an empty one, as in the loop
  // above, is a parsing failure.
  auto absent = to_client_error(protos_common::answered_query_id(std::nullopt, "SubmitQueryResponse").error());
  EXPECT_EQ(absent.kind(), ClientError::Kind::Other);
  EXPECT_EQ(absent.text(), "SubmitQueryResponse is missing query_id");
}

// Moved here with the conversion from the sign-in's tests (and before them
// the REST client's own).
TEST(ToClientError, KeepsTheCaseAndItsValues) {
  using ostrel_backend_client::client::BackendError;
  auto converted = to_client_error(BackendError::status(404, "https://api.test/a", "{}"));
  EXPECT_EQ(converted.kind(), ClientError::Kind::StatusError);
  EXPECT_EQ(converted.status_error().status, 404);

  auto transport = to_client_error(grpc_transport::ChannelError::of_transport(
      {protos_common::rpc::TransportError::Kind::InvalidUri, "no host"}));
  EXPECT_EQ(transport.kind(), ClientError::Kind::GRPCTransportError);
  // A setup failure becomes Other with its message unchanged, unlike the transport failure above,
  // which keeps a variant of its own.
  auto setup = to_client_error(grpc_transport::ChannelError::setup("could not configure TLS"));
  EXPECT_EQ(setup.kind(), ClientError::Kind::Other);
  EXPECT_EQ(setup.text(), "could not configure TLS");
}

}  // namespace
}  // namespace client_core
