#pragma once
// Request bodies that the transport's own callers write.

#include <string>

#include "contract_utils/uuid.hpp"

namespace ostrel_backend_client::client {

// The body of the three workspace-creating calls.
struct CreateWorkspaceModel {
  contract_utils::Uuid organization_id;
  std::string name;
};

// {"organization_id":"<uuid>","name":"<text>"}, compact, in that order.
std::string write_create_workspace(const CreateWorkspaceModel& body);

}  // namespace ostrel_backend_client::client
