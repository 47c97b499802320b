// AWS-connection checks and the records of this library.

#include <gtest/gtest.h>

#include "client_core/client_control_plane/workspace_aws.hpp"
#include "oz_test/control_plane_doubles.hpp"

namespace client_core::client_control_plane {
namespace {

using namespace testing;

TEST(WorkspaceAws, AbsenceAndStatuses) {
  struct Case {
    Answer answer;
    std::string connection;  // "none", a status name, or "error <kind>"
    std::string connected;
  };
  // Builds the smallest object the reader accepts: the three required fields, with the optional
  // ones absent.
  auto record = [](const char* status) {
    return std::string(R"({"workspace_id":")") + kWs + R"(","status":")" + status + R"(","latest_cfn_template_version":"7"})";
  };
  // A 404 counts as a successful "none" and so as not connected, and of the four statuses only
  // Completed counts as connected. The 401 and 500 rows must stay errors in both columns, not turn
  // into "false".
  const std::vector<Case> table = {
      {{404, "no connection"}, "none", "false"},
      {{200, record("Completed")}, "Completed", "true"},
      {{200, record("Pending")}, "Pending", "false"},
      {{200, record("Failed")}, "Failed", "false"},
      {{200, record("Deleted")}, "Deleted", "false"},
      {{401, ""}, "error 401", "error 401"},
      {{500, "x"}, "error 500", "error 500"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.answer.status);
    Rig rig;
    // The answer is queued twice because is_aws_connected() does its own lookup after the one made
    // by get_aws_connection().
    rig.http->push(c.answer);
    rig.http->push(c.answer);
    auto conn = run(workspace_aws::get_aws_connection(rig.client, id(kWs)));
    // The error is tested first, then the empty optional, because each dereference relies on the
    // test before it.
    std::string got = !conn    ? "error " + std::to_string(conn.error().status_error().status)
                      : !*conn ? "none"
                               : std::string(api_models::as_str((*conn)->status));
    EXPECT_EQ(got, c.connection);
    auto is = run(workspace_aws::is_aws_connected(rig.client, id(kWs)));
    EXPECT_EQ(!is ? "error " + std::to_string(is.error().status_error().status) : (*is ? "true" : "false"), c.connected);
  }
  // The transport's own judgement of a 404 counts as absence too; nothing else does.
  EXPECT_TRUE(workspace_aws::is_not_found(
      ClientError::http_transport({error::HttpClientError::Kind::Status, "https://x", 404, {}})));
  // The wrapped error has the same kind and the same 404 as the one above, yet is refused, because
  // is_not_found() goes by the outer kind of the ClientError.
  EXPECT_FALSE(workspace_aws::is_not_found(
      ClientError::middleware({error::HttpClientError{error::HttpClientError::Kind::Status, "https://x", 404, {}}})));
}

// Reduces a decode to "ok" or its error message, so that a table can compare plain strings. The
// decoded values themselves are not compared.
template <class F>
std::string read(std::string_view text, F reader) {
  auto r = json_reader::decode(text, reader);
  return r ? "ok" : r.error().message;
}

TEST(Records, ReadingRules) {
  const std::string ws = kWs;
  struct Case {
    std::string text;
    std::string want;
  };
  // The last row shows that names match by exact case and that unknown ones are skipped: setupUrl
  // and SETUP_URL raise no error of their own, and the complaint is about the missing setup_url.
  const std::vector<Case> setup = {
      {R"({"setup_url":"a","barebones_setup_url":"b","template_url":"c","barebones_template_url":"d"})", "ok"},
      {R"({"setup_url":"a","full_setup_url":"a","barebones_setup_url":"b","template_url":"c","barebones_template_url":"d"})",
       "duplicate field `setup_url`"},
      {R"({"setup_url":"a","barebones_setup_url":"b","template_url":"c"})", "missing field `barebones_template_url`"},
      {R"({"setupUrl":"a","SETUP_URL":"a","barebones_setup_url":"b","template_url":"c","barebones_template_url":"d"})",
       "missing field `setup_url`"},
  };
  for (const auto& c : setup) EXPECT_EQ(read(c.text, read_workspace_setup_url), c.want) << c.text;

  EXPECT_EQ(read("[\"" + ws + "\"]", read_workspace_aws_stack),
            "invalid length 1, expected struct WorkspaceAwsStackModel with 2 elements");
  // Only the refusal of a malformed UUID is pinned here, not the wording of its message.
  EXPECT_NE(read(R"({"workspace_id":"nope","console_url":"c"})", read_workspace_aws_stack), "ok");

  // Nine positions, with null in the six optional ones. The next check drops the closing "7",
  // which leaves eight and fails on length before any talk of a missing field.
  const std::string conn9 = "[\"" + ws + "\",\"Pending\",null,null,null,null,null,null,\"7\"]";
  EXPECT_EQ(read(conn9, read_workspace_aws_connection), "ok");
  EXPECT_EQ(read("[\"" + ws + "\",\"Pending\",null,null,null,null,null,null]", read_workspace_aws_connection),
            "invalid length 8, expected struct WorkspaceAwsConnectionModel with 9 elements");
  // Status names are case-sensitive, so "completed" is not taken for Completed.
  EXPECT_EQ(read(R"({"workspace_id":")" + ws + R"(","status":"completed","latest_cfn_template_version":"7"})",
                 read_workspace_aws_connection),
            "unknown variant `completed`, expected one of `Pending`, `Completed`, `Failed`, `Deleted`");
  EXPECT_EQ(read(R"({"workspace_id":")" + ws + R"(","status":"Pending"})", read_workspace_aws_connection),
            "missing field `latest_cfn_template_version`");

  // The text ends in a comma so that the check can append its last field. The observatory endpoint
  // gets by with an address alone, which leaves the absent scheduler as the error.
  const std::string info_base = R"({"cluster_id":")" + ws + R"(","public_address":"a","public_server_key":"k",)";
  EXPECT_EQ(read(info_base + R"("observatory":{"address":"o"}})", read_compute_cluster_public_info),
            "missing field `scheduler`");

  // The object is left open here; the check closes it with the brace it appends.
  const std::string token = R"({"id":")" + ws + R"(","username":")" + ws + R"(","workspace_id":")" + ws +
                            R"(","created_at":"2024-05-01T10:00:00Z")";
  EXPECT_EQ(read(token + "}", read_workspace_api_token), "missing field `api_secret`");
  EXPECT_EQ(read(R"({"id":"1"})", read_workspace_api_token_list), "invalid type: map, expected a sequence");
  EXPECT_EQ(read("[]", read_workspace_api_token_list), "ok");
  // Four elements stop before name, the fifth position. The object form below lacks name too, but
  // there the error names the field; its absent description is no complaint, being optional.
  EXPECT_EQ(read("[[\"" + ws + "\",\"" + ws + "\",null,\"2024-05-01T10:00:00Z\"]]", read_workspace_api_token_list),
            "invalid length 4, expected struct WorkspaceApiTokenWithNameModel with 5 elements");
  EXPECT_EQ(read("[{\"id\":\"" + ws + "\",\"workspace_id\":\"" + ws + "\",\"created_at\":\"2024-05-01T10:00:00Z\"}]",
                 read_workspace_api_token_list),
            "missing field `name`");
}

TEST(Records, Bodies) {
  // The quote and the newline in the description must come out as escapes. The expected side is a
  // raw string, so its backslashes are literal characters of the JSON.
  EXPECT_EQ(create_service_account_body("n", "d\"\n"), R"({"name":"n","description":"d\"\n"})");
  EXPECT_EQ(create_workspace_body({id(kOrg), "x"}), R"({"organization_id":")" + std::string(kOrg) + R"(","name":"x"})");
  EXPECT_EQ(create_organization_body(""), R"({"name":""})");
}

}  // namespace
}  // namespace client_core::client_control_plane
