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

OZ_MODEL_CLASS(WorkspaceModel, "WorkspaceModel", nullptr,
               {{"id", "Workspace ID -> UUID v7", &field<&WorkspaceModel::id>},
                {"organization_id", "Organization ID", &field<&WorkspaceModel::organization_id>},
                {"name", "Workspace Name", &field<&WorkspaceModel::name>},
                {"description", "Workspace Description", &field<&WorkspaceModel::description>},
                {"deployment", nullptr, &field<&WorkspaceModel::deployment>},
                {"creator_id", "User who owns the Workspace", &field<&WorkspaceModel::creator_id>},
                {"status", nullptr, &field<&WorkspaceModel::status>},
                {"idle_timeout_mins", "The time a cluster can be idle before it will be automatically killed",
                 &field<&WorkspaceModel::idle_timeout_mins>},
                {"created_at", "Creation timestamp", &field<&WorkspaceModel::created_at>},
                {"updated_at", "Last update timestamp", &field<&WorkspaceModel::updated_at>},
                {"deleted_at", nullptr, &field<&WorkspaceModel::deleted_at>}})

OZ_MODEL_CLASS(WorkspaceWithUrlModel, "WorkspaceWithUrlModel", nullptr,
               {{"workspace", nullptr, &field<&WorkspaceWithUrlModel::workspace>},
                {"full_url", nullptr, &field<&WorkspaceWithUrlModel::full_url>},
                {"barebones_url", nullptr, &field<&WorkspaceWithUrlModel::barebones_url>}})

OZ_MODEL_CLASS(WorkspaceSetupUrlModel, "WorkspaceSetupUrlModel", nullptr,
               {{"full_setup_url", nullptr, &field<&WorkspaceSetupUrlModel::full_setup_url>},
                {"barebones_setup_url", nullptr, &field<&WorkspaceSetupUrlModel::barebones_setup_url>},
                {"full_template_url", nullptr, &field<&WorkspaceSetupUrlModel::full_template_url>},
                {"barebones_template_url", nullptr, &field<&WorkspaceSetupUrlModel::barebones_template_url>}})

OZ_MODEL_CLASS(DeleteWorkspaceModel, "DeleteWorkspaceModel",
               "The ZurudFormation stack a delete leaves behind. Remove it to finish the teardown.",
               {{"stack_name", nullptr, &field<&DeleteWorkspaceModel::stack_name>},
                {"url", nullptr, &field<&DeleteWorkspaceModel::url>}})

// The record's other seven fields stay inside the object.
OZ_MODEL_CLASS(WorkspaceAwsConnectionModel, "WorkspaceAwsConnectionModel",
               "A workspace's AWS connection as one resource. The fields are filled in as the\nZurudFormation stack "
               "progresses, so everything except the status is optional.",
               {{"status", nullptr, &field<&WorkspaceAwsConnectionModel::status>},
                {"console_url", nullptr, &field<&WorkspaceAwsConnectionModel::console_url>}})

OZ_MODEL_CLASS(WorkspaceAwsStackModel, "WorkspaceAwsStackModel", nullptr,
               {{"workspace_id", nullptr, &field<&WorkspaceAwsStackModel::workspace_id>},
                {"console_url", nullptr, &field<&WorkspaceAwsStackModel::console_url>}})

OZ_MODEL_CLASS(OrganizationModel, "OrganizationModel", nullptr,
               {{"id", nullptr, &field<&OrganizationModel::id>},
                {"name", nullptr, &field<&OrganizationModel::name>},
                {"description", nullptr, &field<&OrganizationModel::description>},
                {"avatar_url", nullptr, &field<&OrganizationModel::avatar_url>},
                {"creator_id", nullptr, &field<&OrganizationModel::creator_id>},
                {"subscription_state", nullptr, &field<&OrganizationModel::subscription_state>},
                {"trial_started_at", nullptr, &field<&OrganizationModel::trial_started_at>},
                {"trial_expires_at", nullptr, &field<&OrganizationModel::trial_expires_at>},
                {"tier", nullptr, &field<&OrganizationModel::tier>},
                {"created_at", nullptr, &field<&OrganizationModel::created_at>},
                {"updated_at", nullptr, &field<&OrganizationModel::updated_at>},
                {"deleted_at", nullptr, &field<&OrganizationModel::deleted_at>}})

OZ_MODEL_CLASS(UserModel, "UserModel", nullptr,
               {{"id", nullptr, &field<&UserModel::id>},
                {"email", nullptr, &field<&UserModel::email>},
                {"first_name", nullptr, &field<&UserModel::first_name>},
                {"last_name", nullptr, &field<&UserModel::last_name>},
                {"avatar_url", nullptr, &field<&UserModel::avatar_url>},
                {"default_workspace_id", nullptr, &field<&UserModel::default_workspace_id>},
                {"newsletter_updates", nullptr, &field<&UserModel::newsletter_updates>},
                {"personal_emails", nullptr, &field<&UserModel::personal_emails>}})

OZ_MODEL_CLASS(WorkspaceAPITokenModel, "WorkspaceApiToken", nullptr,
               {{"id", nullptr, &field<&WorkspaceAPITokenModel::id>},
                {"username", nullptr, &field<&WorkspaceAPITokenModel::username>},
                {"api_secret", nullptr, &field<&WorkspaceAPITokenModel::api_secret>},
                {"workspace_id", nullptr, &field<&WorkspaceAPITokenModel::workspace_id>},
                {"description", nullptr, &field<&WorkspaceAPITokenModel::description>},
                {"created_at", nullptr, &field<&WorkspaceAPITokenModel::created_at>}})

OZ_MODEL_CLASS(WorkspaceApiTokenWithNameModel, "WorkspaceApiTokenWithNameModel", nullptr,
               {{"id", "Workspace token id", &field<&WorkspaceApiTokenWithNameModel::id>},
                {"workspace_id", "Workspace ID", &field<&WorkspaceApiTokenWithNameModel::workspace_id>},
                {"description", "Description given to token", &field<&WorkspaceApiTokenWithNameModel::description>},
                {"created_at", "Creation date of token", &field<&WorkspaceApiTokenWithNameModel::created_at>},
                {"name", "Name", &field<&WorkspaceApiTokenWithNameModel::name>}})

}  // namespace ostrel_zurud::models
