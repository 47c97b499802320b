#pragma once
// The control plane's record of the signed-in user. (The observatory's
// one-field user of query details is `api_models::observatory::UserModel`.)

#include <optional>
#include <string>

#include "contract_utils/uuid.hpp"
#include "json_reader/reader.hpp"

namespace api_models {

struct UserModel {
  contract_utils::Uuid id;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> avatar_url;  // key required; null and "" give none
  std::optional<contract_utils::Uuid> default_workspace_id;
  bool newsletter_updates = false;
  bool personal_emails = false;
  friend bool operator==(const UserModel&, const UserModel&) = default;
};

json_reader::Result<UserModel> read_user(json_reader::Reader& r);

}  // namespace api_models
