#pragma once
// The organization record: the unit that owns workspaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_models/pagination.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/reader.hpp"

namespace api_models {

enum class OrganizationTierModel : std::uint8_t { FreeTier, PayAsYouGo };
// Superseded by the tier; still required on reading, as the service sends it.
enum class OrganizationSubscriptionStateModel : std::uint8_t { PreTrial, Trial, TrialExpired, Subscribing, Subscribed, Unsubscribed };

std::string_view as_str(OrganizationTierModel v);
std::string_view as_str(OrganizationSubscriptionStateModel v);

struct OrganizationModel {
  contract_utils::Uuid id;
  std::string name;
  std::string description;
  std::optional<std::string> avatar_url;  // key required; null and "" give none
  contract_utils::Uuid creator_id;
  OrganizationSubscriptionStateModel subscription_state = OrganizationSubscriptionStateModel::PreTrial;
  std::optional<json_reader::DateTime> trial_started_at;
  std::optional<json_reader::DateTime> trial_expires_at;
  OrganizationTierModel tier = OrganizationTierModel::FreeTier;
  json_reader::DateTime created_at;
  json_reader::DateTime updated_at;
  std::optional<json_reader::DateTime> deleted_at;
  friend bool operator==(const OrganizationModel&, const OrganizationModel&) = default;
};

json_reader::Result<OrganizationModel> read_organization(json_reader::Reader& r);
json_reader::Result<Paginated<OrganizationModel>> read_organization_page(json_reader::Reader& r);

}  // namespace api_models
