#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include "commands_test_support.hpp"

namespace {

using namespace client_cli;
using namespace client_cli::test_support;

TEST(ServiceAccount, LabelledBlock) {
  for (const bool with_description : {false, true}) {
    Harness h;
    h.workspaces({ws("main")});
    h.api->on_create_service_account = [](Uuid w, std::string, std::optional<std::string> d)
        -> Result<client_core::client_control_plane::WorkspaceAPITokenModel> {
      client_core::client_control_plane::WorkspaceAPITokenModel t;
      t.id = uuid_of(0x30);
      t.username = uuid_of(0x31);
      t.api_secret = "s3cret";
      t.workspace_id = w;
      t.description = d;
      t.created_at = json_reader::DateTime::from_civil(2024, 5, 1, 10);
      return t;
    };
    std::optional<std::string> description;
    if (with_description) description = "nightly";
    ASSERT_TRUE(h.run(service_account::run(h.ctx(), {ServiceAccountCommand::Create{ref("main"), "ci", description}})));
    EXPECT_EQ(h.out(), std::string("Service account created.\n"
                                   "ID:            00000000-0000-0000-0000-000000000030\n"
                                   "API client ID: 00000000-0000-0000-0000-000000000031\n"
                                   "API secret:    s3cret\n"
                                   "Workspace ID:  00000000-0000-0000-0000-00000000000a\n"
                                   "Created at:    2024-05-01 10:00:00 UTC\n") +
                           (with_description ? "Description:   nightly\n" : "") +
                           "\nStore the API secret securely \xE2\x80\x94 it will not be shown again.\n");
  }
}

}  // namespace
