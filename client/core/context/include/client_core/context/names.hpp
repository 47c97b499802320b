#pragma once
// A typed organization or workspace name turned into the one record it
// names. The command line and the module share the steps (list with a name
// filter, keep the records whose folded name equals the folded typed name,
// exactly one must be left); they differ in how names fold, what filter the
// service is sent and how a miss or an ambiguity is worded, which a
// NamePolicy holds. The service's own filter only narrows the listing and is
// never relied upon.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "api_models/organization.hpp"
#include "api_models/workspace.hpp"
#include "client_core/client_control_plane/api.hpp"
#include "client_core/error.hpp"

namespace client_core::context {

using client_control_plane::ControlPlaneApi;
using contract_utils::Uuid;

// The full lower-case mapping of every character (U+0130 becomes "i̇", a
// capital sigma at the end of a word the final sigma). Invalid UTF-8 bytes
// are kept as they are.
std::string lower_case(std::string_view text);

struct NamePolicy {
  std::string (*fold)(std::string_view text);
  // The listing is filtered by the folded name, else by the name as typed.
  bool filter_folded = false;
  // The failure texts; `name` is the name as typed.
  std::string (*no_organization)(std::string_view name);
  std::string (*many_organizations)(std::string_view name, const std::vector<Uuid>& ids);
  std::string (*no_workspace)(std::string_view name);
  std::string (*many_workspaces)(std::string_view name);

  bool matches(std::string_view typed, std::string_view name) const { return fold(typed) == fold(name); }
};

// The command line's rule: full Unicode lower case, the folded name as the filter, texts that point at `oc` commands.
extern const NamePolicy kCommandLineNames;
// The module's rule: ASCII letters folded, the name as typed as the filter, quoted names in the texts.
extern const NamePolicy kModuleNames;

// The one organization whose name matches; a miss or an ambiguity is an
// Other error with the policy's text, a failed listing its own error.
asio::awaitable<Result<api_models::OrganizationModel>> find_organization(std::shared_ptr<ControlPlaneApi> client,
                                                                         std::string name, const NamePolicy& policy);
// The same for a workspace, among the workspaces of one organization when
// an id is given, else of all the user's organizations.
asio::awaitable<Result<api_models::WorkspaceModel>> find_workspace(std::shared_ptr<ControlPlaneApi> client,
                                                                   std::string name,
                                                                   std::optional<Uuid> organization_id,
                                                                   const NamePolicy& policy);

}  // namespace client_core::context
