/*
 * Decodes control-plane answers into typed records and builds the JSON text of some request
 * bodies. Each record reader ties JSON names to struct members and value readers in a table, then
 * hands it with the caller's Reader to read_record, which fills the struct or gives an error
 * through Result. The list reader and the nullable reader wrap such record readers. The body
 * builders go the other way, appending to a local string through a BodyWriter and returning it.
 */
#include "client_core/client_control_plane/records.hpp"

#include "contract_utils/try.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "json_reader/writer.hpp"
#include "process_life/at_load.hpp"

namespace client_core::client_control_plane {

using namespace json_reader;

// An alias fills the same slot as the main name, so an object with both setup_url and
// full_setup_url fails with "duplicate field `setup_url`" instead of letting the later one win.
// Errors use the main name.
Result<WorkspaceSetupUrlModel> read_workspace_setup_url(Reader& r) {
  using M = WorkspaceSetupUrlModel;
  const RecordSpec<M>& spec = OZ_AT_LOAD(RecordSpec<M>{
      "struct WorkspaceSetupUrlModel",
      {with_aliases(required("setup_url", &M::full_setup_url, read_string), {"full_setup_url"}),
       required("barebones_setup_url", &M::barebones_setup_url, read_string),
       with_aliases(required("template_url", &M::full_template_url, read_string), {"full_template_url"}),
       required("barebones_template_url", &M::barebones_template_url, read_string)}});
  return read_record(r, spec);
}

Result<WorkspaceAwsStackModel> read_workspace_aws_stack(Reader& r) {
  using M = WorkspaceAwsStackModel;
  // The order of the entries is part of the format, since a record may also come as an array whose
  // elements are matched by position. Reordering the table would change how such arrays are read.
  const RecordSpec<M>& spec = OZ_AT_LOAD(
      RecordSpec<M>{"struct WorkspaceAwsStackModel",
                    {required("workspace_id", &M::workspace_id, read_uuid),
                     required("console_url", &M::console_url, read_string)}});
  return read_record(r, spec);
}

Result<WorkspaceAwsConnectionModel> read_workspace_aws_connection(Reader& r) {
  using M = WorkspaceAwsConnectionModel;
  // The optional entries may be left out of an object or be null. In array form the position must
  // still be there: two values, six nulls and the template version make the nine elements, and
  // eight are refused.
  const RecordSpec<M>& spec = OZ_AT_LOAD(RecordSpec<M>{
      "struct WorkspaceAwsConnectionModel",
      {required("workspace_id", &M::workspace_id, read_uuid),
       required("status", &M::status, api_models::read_aws_connection_status),
       optional("console_url", &M::console_url, read_string), optional("stack_name", &M::stack_name, read_string),
       optional("region", &M::region, read_string), optional("account_id", &M::account_id, read_string),
       optional("worker_role_arn", &M::worker_role_arn, read_string),
       optional("cfn_template_version", &M::cfn_template_version, read_string),
       required("latest_cfn_template_version", &M::latest_cfn_template_version, read_string)}});
  return read_record(r, spec);
}

Result<ComputeClusterPublicInfoModel> read_compute_cluster_public_info(Reader& r) {
  using M = ComputeClusterPublicInfoModel;
  const RecordSpec<M>& spec = OZ_AT_LOAD(
      RecordSpec<M>{"struct ComputeClusterPublicInfoModel",
                    {required("cluster_id", &M::cluster_id, read_uuid),
                     required("public_address", &M::public_address, read_string),
                     required("public_server_key", &M::public_server_key, read_string),
                     required("scheduler", &M::scheduler, api_models::read_cluster_endpoint),
                     required("observatory", &M::observatory, api_models::read_cluster_endpoint)}});
  return read_record(r, spec);
}

Result<WorkspaceApiTokenWithNameModel> read_workspace_api_token_with_name(Reader& r) {
  using M = WorkspaceApiTokenWithNameModel;
  const RecordSpec<M>& spec = OZ_AT_LOAD(
      RecordSpec<M>{"struct WorkspaceApiTokenWithNameModel",
                    {required("id", &M::id, read_uuid),
                     required("workspace_id", &M::workspace_id, read_uuid),
                     optional("description", &M::description, read_string),
                     required("created_at", &M::created_at, read_datetime),
                     required("name", &M::name, read_string)}});
  return read_record(r, spec);
}

// One bad entry fails the whole list, while an empty array is a valid empty answer.
Result<std::vector<WorkspaceApiTokenWithNameModel>> read_workspace_api_token_list(Reader& r) {
  return read_list(r, read_workspace_api_token_with_name);
}

// Unlike the entries of the token list, this record must carry api_secret. The username is parsed
// as a UUID, so free text there is an error.
Result<WorkspaceAPITokenModel> read_workspace_api_token(Reader& r) {
  using M = WorkspaceAPITokenModel;
  const RecordSpec<M>& spec = OZ_AT_LOAD(
      RecordSpec<M>{"struct WorkspaceAPITokenModel",
                    {required("id", &M::id, read_uuid), required("username", &M::username, read_uuid),
                     required("api_secret", &M::api_secret, read_string),
                     required("workspace_id", &M::workspace_id, read_uuid),
                     optional("description", &M::description, read_string),
                     required("created_at", &M::created_at, read_datetime)}});
  return read_record(r, spec);
}

Result<std::optional<api_models::WorkspaceClusterDefaultsModel>> read_cluster_defaults_answer(Reader& r) {
  using D = api_models::WorkspaceClusterDefaultsModel;
  // A null answer is a success holding an empty optional, kept apart from a failed read. Peeking
  // only looks at the token, so parse_null still has to consume it.
  if (r.peek() == Token::Null) {
    OZ_TRY(r.parse_null());
    return std::optional<D>{};
  }
  auto d = OZ_TRY(api_models::read_workspace_cluster_defaults(r));
  return std::optional<D>(std::move(d));
}

std::string create_workspace_body(const CreateWorkspaceBody& b) {
  std::string out;
  BodyWriter w(out);
  w.begin_object().key("organization_id").uuid(b.organization_id).key("name").string(b.name).end_object();
  return out;
}

std::string create_organization_body(std::string_view name) {
  std::string out;
  // This sets aside capacity only and puts no limit on the name. An empty name is written as it
  // is, giving {"name":""}.
  out.reserve(128);
  BodyWriter w(out);
  w.begin_object().key("name").string(name).end_object();
  return out;
}

std::string update_user_body(const Uuid& default_workspace_id) {
  std::string out;
  out.reserve(128);
  BodyWriter w(out);
  // The fields without a value are sent as explicit nulls and not left out; default_workspace_id
  // alone carries a value.
  w.begin_object().key("first_name").null().key("last_name").null();
  w.key("default_workspace_id").uuid(default_workspace_id);
  w.key("newsletter_updates").null().key("personal_emails").null().end_object();
  return out;
}

std::string create_service_account_body(std::string_view name, const std::optional<std::string>& description) {
  std::string out;
  BodyWriter w(out);
  w.begin_object().key("name").string(name).key("description");
  // The key is already written, so exactly one value has to follow. No description gives null,
  // whereas a present but empty one gives "".
  description ? w.string(*description) : w.null();
  w.end_object();
  return out;
}

}  // namespace client_core::client_control_plane
