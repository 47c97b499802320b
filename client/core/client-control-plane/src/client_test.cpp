// Every operation's request (method, target, body, headers) and the reading
// of its answer, against a recording HTTP chain; the frame's failures.

#include <gtest/gtest.h>

#include "oz_test/control_plane_doubles.hpp"

namespace client_core::client_control_plane {
namespace {

using namespace testing;
namespace am = api_models;

// One row of the operation table: the call to make, the request it must send, the canned answer it
// gets and the text its value must reduce to. Reducing each value to a string lets operations with
// different result types share one vector and one loop.
struct OpCase {
  std::string name;
  // Takes the client as an argument instead of capturing one, because each test runs the row
  // against a client of its own.
  std::function<Op<std::string>(ControlPlaneClient&)> run;  // a summary of the value
  std::string method;
  std::string target;
  std::optional<std::string> body;  // none: no body and no content type
  Answer answer;
  std::string summary;
};

// Awaits the operation and turns its outcome into text. A failure becomes "error: " plus the
// error's text, so a broken row shows up as a readable mismatch and the value is not touched. The
// operation is taken by value so that it lives in this coroutine's frame until it has been
// awaited. The describing function is handed an lvalue, which is why the lambdas in the table can
// take auto&.
template <class T, class F>
Op<std::string> summarise(Op<T> op, F describe) {
  auto r = co_await std::move(op);
  if (!r) co_return "error: " + r.error().text();
  co_return describe(*r);
}

// Summary for operations that give no value: reaching it at all means success.
std::string ok(const Unit&) { return "ok"; }

// Instance specs by type name, with only the standard type set. The second member stays empty,
// which is why the expected bodies that use this helper contain "big":null.
am::InstanceSpecsModel machine(std::string standard) { return am::InstanceTypeSpecs{std::move(standard), std::nullopt}; }

// Builds the whole table afresh on each call. Targets and bodies are compared as exact strings, so
// the order of JSON fields and of query parameters is part of what a row fixes.
std::vector<OpCase> cases() {
  // String copies of the id constants, so that the rows can join them with +. The lambdas capture
  // nothing and name the constants directly, so they stay valid after these locals are gone.
  const std::string ws = kWs, org = kOrg, cid = kCompute, qid = kQuery, user = kUser;
  std::vector<OpCase> v;
  auto add = [&](OpCase c) { v.push_back(std::move(c)); };

  add({"get_organization",
       [](ControlPlaneClient& c) { return summarise(c.get_organization(id(kOrg)), [](auto& o) { return o.name; }); },
       "GET", "/api/v1/organization/" + org, std::nullopt, {200, organization_json()}, "analytics"});
  // The name holds quotes and a backslash to check JSON escaping: a "b" \c must go out as a \"b\"
  // \\c. The row also shows that 201 counts as success.
  add({"create_organization",
       [](ControlPlaneClient& c) {
         return summarise(c.create_organization("a \"b\" \\c"), [](auto& o) { return o.name; });
       },
       "POST", "/api/v1/organization", R"({"name":"a \"b\" \\c"})", {201, organization_json("x")}, "x"});
  // The answer lacks its closing brace, so it is not valid JSON. The operation must still succeed,
  // which shows that a successful answer's body is not parsed here.
  add({"delete_organization", [](ControlPlaneClient& c) { return summarise(c.delete_organization(id(kOrg)), ok); },
       "DELETE", "/api/v1/organization/" + org, std::nullopt, {200, R"({"not":"read")"}, "ok"});
  add({"create_workspace",
       [](ControlPlaneClient& c) {
         return summarise(c.create_workspace({id(kOrg), "new"}), [](auto& w) { return w.name; });
       },
       "POST", "/api/v1/workspace", R"({"organization_id":")" + org + R"(","name":"new"})",
       {200, workspace_json("new")}, "new"});
  add({"get_workspace",
       [](ControlPlaneClient& c) { return summarise(c.get_workspace(id(kWs)), [](auto& w) { return w.name; }); }, "GET",
       "/api/v1/workspace/" + ws, std::nullopt, {200, workspace_json()}, "default"});
  // A 204 with no body is one of two successful forms of this deletion; the next row has the
  // other.
  add({"delete_workspace (204)", [](ControlPlaneClient& c) { return summarise(c.delete_workspace(id(kWs)), ok); },
       "DELETE", "/api/v1/workspace/" + ws, std::nullopt, {204, ""}, "ok"});
  // The stack object in a 200 answer is accepted but not handed on: the caller gets the same empty
  // value as for a 204. WorkspaceDeletionAnswersAndRefusals covers bodies that do not fit.
  add({"delete_workspace (200 with the stack)",
       [](ControlPlaneClient& c) { return summarise(c.delete_workspace(id(kWs)), ok); }, "DELETE",
       "/api/v1/workspace/" + ws, std::nullopt, {200, R"({"stack_name":"s","url":"https://u"})"}, "ok"});
  // The answer leaves out "storage" altogether, and the big instance type too. Missing optional
  // keys must read as empty, giving "3/none", and must not fail the decoding.
  add({"get_workspace_cluster_defaults",
       [](ControlPlaneClient& c) {
         return summarise(c.get_workspace_cluster_defaults(id(kWs)), [](auto& d) {
           return d ? std::to_string(d->cluster_size) + "/" + (d->storage ? std::to_string(*d->storage) : "none")
                    : std::string("none");
         });
       },
       "GET", "/api/v1/workspace/" + ws + "/cluster-defaults", std::nullopt,
       {200, R"({"instance_specs":{"instance_type":{"standard":"m"}},"cluster_size":3})"}, "3/none"});
  // Checks that signed numbers survive reading. -2147483648 is the lowest 32-bit signed value, so
  // a reader that parsed the digits first and negated afterwards in 32 bits would overflow on it.
  add({"get_workspace_cluster_defaults (negative numbers)",
       [](ControlPlaneClient& c) {
         return summarise(c.get_workspace_cluster_defaults(id(kWs)), [](auto& d) {
           return std::to_string(d->cluster_size) + "/" + std::to_string(d->storage.value_or(0));
         });
       },
       "GET", "/api/v1/workspace/" + ws + "/cluster-defaults", std::nullopt,
       {200, R"({"instance_specs":{"instance_type":{"standard":"m"}},"storage":-5,"cluster_size":-2147483648})"},
       "-2147483648/-5"});
  // A JSON null means that no defaults are set and reads as an empty optional, not as an error.
  // The spaces and newline around it check that whitespace on either side is allowed.
  add({"get_workspace_cluster_defaults (null)",
       [](ControlPlaneClient& c) {
         return summarise(c.get_workspace_cluster_defaults(id(kWs)), [](auto& d) { return d ? "some" : "none"; });
       },
       "GET", "/api/v1/workspace/" + ws + "/cluster-defaults", std::nullopt, {200, " null \n"}, "none"});
  // Empty optionals are written as explicit nulls and not left out, as "storage" and "big" show.
  add({"set_workspace_cluster_defaults",
       [](ControlPlaneClient& c) {
         return summarise(c.set_workspace_cluster_defaults(id(kWs), {machine("m"), std::nullopt, 3}), ok);
       },
       "PUT", "/api/v1/workspace/" + ws + "/cluster-defaults",
       R"({"instance_specs":{"instance_type":{"standard":"m","big":null}},"storage":null,"cluster_size":3})",
       {204, ""}, "ok"});
  // Negative values go out unchanged, with no clamping or check on the client's side. The answer
  // is an empty 200 here, where the row before has 204: both count as success.
  add({"set_workspace_cluster_defaults (negative numbers)",
       [](ControlPlaneClient& c) {
         return summarise(c.set_workspace_cluster_defaults(id(kWs), {machine("m"), -5, -1}), ok);
       },
       "PUT", "/api/v1/workspace/" + ws + "/cluster-defaults",
       R"({"instance_specs":{"instance_type":{"standard":"m","big":null}},"storage":-5,"cluster_size":-1})",
       {200, ""}, "ok"});
  // Makes the answer by cutting the closing brace off the plain workspace object and appending two
  // more fields and a new brace. This relies on workspace_json ending in exactly one "}" with
  // nothing after it. The summary reads full_url, which must come from the key "url" and not from
  // "barebones_url".
  add({"create_aws_workspace",
       [](ControlPlaneClient& c) {
         return summarise(c.create_aws_workspace({id(kOrg), "aws"}), [](auto& w) { return w.full_url; });
       },
       "POST", "/api/v1/workspace/aws", R"({"organization_id":")" + org + R"(","name":"aws"})",
       {200, workspace_json("aws").substr(0, workspace_json("aws").size() - 1) +
                 R"(,"url":"https://full","barebones_url":"https://bare"})"},
       "https://full"});
  // Four different values, so that swapped keys would show: full_template_url must give "c" and
  // none of the others.
  add({"get_aws_workspace_setup_url",
       [](ControlPlaneClient& c) {
         return summarise(c.get_aws_workspace_setup_url(id(kWs)), [](auto& s) { return s.full_template_url; });
       },
       "GET", "/api/v1/workspace/aws/" + ws + "/setup-url", std::nullopt,
       {200, R"({"full_setup_url":"a","barebones_setup_url":"b","full_template_url":"c","barebones_template_url":"d"})"},
       "c"});
  // The answer is a two-element array, not an object, so the fields are read by position: the
  // workspace id first, then the console URL. The trailing newline must be accepted.
  add({"get_aws_workspace_stack",
       [](ControlPlaneClient& c) {
         return summarise(c.get_aws_workspace_stack(id(kWs)), [](auto& s) { return s.console_url; });
       },
       "GET", "/api/v1/workspace/aws/" + ws + "/stack", std::nullopt,
       {200, "[\"" + ws + "\",\"https://console\"]\n"}, "https://console"});
  // The status comes as an object with a single key, {"Completed":null}, and the key names the
  // enum value. The null region reads as an empty optional, so the summary is "Completed -".
  add({"get_workspace_aws_connection",
       [](ControlPlaneClient& c) {
         return summarise(c.get_workspace_aws_connection(id(kWs)),
                          [](auto& a) { return std::string(am::as_str(a.status)) + " " + a.region.value_or("-"); });
       },
       "GET", "/api/v1/workspace/" + ws + "/aws", std::nullopt,
       {200, R"({"workspace_id":")" + ws + R"(","status":{"Completed":null},"region":null,"latest_cfn_template_version":"7"})"},
       "Completed -"});
  add({"delete_workspace_aws_connection",
       [](ControlPlaneClient& c) {
         return summarise(c.delete_workspace_aws_connection(id(kWs)), [](auto& d) { return d.stack_name; });
       },
       "DELETE", "/api/v1/workspace/" + ws + "/aws", std::nullopt, {200, R"({"stack_name":"s","url":"https://u"})"},
       "s"});
  add({"create_on_prem_workspace",
       [](ControlPlaneClient& c) {
         return summarise(c.create_on_prem_workspace({id(kOrg), "op"}), [](auto& w) { return w.name; });
       },
       "POST", "/api/v1/workspace/on-prem", R"({"organization_id":")" + org + R"(","name":"op"})",
       {200, workspace_json("op")}, "op"});
  // The answer "anything" is not JSON, so success here shows that the body is not parsed.
  add({"delete_on_prem_workspace",
       [](ControlPlaneClient& c) { return summarise(c.delete_on_prem_workspace(id(kWs)), ok); }, "DELETE",
       "/api/v1/workspace/on-prem/" + ws, std::nullopt, {200, "anything"}, "ok"});
  // The name must be percent-encoded: space becomes %20, & becomes %26 and = becomes %3D. Left as
  // it is, the & would end the value and start a second query parameter.
  add({"find_manifest",
       [](ControlPlaneClient& c) {
         return summarise(c.find_manifest(id(kWs), "a b&c=d"), [](auto& m) { return m.name; });
       },
       "GET", "/api/v1/workspace/" + ws + "/manifest/find?name=a%20b%26c%3Dd", std::nullopt, {200, manifest_json()},
       "nightly"});
  add({"get_compute_cluster",
       [](ControlPlaneClient& c) {
         return summarise(c.get_compute_cluster(id(kWs), id(kCompute)), [](auto& m) { return m.id.to_string(); });
       },
       "GET", "/api/v1/workspace/" + ws + "/compute/" + cid, std::nullopt, {200, compute_json()}, cid});
  // A 202 counts as success too, and its plain-text body is not parsed. The POST has no body of
  // its own, so it must not carry a content type either.
  add({"stop_compute_cluster",
       [](ControlPlaneClient& c) { return summarise(c.stop_compute_cluster(id(kWs), id(kCompute)), ok); }, "POST",
       "/api/v1/workspace/" + ws + "/compute/" + cid + "/stop", std::nullopt, {202, "queued"}, "ok"});
  // The unknown key "extra" must be skipped without an error. The observatory has no
  // tls_server_name, so its optional stays empty and the summary ends in "-", while the
  // scheduler's name is present.
  add({"get_compute_cluster_public_info",
       [](ControlPlaneClient& c) {
         return summarise(c.get_compute_cluster_public_info(id(kWs), id(kCompute)),
                          [](auto& p) { return p.scheduler.address + " " + p.observatory.tls_server_name.value_or("-"); });
       },
       "GET", "/api/v1/workspace/" + ws + "/compute/" + cid + "/public_info", std::nullopt,
       {200, R"({"cluster_id":")" + cid +
                 R"(","public_address":"1.2.3.4","public_server_key":"k","scheduler":{"address":"s:1","tls_server_name":"t"},"observatory":{"address":"o:2"},"extra":[1]})"},
       "s:1 -"});
  // Sets only some of the fields, so the expected body also fixes the defaults of the rest: mode
  // "Direct", log level "Info", an empty env_vars object and null for the others. The specs are
  // not nested under "instance_specs" as in the cluster defaults; "instance_type" sits directly in
  // the outer object.
  add({"register_manifest",
       [](ControlPlaneClient& c) {
         am::RegisterManifestModel m;
         m.name = "nightly";
         m.instance_specs = machine("m");
         m.cluster_size = 2;
         // A pre-release version must come out in the same spelling as it was parsed from,
         // "1.30.0rc2".
         m.ostrel_version = *version_number::Version::parse("1.30.0rc2");
         m.python_version = {3, 11, 4};
         return summarise(c.register_manifest(id(kWs), std::move(m)), [](auto& r) { return r.name; });
       },
       "POST", "/api/v1/workspace/" + ws + "/manifest",
       R"({"name":"nightly","instance_type":{"standard":"m","big":null},"storage":null,"big_instance_storage":null,"cluster_size":2,"mode":"Direct","python_version":{"major":3,"minor":11,"patch":4},"ostrel_version":"1.30.0rc2","labels":null,"log_level":"Info","idle_timeout_mins":null,"requirements_txt":null,"env_vars":{}})",
       {200, manifest_json()}, "nightly"});
  // The manifest is named in the query string, not in the path or a body, so this DELETE has no
  // content type.
  add({"unregister_manifest",
       [](ControlPlaneClient& c) { return summarise(c.unregister_manifest(id(kWs), "nightly"), ok); }, "DELETE",
       "/api/v1/workspace/" + ws + "/manifest?name=nightly", std::nullopt, {204, ""}, "ok"});
  add({"start_manifest",
       [](ControlPlaneClient& c) {
         am::StartManifestModel m{"nightly", {3, 11, 4}, *version_number::Version::parse("1.2.3")};
         return summarise(c.start_manifest(id(kWs), std::move(m)), [](auto& r) { return r.id.to_string(); });
       },
       "POST", "/api/v1/workspace/" + ws + "/manifest/start",
       R"({"name":"nightly","python_version":{"major":3,"minor":11,"patch":4},"ostrel_version":"1.2.3"})",
       {200, compute_json()}, cid});
  // The counterpart of register_manifest with the other kind of specs: explicit CPU and memory
  // figures go out under "specs" in place of "instance_type". An unset log level is null here,
  // whereas the registration body has "Info", so the two models do not share that default.
  add({"start_compute_cluster",
       [](ControlPlaneClient& c) {
         am::StartComputeModel m;
         m.instance_specs = am::ExplicitSpecs{4, 16, {am::DBCPUArchitectureModel::Arm64}, std::nullopt};
         // Zero is a value and not the same as unset: it must go out as 0, while the unset
         // big_instance_storage next to it is null.
         m.storage = 0;
         m.cluster_size = 1;
         m.ostrel_version = *version_number::Version::parse("1.2.3");
         m.python_version = {3, 11, 4};
         return summarise(c.start_compute_cluster(id(kWs), std::move(m)), [](auto& r) { return r.id.to_string(); });
       },
       "POST", "/api/v1/workspace/" + ws + "/compute/start",
       R"({"specs":{"cpus":4,"ram_gb":16,"cpu_architectures":["Arm64"],"multiplier":null},"storage":0,"big_instance_storage":null,"cluster_size":1,"mode":"Direct","python_version":{"major":3,"minor":11,"patch":4},"ostrel_version":"1.2.3","labels":null,"log_level":null,"idle_timeout_mins":null,"requirements_txt":null,"env_vars":{}})",
       {200, compute_json()}, cid});
  // Appends a result to the plain query object by replacing its closing brace, as in
  // create_aws_workspace. The summary tells a missing result ("none") from a present one (its 3
  // stages).
  add({"get_query",
       [](ControlPlaneClient& c) {
         return summarise(c.get_query(id(kWs), id(kQuery)),
                          [](auto& r) { return r.result ? std::to_string(r.result->total_stages) : std::string("none"); });
       },
       "GET", "/api/v1/workspace/" + ws + "/query/" + qid, std::nullopt,
       {200, query_json().substr(0, query_json().size() - 1) +
                 R"(,"result":{"total_stages":3,"finished_stages":3,"failed_stages":0,"errors":[]}})"},
       "3"});
  add({"cancel_query", [](ControlPlaneClient& c) { return summarise(c.cancel_query(id(kWs), id(kQuery)), ok); },
       "POST", "/api/v1/workspace/" + ws + "/query/" + qid + "/cancel", std::nullopt, {200, ""}, "ok"});
  // The last argument is in nanoseconds: 120000000 is 0.12 s and is written as ".120", with three
  // digits. A time on a whole second is written with no fraction, as in update_query.
  add({"report_query_started",
       [](ControlPlaneClient& c) {
         return summarise(c.report_query_started(id(kWs), id(kQuery), json_reader::DateTime::from_civil(2024, 5, 1, 10, 0, 0, 120000000)), ok);
       },
       "POST", "/api/v1/workspace/" + ws + "/query/" + qid + "/started", R"({"timestamp":"2024-05-01T10:00:00.120Z"})",
       {204, ""}, "ok"});
  // The physical plan is text that already holds JSON, and it must go into the body as it is:
  // {"a":1} appears as an object, not as a quoted string. The empty metrics list is written as [],
  // unlike the missing ir_plan, which is null.
  add({"update_query",
       [](ControlPlaneClient& c) {
         QueryUpdateModel u{json_reader::DateTime::from_civil(2024, 5, 1, 10), am::PlanReport{std::nullopt, R"({"a":1})"},
                            std::vector<am::NodeMetricsReport>{}, true};
         return summarise(c.update_query(id(kWs), id(kQuery), std::move(u)), ok);
       },
       "PUT", "/api/v1/workspace/" + ws + "/query/" + qid,
       R"({"timestamp":"2024-05-01T10:00:00Z","plan":{"ir_plan":null,"phys_plan":{"a":1}},"metrics":[],"is_final":true})",
       {200, "{}"}, "ok"});
  // The quotes and the newline in the message must be escaped, while the two UTF-8 bytes C3 A9 go
  // through unchanged. The expected body is an ordinary literal, since \xC3 would not be an escape
  // inside a raw string.
  add({"report_query_failed",
       [](ControlPlaneClient& c) {
         return summarise(c.report_query_failed(id(kWs), id(kQuery), "bad \"x\"\n\xC3\xA9", json_reader::DateTime::from_civil(2024, 5, 1, 10)), ok);
       },
       "POST", "/api/v1/workspace/" + ws + "/query/" + qid + "/failed",
       "{\"timestamp\":\"2024-05-01T10:00:00Z\",\"error\":\"bad \\\"x\\\"\\n\xC3\xA9\"}", {200, ""}, "ok"});
  add({"get_user", [](ControlPlaneClient& c) { return summarise(c.get_user(), [](auto& u) { return *u.email; }); },
       "GET", "/api/v1/user/me", std::nullopt, {200, user_json()}, "ada@example.test"});
  // The only field with a value is the default workspace; the others are sent as null. The target
  // is "/user" with no id, while get_user reads from "/user/me".
  add({"update_user", [](ControlPlaneClient& c) { return summarise(c.update_user(id(kWs)), ok); }, "PATCH",
       "/api/v1/user",
       R"({"first_name":null,"last_name":null,"default_workspace_id":")" + ws +
           R"(","newsletter_updates":null,"personal_emails":null})",
       {204, ""}, "ok"});
  // The list mixes the two forms an account may take: an object read by key and an array read by
  // position (id, workspace, description, time, name). The object leaves the description out and
  // the array has null for it, and both must give "-".
  add({"list_service_accounts",
       [](ControlPlaneClient& c) {
         return summarise(c.list_service_accounts(id(kWs)), [](auto& l) {
           std::string out;
           for (auto& a : l) out += a.name + "/" + a.description.value_or("-") + " ";
           return out;
         });
       },
       "GET", "/api/v1/workspace/" + ws + "/token", std::nullopt,
       {200, "[{\"id\":\"" + cid + "\",\"workspace_id\":\"" + ws + "\",\"created_at\":\"" + kTime +
                 "\",\"name\":\"ci\"},[\"" + qid + "\",\"" + ws + "\",null,\"" + kTime + "\",\"etl\"]]"},
       "ci/- etl/- "});
  // The answer has both an id and a username, with different values; the summary must give the
  // username. Its additional "name" must not disturb the reading.
  add({"create_service_account",
       [](ControlPlaneClient& c) {
         return summarise(c.create_service_account(id(kWs), "ci", std::nullopt),
                          [](auto& t) { return t.username.to_string(); });
       },
       "POST", "/api/v1/workspace/" + ws + "/token", R"({"name":"ci","description":null})",
       {200, "{\"id\":\"" + cid + "\",\"username\":\"" + user + "\",\"api_secret\":\"s3cr3t\",\"workspace_id\":\"" + ws +
                 "\",\"created_at\":\"" + kTime + "\",\"name\":\"ignored\"}"},
       user});
  add({"delete_service_account",
       [](ControlPlaneClient& c) { return summarise(c.delete_service_account(id(kWs), id(kUser)), ok); }, "DELETE",
       "/api/v1/workspace/" + ws + "/token/" + user, std::nullopt, {204, ""}, "ok"});
  // Listings: one page each here; the page walk has its own tests.
  add({"list_organizations",
       [](ControlPlaneClient& c) {
         // Goes beyond find_manifest with two more characters: + must become %2B, since many
         // servers read a bare + as a space, and # must become %23, since it would otherwise start
         // a fragment and cut the target short.
         return summarise(c.list_organizations("a b&c=d+e#f"), [](auto& l) { return std::to_string(l.size()); });
       },
       "GET", "/api/v1/organization?page=1&limit=1000&offset=0&name=a%20b%26c%3Dd%2Be%23f", std::nullopt,
       {200, page_json({organization_json()})}, "1"});
  // An empty name is still a given name and goes out as "name=". Both filters follow the paging
  // parameters.
  add({"list_workspaces",
       [](ControlPlaneClient& c) {
         return summarise(c.list_workspaces("", id(kOrg)), [](auto& l) { return std::to_string(l.size()); });
       },
       "GET", "/api/v1/workspace?page=1&limit=1000&offset=0&name=&organization_id=" + org, std::nullopt,
       {200, page_json({workspace_json(), workspace_json("b")})}, "2"});
  // Here the filter comes before the paging parameters, unlike in the other listings. The statuses
  // are joined by a bare comma into one parameter, neither repeated nor percent-encoded.
  add({"list_compute_clusters",
       [](ControlPlaneClient& c) {
         return summarise(c.list_compute_clusters(id(kWs), std::vector{am::ComputeStatusModel::Running,
                                                                      am::ComputeStatusModel::Idle}),
                          [](auto& l) { return std::to_string(l.size()); });
       },
       "GET", "/api/v1/workspace/" + ws + "/compute?status=Running,Idle&page=1&limit=1000&offset=0", std::nullopt,
       {200, page_json({compute_json()})}, "1"});
  // The two nodes on the page are identical and must both be counted: the listing does not merge
  // duplicates.
  add({"list_compute_cluster_nodes",
       [](ControlPlaneClient& c) {
         return summarise(c.list_compute_cluster_nodes(id(kWs), id(kCompute)),
                          [](auto& l) { return std::to_string(l.size()); });
       },
       "GET", "/api/v1/workspace/" + ws + "/compute/" + cid + "/node?page=1&limit=1000&offset=0", std::nullopt,
       {200, page_json({node_json(), node_json()})}, "2"});
  // The caller gives just the cluster and user filters; the client adds the order itself. The
  // summary takes the first element with at(), so an empty list would throw and not pass
  // unnoticed.
  add({"list_queries",
       [](ControlPlaneClient& c) {
         return summarise(c.list_queries(id(kWs), {id(kCompute), id(kUser)}),
                          [](auto& l) { return l.at(0).id.to_string(); });
       },
       "GET",
       "/api/v1/workspace/" + ws + "/query?page=1&limit=1000&offset=0&order=request_time,asc&cluster_id=" + cid +
           "&user_id=" + user,
       std::nullopt, {200, page_json({query_json()})}, qid});
  return v;
}

// Runs each row against a rig of its own, so recorded requests, queued answers and sign-in counts
// cannot leak from one row to the next.
TEST(Operations, RequestAndAnswerOfEveryRestOperation) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.http->push(c.answer);
    EXPECT_EQ(run(c.run(*rig.client)), c.summary);
    auto reqs = rig.http->requests();
    // Fatal, because the checks below index the first request. It ends the whole test, so the rows
    // after a failing one are not run. It also rules out a retry or a second page.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(http_service::method_name(reqs[0].method), c.method);
    EXPECT_EQ(target_of(reqs[0]), c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(header(reqs[0], "content-type"), c.body ? "application/json" : "<none>");
    EXPECT_EQ(header(reqs[0], "authorization"), "Bearer token-A");
    // One operation must go through the sign-in step exactly once.
    EXPECT_EQ(rig.sign_in->steps.load(), 1);
  }
}

// Gives each operation a sign-in step that fails. No answer is queued, since the failure must come
// before any request is sent.
TEST(Operations, NoCredentialMeansAuthLoadErrorAndNoRequest) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sign_in->grant = tl::unexpected(token_error("Authentication token was not found."));
    const std::string out = *run(c.run(*rig.client));
    // Tests for a prefix: rfind with position 0 can match only at the start. The message must be
    // followed by the login hint; what comes after that is left open.
    EXPECT_EQ(out.rfind("error: Authentication token was not found.\n\tLog in with `oc login`", 0), 0u) << out;
    EXPECT_TRUE(rig.http->requests().empty());
  }
  // Repeats the failure without summarise, which keeps only the text, so that the error's kind and
  // debug form can be checked as well.
  Rig rig;
  rig.sign_in->grant = tl::unexpected(token_error("Authentication token was not found."));
  auto header = run(rig.client->auth_header());
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().kind(), ClientError::Kind::AuthLoadError);
  EXPECT_EQ(header.error().debug(), "AuthLoadError(AuthError(\"Authentication token was not found.\"))");
}

// Both operations return what the sign-in step granted and need no HTTP request. They differ only
// in form: auth_header puts "Bearer " in front, access_token gives the bare token.
TEST(Operations, TokenOperationsGiveTheGrantedToken) {
  Rig rig;
  rig.sign_in->grant = TokenGrant{CredentialKind::ServiceAccount, "sa-token"};
  EXPECT_EQ(*run(rig.client->auth_header()), "Bearer sa-token");
  EXPECT_EQ(*run(rig.client->access_token()), "sa-token");
  EXPECT_TRUE(rig.http->requests().empty());
}

// Creates one plain operation and one listing and lets the inner scope destroy them unawaited. The
// counters are read after that, so neither creation nor destruction may sign in or send anything.
TEST(Operations, CreatingAnOperationDoesNothingUntilAwaited) {
  Rig rig;
  {
    auto pending = rig.client->get_workspace(id(kWs));
    auto listing = rig.client->list_workspaces(std::nullopt, std::nullopt);
  }
  EXPECT_EQ(rig.sign_in->steps.load(), 0);
  EXPECT_TRUE(rig.http->requests().empty());
}

TEST(Operations, ARequestCarriesTheBearerCurrentWhenItStarts) {
  // Another operation's step installs a newer shared value after this
  // operation's own step; the request goes out with the newer one.
  Rig rig;
  rig.http->push({200, workspace_json()});
  rig.client->backend().set_token("Bearer someone-else");
  // A sign-in step that grants "mine" but leaves a later value in the shared backend before it
  // returns. It does both without suspending, so the overlap of two operations is reproduced the
  // same way on each run. The remaining overrides merely complete the interface.
  struct Swapping : SignIn {
    asio::awaitable<TokenResult> ensure_token(ControlPlaneClient& c, http_service::SpanContext) override {
      c.backend().set_token("Bearer mine");
      TokenResult g = TokenGrant{CredentialKind::StoredTokens, "mine"};
      c.backend().set_token("Bearer installed-later");
      co_return g;
    }
    asio::awaitable<Result<Unit>> login(ControlPlaneClient&) override { co_return Unit{}; }
    asio::awaitable<Result<Unit>> authenticate(ControlPlaneClient&, std::optional<std::string>,
                                               std::optional<std::string>, bool) override {
      co_return Unit{};
    }
    asio::awaitable<void> clear_tokens(ControlPlaneClient&) override { co_return; }
  };
  // A second client is built by hand because this test needs its own sign-in step. It shares the
  // rig's HTTP chain, so the answer queued there serves it and its request is recorded there.
  ClientOptions o;
  o.api_addr = "https://api.test:443";
  o.versions = &test_versions();
  o.http = rig.http;
  o.sign_in = std::make_shared<Swapping>();
  auto client = *ControlPlaneClient::create(std::move(o));
  ASSERT_TRUE(run(client->get_workspace(id(kWs))));
  // The header must follow the backend's shared value and not the returned grant, which would give
  // "Bearer mine".
  EXPECT_EQ(header(rig.http->requests().at(0), "authorization"), "Bearer installed-later");
}

// Drives get_workspace through failing answers. A 401 has its body replaced by a message naming
// the credential kind in use; other refusals keep the service's text.
TEST(Frame, FailuresOfTheRequest) {
  struct Case {
    std::string name;
    CredentialKind kind;
    Answer answer;
    ClientError::Kind want;
    // Compared only for status errors; the decoding rows fill this and the body with 0 and "".
    std::uint16_t status;
    std::string body;
  };
  // In the 404 row the byte FF is not valid UTF-8 and must come out as EF BF BD, the encoding of
  // U+FFFD; the rest of the body stays as sent. The last two rows are successful statuses whose
  // bodies cannot be decoded.
  const std::vector<Case> table = {
      {"401 names stored tokens", CredentialKind::StoredTokens, {401, "nope"}, ClientError::Kind::StatusError, 401,
       "Authentication method Access token failed."},
      {"401 names the environment", CredentialKind::EnvironmentVariable, {401, "nope"}, ClientError::Kind::StatusError,
       401, "Authentication method Environment variable (OSTREL_ZURUD_ACCESS_TOKEN) failed."},
      {"401 names a service account", CredentialKind::ServiceAccount, {401, ""}, ClientError::Kind::StatusError, 401,
       "Authentication method Service Account failed."},
      {"401 names the command-line token", CredentialKind::AccessTokenWithoutRefresh, {401, ""},
       ClientError::Kind::StatusError, 401, "Authentication method Access token without refresh token failed."},
      {"403 passes through", CredentialKind::StoredTokens, {403, "{\"message\":\"no\"}"}, ClientError::Kind::StatusError,
       403, "{\"message\":\"no\"}"},
      {"404 keeps the body exactly", CredentialKind::StoredTokens, {404, "gone \xff"}, ClientError::Kind::StatusError, 404,
       "gone \xEF\xBF\xBD"},
      {"empty 2xx body", CredentialKind::StoredTokens, {200, ""}, ClientError::Kind::HttpTransportError, 0, ""},
      {"trailing characters", CredentialKind::StoredTokens, {200, workspace_json() + " x"},
       ClientError::Kind::HttpTransportError, 0, ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sign_in->grant = TokenGrant{c.kind, "t"};
    rig.http->push(c.answer);
    auto r = run(rig.client->get_workspace(id(kWs)));
    ASSERT_FALSE(r);
    // Fatal, because the kind decides which of the error's accessors is read below.
    ASSERT_EQ(r.error().kind(), c.want);
    if (c.want == ClientError::Kind::StatusError) {
      EXPECT_EQ(r.error().status_error().status, c.status);
      EXPECT_EQ(r.error().status_error().body, c.body);
      EXPECT_EQ(r.error().status_error().url, "https://api.test:443/api/v1/workspace/" + std::string(kWs));
    } else {
      EXPECT_EQ(r.error().http_error().kind, error::HttpClientError::Kind::Decode);
    }
  }
  Rig rig;
  // The counterpart of the trailing-characters row: spaces, tabs and line ends after the JSON
  // value are accepted, anything else is not.
  rig.http->push({200, workspace_json() + " \t\r\n"});
  EXPECT_TRUE(run(rig.client->get_workspace(id(kWs))));
}

// A 204 succeeds with no body, but other 2xx answers must hold a JSON object that can be read: an
// empty 200 and a 202 with an array are both decoding errors, although the caller would not be
// given the content.
TEST(Frame, WorkspaceDeletionAnswersAndRefusals) {
  // A refusal reads as every other operation's does: the status with the
  // service's own message, so a caller tells 404 from the rest alike.
  struct Case {
    Answer answer;
    std::string want;  // "ok", or the error's kind and detail
  };
  const std::vector<Case> table = {
      {{204, ""}, "ok"},
      {{200, R"({"stack_name":"s","url":"u"})"}, "ok"},
      {{200, ""}, "decode"},
      {{202, "[1]"}, "decode"},
      {{404, R"({"message":"no such workspace","errors":{}})"}, R"(404 {"message":"no such workspace","errors":{}})"},
      {{403, "not yours"}, "403 not yours"},
      {{409, "still running"}, "409 still running"},
      {{500, "broken"}, "500 broken"},
      {{401, "who?"}, "401 Authentication method Access token failed."},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.answer.status);
    Rig rig;
    rig.http->push(c.answer);
    auto r = run(rig.client->delete_workspace(id(kWs)));
    // Folds the outcome into one string to compare with the table: "ok", "decode", or the status
    // and body of a refusal. Other kinds of error show their text, so an unexpected one can be
    // read in the failure message.
    std::string got = "ok";
    if (!r) {
      const auto& e = r.error();
      if (e.kind() == ClientError::Kind::HttpTransportError)
        got = e.http_error().kind == error::HttpClientError::Kind::Decode ? "decode"
                                                                          : "status " + std::to_string(e.http_error().status);
      else if (e.kind() == ClientError::Kind::StatusError)
        got = std::to_string(e.status_error().status) + " " + e.status_error().body;
      else
        got = e.text();
    }
    // Compares only as much as the row gives, so a row may state just the start of a longer
    // detail. For "ok" a prefix is too weak, hence the exact check that follows.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok");
    }
  }
}

// Clearing is passed on to the sign-in step, which counts it. The token override starts empty, and
// setting it to nullopt removes it again.
TEST(Client, ClearTokensAndOverride) {
  Rig rig;
  EXPECT_TRUE(run(rig.client->clear_tokens()));
  EXPECT_EQ(rig.sign_in->clears.load(), 1);
  EXPECT_EQ(rig.client->token_override(), std::nullopt);
  rig.client->set_token_override("tok");
  EXPECT_EQ(rig.client->token_override(), "tok");
  rig.client->set_token_override(std::nullopt);
  EXPECT_EQ(rig.client->token_override(), std::nullopt);
}

// Bad addresses must be reported as an error by create, not later by the first request. One
// options object is used throughout with just the address changed, so the address alone decides
// each outcome. The HTTP chain and the sign-in step are left unset, and the good address shows
// that creation works without them.
TEST(Client, ConstructionRefusesWhatCannotWork) {
  ClientOptions o;
  o.api_addr = "";
  o.versions = &test_versions();
  auto empty = ControlPlaneClient::create(o);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text().rfind("The API address \"\" is not a valid endpoint", 0), 0u) << empty.error().text();
  o.api_addr = "ftp://x";
  EXPECT_FALSE(ControlPlaneClient::create(o));
  o.api_addr = "https://api.test:443";
  auto good = ControlPlaneClient::create(o);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_NE((*good)->grpc(), nullptr) << "the gRPC client is built with the client, on the same address";
  // The REST half could speak plain HTTP or take a path; the gRPC half cannot.
  for (const char* addr : {"http://api.test:80", "https://api.test/base"}) {
    o.api_addr = addr;
    auto bad = ControlPlaneClient::create(o);
    ASSERT_FALSE(bad) << addr;
    // The prefix shows which half refused: these addresses fail while the gRPC client is being
    // built, not with the "not a valid endpoint" message that the empty address gets.
    EXPECT_EQ(bad.error().text().rfind("The control-plane gRPC client cannot be built: ", 0), 0u) << bad.error().text();
  }
}

}  // namespace
}  // namespace client_core::client_control_plane
