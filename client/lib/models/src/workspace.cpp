// The workspace, AWS connection, organization, user and service-account classes.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {

using api_models::DeleteWorkspaceModel;
using api_models::OrganizationModel;
using api_models::UserModel;
using api_models::WorkspaceModel;
using api_models::WorkspaceWithUrlModel;
using ccp::WorkspaceAPITokenModel;
using ccp::WorkspaceApiTokenWithNameModel;
using ccp::WorkspaceAwsConnectionModel;
using ccp::WorkspaceAwsStackModel;
using ccp::WorkspaceSetupUrlModel;

// Binds the records for workspaces, their AWS setup, organizations, users and API tokens to Python
// classes. Each table maps a Python property name to one member of the record through the field
// getter, and no class here passes a constructor list. Only members listed in a table get a
// property, so adding one to a C++ record does not by itself make it visible in Python. The two
// token classes differ in this way: WorkspaceApiToken has the username and api_secret, while
// WorkspaceApiTokenWithNameModel has a name and neither of those. Most Python names equal the C++
// ones, but WorkspaceAPITokenModel appears as WorkspaceApiToken.
OZ_MODEL_CLASS(WorkspaceModel, "WorkspaceModel", nullptr,
               {py::property<&field<&WorkspaceModel::id>>("id", "Workspace ID -> UUID v7"),
                py::property<&field<&WorkspaceModel::organization_id>>("organization_id", "Organization ID"),
                py::property<&field<&WorkspaceModel::name>>("name", "Workspace Name"),
                py::property<&field<&WorkspaceModel::description>>("description", "Workspace Description"),
                py::property<&field<&WorkspaceModel::deployment>>("deployment"),
                py::property<&field<&WorkspaceModel::creator_id>>("creator_id", "User who owns the Workspace"),
                py::property<&field<&WorkspaceModel::status>>("status"),
                py::property<&field<&WorkspaceModel::idle_timeout_mins>>(
                    "idle_timeout_mins", "The time a cluster can be idle before it will be automatically killed"),
                py::property<&field<&WorkspaceModel::created_at>>("created_at", "Creation timestamp"),
                py::property<&field<&WorkspaceModel::updated_at>>("updated_at", "Last update timestamp"),
                py::property<&field<&WorkspaceModel::deleted_at>>("deleted_at")})

OZ_MODEL_CLASS(WorkspaceWithUrlModel, "WorkspaceWithUrlModel", nullptr,
               {py::property<&field<&WorkspaceWithUrlModel::workspace>>("workspace"),
                py::property<&field<&WorkspaceWithUrlModel::full_url>>("full_url"),
                py::property<&field<&WorkspaceWithUrlModel::barebones_url>>("barebones_url")})

OZ_MODEL_CLASS(WorkspaceSetupUrlModel, "WorkspaceSetupUrlModel", nullptr,
               {py::property<&field<&WorkspaceSetupUrlModel::full_setup_url>>("full_setup_url"),
                py::property<&field<&WorkspaceSetupUrlModel::barebones_setup_url>>("barebones_setup_url"),
                py::property<&field<&WorkspaceSetupUrlModel::full_template_url>>("full_template_url"),
                py::property<&field<&WorkspaceSetupUrlModel::barebones_template_url>>("barebones_template_url")})

OZ_MODEL_CLASS(DeleteWorkspaceModel, "DeleteWorkspaceModel",
               "The ZurudFormation stack a delete leaves behind. Remove it to finish the teardown.",
               {py::property<&field<&DeleteWorkspaceModel::stack_name>>("stack_name"),
                py::property<&field<&DeleteWorkspaceModel::url>>("url")})

// The record's other seven fields stay inside the object.
OZ_MODEL_CLASS(WorkspaceAwsConnectionModel, "WorkspaceAwsConnectionModel",
               "A workspace's AWS connection as one resource. The fields are filled in as the\nZurudFormation stack "
               "progresses, so everything except the status is optional.",
               {py::property<&field<&WorkspaceAwsConnectionModel::status>>("status"),
                py::property<&field<&WorkspaceAwsConnectionModel::console_url>>("console_url")})

OZ_MODEL_CLASS(WorkspaceAwsStackModel, "WorkspaceAwsStackModel", nullptr,
               {py::property<&field<&WorkspaceAwsStackModel::workspace_id>>("workspace_id"),
                py::property<&field<&WorkspaceAwsStackModel::console_url>>("console_url")})

OZ_MODEL_CLASS(OrganizationModel, "OrganizationModel", nullptr,
               {py::property<&field<&OrganizationModel::id>>("id"),
                py::property<&field<&OrganizationModel::name>>("name"),
                py::property<&field<&OrganizationModel::description>>("description"),
                py::property<&field<&OrganizationModel::avatar_url>>("avatar_url"),
                py::property<&field<&OrganizationModel::creator_id>>("creator_id"),
                py::property<&field<&OrganizationModel::subscription_state>>("subscription_state"),
                py::property<&field<&OrganizationModel::trial_started_at>>("trial_started_at"),
                py::property<&field<&OrganizationModel::trial_expires_at>>("trial_expires_at"),
                py::property<&field<&OrganizationModel::tier>>("tier"),
                py::property<&field<&OrganizationModel::created_at>>("created_at"),
                py::property<&field<&OrganizationModel::updated_at>>("updated_at"),
                py::property<&field<&OrganizationModel::deleted_at>>("deleted_at")})

OZ_MODEL_CLASS(UserModel, "UserModel", nullptr,
               {py::property<&field<&UserModel::id>>("id"),
                py::property<&field<&UserModel::email>>("email"),
                py::property<&field<&UserModel::first_name>>("first_name"),
                py::property<&field<&UserModel::last_name>>("last_name"),
                py::property<&field<&UserModel::avatar_url>>("avatar_url"),
                py::property<&field<&UserModel::default_workspace_id>>("default_workspace_id"),
                py::property<&field<&UserModel::newsletter_updates>>("newsletter_updates"),
                py::property<&field<&UserModel::personal_emails>>("personal_emails")})

OZ_MODEL_CLASS(WorkspaceAPITokenModel, "WorkspaceApiToken", nullptr,
               {py::property<&field<&WorkspaceAPITokenModel::id>>("id"),
                py::property<&field<&WorkspaceAPITokenModel::username>>("username"),
                py::property<&field<&WorkspaceAPITokenModel::api_secret>>("api_secret"),
                py::property<&field<&WorkspaceAPITokenModel::workspace_id>>("workspace_id"),
                py::property<&field<&WorkspaceAPITokenModel::description>>("description"),
                py::property<&field<&WorkspaceAPITokenModel::created_at>>("created_at")})

OZ_MODEL_CLASS(WorkspaceApiTokenWithNameModel, "WorkspaceApiTokenWithNameModel", nullptr,
               {py::property<&field<&WorkspaceApiTokenWithNameModel::id>>("id", "Workspace token id"),
                py::property<&field<&WorkspaceApiTokenWithNameModel::workspace_id>>("workspace_id", "Workspace ID"),
                py::property<&field<&WorkspaceApiTokenWithNameModel::description>>(
                    "description", "Description given to token"),
                py::property<&field<&WorkspaceApiTokenWithNameModel::created_at>>(
                    "created_at", "Creation date of token"),
                py::property<&field<&WorkspaceApiTokenWithNameModel::name>>("name", "Name")})

}  // namespace ostrel_zurud::models
