/*
 * Builders fill in model records with fixed values, taking each id from a small number, so a test
 * can name the same record again with uuid_of. A Harness scripts the fake API through its setters,
 * hands commands a context from ctx(), runs the resulting coroutine to completion with run() and
 * exposes the printed text through out(). A test installs the answers it needs before running the
 * command that asks for them.
 */
#pragma once
// What the tests of the command groups share: records of the control plane
// and a harness that runs a command against a scripted ControlPlaneApi with
// a captured terminal.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_cli/commands.hpp"
#include "oz_test/fake_api.hpp"

namespace client_cli::test_support {

using namespace std::chrono_literals;
namespace am = api_models;
using am::AwsConnectionStatusModel;
using oz_test::FakeApi;
using oz_test::run_sync;
using oz_test::uuid_of;

inline am::OrganizationModel org(std::string name, std::uint8_t n = 1) {
  am::OrganizationModel o;
  o.id = uuid_of(n);
  o.name = std::move(name);
  o.created_at = json_reader::DateTime::from_civil(2025, 3, 1, 14, 5, 9, 120'000'000);
  return o;
}

inline am::WorkspaceModel ws(std::string name, std::uint8_t n = 10, std::uint8_t org_n = 1) {
  am::WorkspaceModel w;
  w.id = uuid_of(n);
  w.organization_id = uuid_of(org_n);
  w.name = std::move(name);
  w.idle_timeout_mins = -5;
  w.created_at = json_reader::DateTime::from_civil(2024, 5, 1, 10);
  return w;
}

inline WorkspaceAwsConnectionModel connection(AwsConnectionStatusModel s, std::optional<std::string> url = std::nullopt) {
  WorkspaceAwsConnectionModel c;
  c.status = s;
  c.console_url = std::move(url);
  return c;
}

inline Result<WorkspaceAwsConnectionModel> not_found() { return tl::unexpected(ClientError::status(404, "u", "")); }

// The terminal points at this object's output and its callbacks capture this, so a Harness has to
// stay in place and outlive every context and command made from it.
struct Harness {
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  CaptureOutput output;
  Terminal term;
  std::vector<std::string> opened;
  // Left empty, the prompt fails with the invalid UTF-8 error set up in the constructor; an empty
  // string counts as typed input.
  std::optional<std::string> typed;  // what the prompt reads
  Harness() {
    term.output = &output;
    // Waits of a few milliseconds let polling commands run their real loops without slowing the
    // tests.
    term.waits = {1ms, 100ms, 1ms, 1ms, 10ms};
    term.open_browser = [this](std::string url) -> asio::awaitable<tl::expected<void, std::string>> {
      opened.push_back(url);
      co_return tl::expected<void, std::string>{};
    };
    term.read_line = [this]() -> asio::awaitable<tl::expected<std::string, std::string>> {
      if (!typed) co_return tl::unexpected(std::string("stream did not contain valid UTF-8"));
      co_return *typed;
    };
    term.python_version = {3, 11, 4};
    term.host_version = *version_number::Version::parse("1.30.0");
  }
  CommandContext ctx() { return CommandContext{api, &term}; }
  void orgs(std::vector<am::OrganizationModel> list) {
    api->on_list_organizations = [list](std::optional<std::string>) -> Result<std::vector<am::OrganizationModel>> {
      return list;
    };
  }
  // A null organization id lets every workspace through, otherwise only those of that organization
  // are answered. ws() puts its records in organization 1 by default.
  void workspaces(std::vector<am::WorkspaceModel> list) {
    api->on_list_workspaces = [list](std::optional<std::string>,
                                     std::optional<Uuid> o) -> Result<std::vector<am::WorkspaceModel>> {
      std::vector<am::WorkspaceModel> out;
      for (const auto& w : list)
        if (!o || w.organization_id == *o) out.push_back(w);
      return out;
    };
  }
  // The connection reads answer these in turn, the last from then on.
  void connections(std::vector<std::optional<AwsConnectionStatusModel>> seq, std::optional<std::string> url = {}) {
    // The counter is shared rather than held by value, so copies of the callback keep advancing
    // one sequence.
    auto i = std::make_shared<std::size_t>(0);
    api->on_get_workspace_aws_connection = [seq, i, url](Uuid) -> Result<WorkspaceAwsConnectionModel> {
      // With two entries the calls read indexes 0, 1, 1 and so on. The sequence needs at least one
      // entry, because the last index is size minus one. An empty entry answers with the 404
      // error.
      const auto s = seq[std::min(*i, seq.size() - 1)];
      ++*i;
      if (!s) return not_found();
      return connection(*s, url);
    };
  }
  Result<Unit> run(Op<Unit> op) { return run_sync(std::move(op)); }
  std::string out() const { return output.stdout_text(); }
};

inline WorkspaceRef ref(std::string name, std::optional<std::string> o = std::nullopt) { return {std::move(o), std::move(name)}; }

}  // namespace client_cli::test_support
