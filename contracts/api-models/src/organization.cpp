/*
 * Turns JSON into organizations, either one record or a page of them, and turns the two enums back
 * into text. Each enum has one name table, used both for reading and by as_str, so the two
 * directions can't drift apart. The page reader applies the single-record reader to its elements.
 */
#include "api_models/organization.hpp"

#include "json_reader/enum.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

namespace {

// Names and enumerators are linked by number, because as_str looks a name up by the enumerator's
// integer value. Adding or reordering names has to go together with the same change in the enum.
const EnumSpec& tier_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("OrganizationTierModel", {"FreeTier", "PayAsYouGo"}));
  return spec;
}
const EnumSpec& subscription_names() {
  const EnumSpec& spec = OZ_AT_LOAD(
      EnumSpec("OrganizationSubscriptionStateModel",
               {"PreTrial", "Trial", "TrialExpired", "Subscribing", "Subscribed", "Unsubscribed"}));
  return spec;
}

// Binds the name table, giving a function that takes just a Reader, the shape the field table
// below needs.
Result<OrganizationTierModel> read_tier(Reader& r) { return read_enum<OrganizationTierModel>(r, tier_names()); }
Result<OrganizationSubscriptionStateModel> read_subscription(Reader& r) {
  return read_enum<OrganizationSubscriptionStateModel>(r, subscription_names());
}

}  // namespace

std::string_view as_str(OrganizationTierModel v) { return tier_names().name_of(static_cast<int>(v)); }
std::string_view as_str(OrganizationSubscriptionStateModel v) { return subscription_names().name_of(static_cast<int>(v)); }

Result<OrganizationModel> read_organization(Reader& r) {
  using O = OrganizationModel;
  // Entry order is the positional order of the array form. The trial dates and deleted_at may be
  // absent; the other fields must be given.
  const RecordSpec<O>& spec = OZ_AT_LOAD(
      RecordSpec<O>{"struct OrganizationModel",
                    {required("id", &O::id, read_uuid),
                     required("name", &O::name, read_string),
                     required("description", &O::description, read_string),
                     required("avatar_url", &O::avatar_url, read_nonempty_string_or_null),
                     required("creator_id", &O::creator_id, read_uuid),
                     required("subscription_state", &O::subscription_state, read_subscription),
                     optional("trial_started_at", &O::trial_started_at, read_datetime),
                     optional("trial_expires_at", &O::trial_expires_at, read_datetime),
                     required("tier", &O::tier, read_tier),
                     required("created_at", &O::created_at, read_datetime),
                     required("updated_at", &O::updated_at, read_datetime),
                     optional("deleted_at", &O::deleted_at, read_datetime)}});
  return read_record(r, spec);
}

Result<Paginated<OrganizationModel>> read_organization_page(Reader& r) {
  // A fault in one organization therefore fails the whole page.
  return read_paginated<OrganizationModel>(r, read_organization);
}

}  // namespace api_models
