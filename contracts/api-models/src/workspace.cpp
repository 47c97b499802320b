/*
 * Reads workspaces and their related records from JSON and converts three enums to and from text.
 * Name lists and field tables describe the data, and the generic readers walk them. The workspace
 * table is shared: read_workspace uses it alone, a page applies that reader to its elements, and
 * the record with URLs merges it with fields of its own.
 */
#include "api_models/workspace.hpp"

#include "contract_utils/try.hpp"
#include "json_reader/enum.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

namespace {

// Returns a reference, so the list has to outlive the call. The order of the names gives the
// enumerators' values: Aws is 0 and OnPrem is 1.
const EnumSpec& deployment_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("WorkspaceDeploymentModel", {"Aws", "OnPrem"}));
  return spec;
}
// "Pending", "Failed" and "Deleted" occur in the next list too, at other positions: Deleted is 4
// here and 3 there. An index is valid for its own list alone.
const EnumSpec& state_names() {
  const EnumSpec& spec = OZ_AT_LOAD(
      EnumSpec("WorkspaceStateModel", {"Uninitialized", "Pending", "Active", "Failed", "Deleted"}));
  return spec;
}
const EnumSpec& aws_status_names() {
  const EnumSpec& spec = OZ_AT_LOAD(
      EnumSpec("AwsConnectionStatusModel", {"Pending", "Completed", "Failed", "Deleted"}));
  return spec;
}

// Kept in a function of its own because two readers need it. A change to a field here alters both
// the plain workspace and the one with URLs. `deleted_at` is the one field that may be missing.
// The order is that of the array form.
const RecordSpec<WorkspaceModel>& workspace_spec() {
  using W = WorkspaceModel;
  const RecordSpec<W>& spec = OZ_AT_LOAD(
      RecordSpec<W>{"struct WorkspaceModel",
                    {required("id", &W::id, read_uuid),
                     required("organization_id", &W::organization_id, read_uuid),
                     required("name", &W::name, read_string),
                     required("description", &W::description, read_string),
                     required("deployment", &W::deployment, read_workspace_deployment),
                     required("creator_id", &W::creator_id, read_uuid),
                     required("status", &W::status, read_workspace_state),
                     required("idle_timeout_mins", &W::idle_timeout_mins, read_i32),
                     required("created_at", &W::created_at, read_datetime),
                     required("updated_at", &W::updated_at, read_datetime),
                     optional("deleted_at", &W::deleted_at, read_datetime)}});
  return spec;
}

}  // namespace

std::string_view as_str(WorkspaceDeploymentModel v) { return deployment_names().name_of(static_cast<int>(v)); }
std::string_view as_str(WorkspaceStateModel v) { return state_names().name_of(static_cast<int>(v)); }
std::string_view as_str(AwsConnectionStatusModel v) { return aws_status_names().name_of(static_cast<int>(v)); }

Result<WorkspaceDeploymentModel> read_workspace_deployment(Reader& r) { return read_enum<WorkspaceDeploymentModel>(r, deployment_names()); }
Result<WorkspaceStateModel> read_workspace_state(Reader& r) { return read_enum<WorkspaceStateModel>(r, state_names()); }
Result<AwsConnectionStatusModel> read_aws_connection_status(Reader& r) { return read_enum<AwsConnectionStatusModel>(r, aws_status_names()); }

Result<WorkspaceModel> read_workspace(Reader& r) { return read_record(r, workspace_spec()); }

// Passes read_workspace as the element reader, so a bad element fails the page.
Result<Paginated<WorkspaceModel>> read_workspace_page(Reader& r) {
  return read_paginated<WorkspaceModel>(r, read_workspace);
}

Result<DeleteWorkspaceModel> read_delete_workspace(Reader& r) {
  using D = DeleteWorkspaceModel;
  const RecordSpec<D>& spec = OZ_AT_LOAD(
      RecordSpec<D>{"struct DeleteWorkspaceModel",
                    {required("stack_name", &D::stack_name, read_string), required("url", &D::url, read_string)}});
  return read_record(r, spec);
}

Result<WorkspaceWithUrlModel> read_workspace_with_url(Reader& r) {
  using W = WorkspaceWithUrlModel;
  // Holds just the two additional fields. `full_url` is filled from the key `url` or its alias
  // `full_url`; giving both counts as a duplicate of `url`.
  const RecordSpec<W>& own = OZ_AT_LOAD(
      RecordSpec<W>{"struct WorkspaceWithUrlModel",
                    {with_aliases(required("url", &W::full_url, read_string), {"full_url"}),
                     required("barebones_url", &W::barebones_url, read_string)},
                    false});
  // The workspace's keys sit beside the URLs in one flat object, not under a `workspace` key. The
  // callback reads them into the nested member through the shared table.
  return read_merged(r, own, [](PartReader& parts, W& rec) -> Status {
    rec.workspace = OZ_TRY(parts.read(workspace_spec()));
    return {};
  });
}

}  // namespace api_models
