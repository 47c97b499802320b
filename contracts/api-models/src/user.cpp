/*
 * Reads a UserModel from JSON through a table of eight fields passed to read_record, in the order
 * the array form uses.
 */
#include "api_models/user.hpp"

#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

Result<UserModel> read_user(Reader& r) {
  using U = UserModel;
  // `avatar_url` must be present, yet null or "" leaves it without a value. An empty `email` is
  // kept as an empty string, so the two readers are not interchangeable.
  const RecordSpec<U>& spec = OZ_AT_LOAD(
      RecordSpec<U>{"struct UserModel",
                    {required("id", &U::id, read_uuid),
                     optional("email", &U::email, read_string),
                     optional("first_name", &U::first_name, read_string),
                     optional("last_name", &U::last_name, read_string),
                     required("avatar_url", &U::avatar_url, read_nonempty_string_or_null),
                     optional("default_workspace_id", &U::default_workspace_id, read_uuid),
                     required("newsletter_updates", &U::newsletter_updates, read_bool),
                     required("personal_emails", &U::personal_emails, read_bool)}});
  return read_record(r, spec);
}

}  // namespace api_models
