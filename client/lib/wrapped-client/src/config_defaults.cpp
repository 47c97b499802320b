// The local defaults: user name, default workspace and organization, the
// reload of config.toml, and the lookups that turn names into stored ids.
// The purely local methods never wait on the runtime; their reads and saves
// of the file let go of the interpreter lock (process_life::blocking). The
// lookups run the whole frame.

#include "client_core/config.hpp"
#include "client_core/context/defaults.hpp"
#include "client_core/env.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

namespace cfg = client_core::config;

PyResult<Ref> raised(ClientError e) { return tl::unexpected(py::into_py_err(std::move(e))); }

// A failed save keeps the change in memory and is reported as the sign-in
// storage's failure; Ctrl-C during its wait for another process's save is
// raised as it is.
PyResult<Ref> saved(tl::expected<void, cfg::SaveFailure> r) {
  if (!r) return raised(cfg::save_error(std::move(r.error())));
  return py::none();
}

PyResult<Ref> set_username(Api, std::optional<std::string> username) {
  return saved(cfg::update([&](cfg::Config& c) { c.username = std::move(username); }, cfg::SaveWait::until_ctrl_c_too));
}

PyResult<Ref> reload_config(Api) {
  if (auto reloaded = cfg::reload(); !reloaded) return py::runtime_error(reloaded.error());
  return py::none();
}

// The environment's id when it reads as one, else the configuration's.
std::optional<Uuid> default_organization_id() {
  if (auto v = client_core::env::var("OSTREL_ZURUD_DEFAULT_ORGANIZATION_ID")) {
    if (auto id = Uuid::parse(cfg::trim_unicode_whitespace(*v))) return *id;
  }
  return cfg::config()->default_organization_id;
}

// Clears one stored default and saves.
template <auto Field>
PyResult<Ref> clear_default(Api) {
  return saved(cfg::update([](cfg::Config& c) { (c.*Field).reset(); }, cfg::SaveWait::until_ctrl_c_too));
}

// --- lookups against the server ------------------------------------------

struct Named {
  std::optional<std::string> name;
  std::optional<Uuid> id;
  bool given() const { return name || id; }
};

// Neither given: no selector; otherwise the checked one (both given is an error).
template <class Check>
PyResult<std::optional<cfg::OrganizationSelector>> optional_selector(Named n, Check check) {
  if (!n.given()) return std::optional<cfg::OrganizationSelector>{};
  return std::optional<cfg::OrganizationSelector>(OZ_TRY_MAP(check(std::move(n.name), n.id), py::into_py_err));
}

PyResult<Ref> set_default_workspace(Api api, std::optional<std::string> workspace_name,
                                    std::optional<Uuid> workspace_id, std::optional<std::string> organization_name,
                                    std::optional<Uuid> organization_id) {
  auto workspace = cfg::check_workspace_selector(std::move(workspace_name), workspace_id);
  if (!workspace) return raised(std::move(workspace.error()));
  auto organization = OZ_TRY(optional_selector(Named{std::move(organization_name), organization_id},
                                               &cfg::check_organization_selector));
  return done(cfg::set_default_workspace(api->client, std::move(*workspace), std::move(organization)));
}

PyResult<Ref> set_default_organization(Api api, std::optional<std::string> name, std::optional<Uuid> id) {
  auto organization = cfg::check_organization_selector(std::move(name), id);
  if (!organization) return raised(std::move(organization.error()));
  return done(cfg::set_default_organization(api->client, std::move(*organization)));
}

PyResult<Ref> resolve_default_workspace_id(Api api, std::optional<std::string> workspace_name,
                                           std::optional<Uuid> workspace_id,
                                           std::optional<std::string> organization_name,
                                           std::optional<Uuid> organization_id) {
  // Both a name and an id are refused, as for the other selectors, rather
  // than quietly resolving some other default.
  auto workspace = OZ_TRY(optional_selector(Named{std::move(workspace_name), workspace_id},
                                            &cfg::check_workspace_selector));
  auto organization = OZ_TRY(optional_selector(Named{std::move(organization_name), organization_id},
                                               &cfg::check_organization_selector));
  return done(cfg::resolve_default_workspace_id(api->client, std::move(workspace), std::move(organization)));
}

constexpr py::Param kWorkspaceParams[] = {py::opt("workspace_name"), py::opt("workspace_id"),
                                          py::opt("organization_name"), py::opt("organization_id")};

const py::Row kRows[] = {
    py::method<+[](Api) -> PyResult<Ref> {
      auto name = cfg::username();
      if (!name) return py::none();
      return py::to_py(*name);
    }>("get_username"),
    py::method<&set_username>("set_username", {py::opt("username")}),
    py::method<&reload_config>("reload_config",
                               py::doc("Drop the cached config and read it from disk again. Mostly for tests, which "
                                       "write\nconfig files behind the running process's back.")),
    py::method<+[](Api) { return to_py_result(cfg::default_workspace_id()); }>("get_default_workspace_id"),
    py::method<+[](Api) { return to_py_result(default_organization_id()); }>("get_default_organization_id"),
    py::method<&clear_default<&cfg::Config::default_workspace_id>>("clear_default_workspace"),
    py::method<&clear_default<&cfg::Config::default_organization_id>>("clear_default_organization"),
    py::method<&set_default_workspace>("set_default_workspace", kWorkspaceParams,
                                       py::doc("Resolve a workspace by name against the server and persist its id "
                                               "as the\ndefault. Returns the resolved id.")),
    py::method<&set_default_organization>("set_default_organization",
                                          {py::opt("organization_name"), py::opt("organization_id")}),
    py::method<&resolve_default_workspace_id>(
        "resolve_default_workspace_id", kWorkspaceParams,
        py::doc("The default workspace from the environment, the config file or the server, or\n`None` when no "
                "default is set anywhere. Use [`get_default_workspace_id`] to skip\nthe server.")),
};

}  // namespace

py::MethodBlock& config_defaults_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
