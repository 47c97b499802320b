/*
 * Declares the workspace value types, their enums and the readers that build them from JSON. Each
 * enum comes with an `as_str` overload for its text and a reader for the way back.
 * `WorkspaceModel` is the core record: it is read alone, as the element of a page, or as a part of
 * `WorkspaceWithUrlModel`.
 */
#pragma once
// Workspace records: the workspace itself, the answer to deleting one, the
// answer to creating an AWS workspace (the workspace flattened beside its two
// set-up links) and the state of a workspace's AWS connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_models/pagination.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/reader.hpp"

namespace api_models {

using contract_utils::Uuid;
using json_reader::DateTime;

enum class WorkspaceDeploymentModel : std::uint8_t { Aws, OnPrem };
enum class WorkspaceStateModel : std::uint8_t { Uninitialized, Pending, Active, Failed, Deleted };
// Shares some names with `WorkspaceStateModel` but not their numbers: Pending is 0 here and 1
// there, Failed 2 and 3, Deleted 3 and 4. Convert between the two by name, never by casting.
enum class AwsConnectionStatusModel : std::uint8_t { Pending, Completed, Failed, Deleted };

std::string_view as_str(WorkspaceDeploymentModel v);
std::string_view as_str(WorkspaceStateModel v);
std::string_view as_str(AwsConnectionStatusModel v);

struct WorkspaceModel {
  Uuid id;
  Uuid organization_id;
  std::string name;
  std::string description;
  WorkspaceDeploymentModel deployment = WorkspaceDeploymentModel::Aws;
  Uuid creator_id;
  WorkspaceStateModel status = WorkspaceStateModel::Uninitialized;
  // Signed, and the type sets no lower bound, so code using it must be ready for zero and negative
  // values.
  std::int32_t idle_timeout_mins = 0;
  DateTime created_at;
  DateTime updated_at;
  std::optional<DateTime> deleted_at;
  friend bool operator==(const WorkspaceModel&, const WorkspaceModel&) = default;
};

struct DeleteWorkspaceModel {
  std::string stack_name;
  std::string url;
  friend bool operator==(const DeleteWorkspaceModel&, const DeleteWorkspaceModel&) = default;
};

// The workspace is a nested member here, while in the JSON its keys stand beside the two link keys
// in one object.
struct WorkspaceWithUrlModel {
  WorkspaceModel workspace;
  std::string full_url;  // key "url", "full_url" accepted as well
  std::string barebones_url;
  friend bool operator==(const WorkspaceWithUrlModel&, const WorkspaceWithUrlModel&) = default;
};

json_reader::Result<WorkspaceDeploymentModel> read_workspace_deployment(json_reader::Reader& r);
json_reader::Result<WorkspaceStateModel> read_workspace_state(json_reader::Reader& r);
json_reader::Result<AwsConnectionStatusModel> read_aws_connection_status(json_reader::Reader& r);

json_reader::Result<WorkspaceModel> read_workspace(json_reader::Reader& r);
json_reader::Result<Paginated<WorkspaceModel>> read_workspace_page(json_reader::Reader& r);
json_reader::Result<DeleteWorkspaceModel> read_delete_workspace(json_reader::Reader& r);
json_reader::Result<WorkspaceWithUrlModel> read_workspace_with_url(json_reader::Reader& r);

}  // namespace api_models
