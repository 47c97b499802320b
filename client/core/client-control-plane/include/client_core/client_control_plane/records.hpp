#pragma once
// The records that only the control-plane operations read and write: AWS
// set-up links and stacks, the AWS connection, a cluster's public addresses,
// service accounts, and the small request bodies. The shared REST records
// (workspaces, clusters, manifests, queries, ...) live in api_models.
//
// Readers follow the strict rules of json_reader; writers give compact JSON
// with a fixed member order and null for an absent value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_models/compute.hpp"
#include "api_models/compute_requests.hpp"
#include "api_models/report.hpp"
#include "api_models/workspace.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/reader.hpp"

namespace client_core::client_control_plane {

using contract_utils::Uuid;
using json_reader::DateTime;

// The body of creating a workspace, an AWS workspace and an on-premises one.
struct CreateWorkspaceBody {
  Uuid organization_id;
  std::string name;
  friend bool operator==(const CreateWorkspaceBody&, const CreateWorkspaceBody&) = default;
};

struct WorkspaceSetupUrlModel {
  std::string full_setup_url;  // "setup_url", also "full_setup_url"
  std::string barebones_setup_url;
  std::string full_template_url;  // "template_url", also "full_template_url"
  std::string barebones_template_url;
  friend bool operator==(const WorkspaceSetupUrlModel&, const WorkspaceSetupUrlModel&) = default;
};

struct WorkspaceAwsStackModel {
  Uuid workspace_id;
  std::string console_url;
  friend bool operator==(const WorkspaceAwsStackModel&, const WorkspaceAwsStackModel&) = default;
};

struct WorkspaceAwsConnectionModel {
  Uuid workspace_id;
  api_models::AwsConnectionStatusModel status = api_models::AwsConnectionStatusModel::Pending;
  std::optional<std::string> console_url;
  std::optional<std::string> stack_name;
  std::optional<std::string> region;
  std::optional<std::string> account_id;
  std::optional<std::string> worker_role_arn;
  std::optional<std::string> cfn_template_version;
  std::string latest_cfn_template_version;
  friend bool operator==(const WorkspaceAwsConnectionModel&, const WorkspaceAwsConnectionModel&) = default;
};

struct ComputeClusterPublicInfoModel {
  Uuid cluster_id;
  std::string public_address;
  std::string public_server_key;
  api_models::ComputeClusterEndpointModel scheduler;
  api_models::ComputeClusterEndpointModel observatory;
  friend bool operator==(const ComputeClusterPublicInfoModel&, const ComputeClusterPublicInfoModel&) = default;
};

// One service account as the list answer gives it.
struct WorkspaceApiTokenWithNameModel {
  Uuid id;
  Uuid workspace_id;
  std::optional<std::string> description;
  DateTime created_at;
  std::string name;
  friend bool operator==(const WorkspaceApiTokenWithNameModel&, const WorkspaceApiTokenWithNameModel&) = default;
};

// A created service account. `api_secret` is handed out only here; nothing
// in this library writes it anywhere.
struct WorkspaceAPITokenModel {
  Uuid id;
  Uuid username;
  std::string api_secret;
  Uuid workspace_id;
  std::optional<std::string> description;
  DateTime created_at;
  friend bool operator==(const WorkspaceAPITokenModel&, const WorkspaceAPITokenModel&) = default;
};

// Filters of a workspace's query listing.
struct QueryListFilter {
  std::optional<Uuid> cluster_id;
  std::optional<Uuid> user_id;
};

// The argument of an update report: plans as compact JSON texts (none: null).
struct QueryUpdateModel {
  DateTime timestamp;
  std::optional<api_models::PlanReport> plan;
  std::optional<std::vector<api_models::NodeMetricsReport>> metrics;
  bool is_final = false;
};

json_reader::Result<WorkspaceSetupUrlModel> read_workspace_setup_url(json_reader::Reader& r);
json_reader::Result<WorkspaceAwsStackModel> read_workspace_aws_stack(json_reader::Reader& r);
json_reader::Result<WorkspaceAwsConnectionModel> read_workspace_aws_connection(json_reader::Reader& r);
json_reader::Result<ComputeClusterPublicInfoModel> read_compute_cluster_public_info(json_reader::Reader& r);
json_reader::Result<WorkspaceApiTokenWithNameModel> read_workspace_api_token_with_name(json_reader::Reader& r);
json_reader::Result<std::vector<WorkspaceApiTokenWithNameModel>> read_workspace_api_token_list(json_reader::Reader& r);
json_reader::Result<WorkspaceAPITokenModel> read_workspace_api_token(json_reader::Reader& r);

// The answer of reading a workspace's cluster defaults: null means none. The
// numbers are read as they come, negative ones too; whoever turns them into
// sizes checks them there.
json_reader::Result<std::optional<api_models::WorkspaceClusterDefaultsModel>> read_cluster_defaults_answer(
    json_reader::Reader& r);

// Request bodies.
std::string create_workspace_body(const CreateWorkspaceBody& b);
std::string create_organization_body(std::string_view name);
// All five members of the user update, null but for the default workspace.
std::string update_user_body(const Uuid& default_workspace_id);
std::string create_service_account_body(std::string_view name, const std::optional<std::string>& description);

}  // namespace client_core::client_control_plane
