#pragma once
// The parsed command line: plain records that own their texts.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client_core/context/compute_rules.hpp"
#include "contract_utils/uuid.hpp"

namespace client_cli {

using contract_utils::Uuid;

// Names an existing workspace, within an organization when one is given.
struct WorkspaceRef {
  std::optional<std::string> organization_name;
  std::string workspace_name;
  friend bool operator==(const WorkspaceRef&, const WorkspaceRef&) = default;
};

// One --env-override: a non-empty key without "=", a non-empty value.
struct EnvOverride {
  std::string key;
  std::string value;
  friend bool operator==(const EnvOverride&, const EnvOverride&) = default;
};

// A command group's records: `XCommand::Y` is the record of its subcommand
// `y`, and `XArgs` the group's own, holding the one given. The group's row
// in the tree has a row for each alternative, in this order, or does not
// compile (src/command_group.hpp).

struct OrganizationCommand {
  struct List {};
  struct Setup {
    std::optional<std::string> name;
  };
  struct Delete {
    std::string name;
  };
  struct Details {
    std::string name;
  };
};
struct OrganizationArgs {
  std::variant<OrganizationCommand::List, OrganizationCommand::Setup, OrganizationCommand::Delete,
               OrganizationCommand::Details>
      command;
};

struct WorkspaceAwsCommand {
  struct Connect {
    WorkspaceRef workspace;
    bool no_verify = false;
  };
  struct Disconnect {
    WorkspaceRef workspace;
  };
  struct Verify {
    WorkspaceRef workspace;
  };
};
struct WorkspaceAwsArgs {
  std::variant<WorkspaceAwsCommand::Connect, WorkspaceAwsCommand::Disconnect, WorkspaceAwsCommand::Verify> command;
};

struct WorkspaceCommand {
  struct List {
    std::optional<std::string> organization_name;
  };
  struct Create {
    WorkspaceRef workspace;
    bool connect_aws = false;
    bool no_verify = false;
  };
  struct Aws {
    WorkspaceAwsArgs args;
  };
  struct Verify {
    WorkspaceRef workspace;
  };
  struct Delete {
    WorkspaceRef workspace;
  };
  struct Details {
    WorkspaceRef workspace;
  };
};
struct WorkspaceArgs {
  std::variant<WorkspaceCommand::List, WorkspaceCommand::Create, WorkspaceCommand::Aws, WorkspaceCommand::Verify,
               WorkspaceCommand::Delete, WorkspaceCommand::Details>
      command;
};

struct ComputeCommand {
  struct List {
    std::optional<std::string> organization_name;
    std::optional<std::string> workspace_name;
  };
  // The sizing record of every compute start; the command line fills its
  // cpus, memory, instance type, storage and cluster size (1 when not given).
  struct Start : client_core::context::ComputeContext {
    Start() { cluster_size = 1; }
    WorkspaceRef workspace;
    std::vector<EnvOverride> env_override;
    bool wait = false;
  };
  struct Stop {
    WorkspaceRef workspace;
    Uuid id;
  };
  struct Details {
    WorkspaceRef workspace;
    Uuid id;
  };
};
struct ComputeArgs {
  std::variant<ComputeCommand::List, ComputeCommand::Start, ComputeCommand::Stop, ComputeCommand::Details> command;
};

struct ServiceAccountCommand {
  struct Create {
    WorkspaceRef workspace;
    std::string name;
    std::optional<std::string> description;
  };
};
struct ServiceAccountArgs {
  std::variant<ServiceAccountCommand::Create> command;
};

struct Commands {
  struct Authenticate {};
  struct Login {};
  std::variant<Authenticate, Login, OrganizationArgs, WorkspaceArgs, ComputeArgs, ServiceAccountArgs> command;
};

struct Cli {
  bool verbose = false;
  std::optional<std::string> token;
  std::optional<Commands> command;
};

}  // namespace client_cli
