// The local defaults: user name, default workspace and organization, the
// reload of config.toml, and the lookups that turn names into stored ids.
// The purely local methods keep the interpreter lock and never wait on the
// runtime; the lookups run the whole frame.

#include "client_core/client_control_plane/defaults.hpp"
#include "client_core/config.hpp"
#include "client_core/env.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

namespace cfg = client_core::config;

// Turns a client error into the Python exception carried by the failed result, so a method can end
// with return raised(...) wherever its own result type is PyResult<Ref>. The error is taken by
// value and consumed.
PyResult<Ref> raised(ClientError e) { return tl::unexpected(py::into_py_err(std::move(e))); }

// A failed save keeps the change in memory and is reported as the sign-in
// storage's failure.
PyResult<Ref> saved(tl::expected<void, std::string> r) {
  // The save reports its failure as plain text, so the text is wrapped in a ClientError first and
  // then takes the same road to Python as the other errors here.
  if (!r) return raised(ClientError::auth_load(std::move(r.error())));
  return py::none();
}

PyResult<Ref> get_username(PyObject* self) {
  OZ_TRY(held, hold(self));
  auto name = cfg::username();
  // An absent name is a normal answer and gives None; it does not raise.
  if (!name) return py::none();
  return py::to_py(*name);
}

// Stores the name in the shared configuration and then writes that configuration to disk. Passing
// None stores an empty optional, which clears the name that was set before.
PyResult<Ref> set_username(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"username", false}};
  PyObject* s[1];
  // Binding comes first, so a wrong argument count or an unknown keyword is reported before the
  // object or the value is looked at. s needs exactly one slot for each entry of kParams.
  if (auto r = bind("ApiClient.set_username", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(username, py::extract_optional_str(s[0], "username"));
  // Taken only after the argument has been converted, so a username of the wrong type returns
  // early and leaves the configuration as it was.
  auto c = cfg::config_mut();
  c->username = std::move(username);
  // The whole configuration is saved through the same handle that was just changed, so the file
  // receives the new name together with the other current settings.
  return saved(cfg::save_config(*c));
}

// Replaces the cached configuration as a whole. Values that live only in memory, for instance
// after a failed save, are lost here in favour of what the disk holds.
PyResult<Ref> reload_config(PyObject* self) {
  OZ_TRY(held, hold(self));
  auto dir = cfg::config_dir();
  if (!dir) return py::runtime_error(dir.error());
  // The file is read into a separate object before the mutable handle is taken. If the directory
  // cannot be found, the method has already returned and the cached configuration is untouched.
  cfg::Config fresh = cfg::load_config(*dir);
  auto c = cfg::config_mut();
  *c = std::move(fresh);
  return py::none();
}

PyResult<Ref> get_default_workspace_id(PyObject* self) {
  OZ_TRY(held, hold(self));
  return to_py_result(cfg::default_workspace_id());
}

// The environment's id when it reads as one, else the configuration's.
std::optional<Uuid> default_organization_id() {
  // The variable is read anew on each call, so a change in the environment takes effect without
  // reload_config.
  if (auto v = client_core::env::var("OSTREL_ZURUD_DEFAULT_ORGANIZATION_ID")) {
    // Surrounding whitespace is trimmed before parsing, so an id followed by a newline still
    // counts. A value that does not parse, such as "abc", raises nothing: control falls through to
    // the configured id.
    if (auto id = Uuid::parse(cfg::trim_unicode_whitespace(*v))) return *id;
  }
  // May itself be empty, in which case the caller gets an empty optional and no error.
  return cfg::config()->default_organization_id;
}

PyResult<Ref> get_default_organization_id(PyObject* self) {
  OZ_TRY(held, hold(self));
  return to_py_result(default_organization_id());
}

// Clears only the stored workspace id. The default organization next to it stays, and the save
// writes it back unchanged.
PyResult<Ref> clear_default_workspace(PyObject* self) {
  OZ_TRY(held, hold(self));
  auto c = cfg::config_mut();
  c->default_workspace_id.reset();
  return saved(cfg::save_config(*c));
}

// Clears the stored id only. While OSTREL_ZURUD_DEFAULT_ORGANIZATION_ID holds a valid id,
// get_default_organization_id keeps returning that one, because the environment is consulted
// first.
PyResult<Ref> clear_default_organization(PyObject* self) {
  OZ_TRY(held, hold(self));
  auto c = cfg::config_mut();
  c->default_organization_id.reset();
  return saved(cfg::save_config(*c));
}

// --- lookups against the server ------------------------------------------

struct Named {
  std::optional<std::string> name;
  std::optional<Uuid> id;
  // Tests presence, not content: an empty string passed as the name still counts as given and goes
  // on to the check.
  bool given() const { return name || id; }
};

// Neither given: no selector; otherwise the checked one (both given is an error).
template <class Check>
PyResult<std::optional<cfg::OrganizationSelector>> optional_selector(Named n, Check check) {
  // This exit comes before the check so that leaving out both parts stays a valid choice for
  // optional selectors. With one part filled, or both, the check is always run.
  if (!n.given()) return std::optional<cfg::OrganizationSelector>{};
  // The name is moved into the check and must not be read from n afterwards. The workspace check
  // is passed in here too, so its value has to convert to OrganizationSelector, the one type this
  // template returns.
  auto s = check(std::move(n.name), n.id);
  if (!s) return tl::unexpected(py::into_py_err(std::move(s.error())));
  return std::optional<cfg::OrganizationSelector>(std::move(*s));
}

// The order is a contract with workspace_args, which reads the slots by position: 0 and 1 describe
// the workspace, 2 and 3 the organization. Reordering the entries means changing those indexes as
// well.
const py::Param kWorkspaceParams[] = {
    {"workspace_name", false}, {"workspace_id", false}, {"organization_name", false}, {"organization_id", false}};

struct WorkspaceArgs {
  // Travels with the parsed values because the callers take the client from it after
  // workspace_args has returned.
  Held held;
  Named workspace;
  Named organization;
};

// Shared front half of set_default_workspace and resolve_default_workspace_id. It binds and
// converts but does not judge the combinations, since the two methods differ on whether the
// workspace may be left out. fname is the method name handed to bind.
PyResult<WorkspaceArgs> workspace_args(const char* fname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  PyObject* s[4];
  if (auto r = bind(fname, kWorkspaceParams, args, nargs, kwnames, s); !r) return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  // Conversion runs in signature order, so when several arguments have a wrong type the first one
  // in the signature is reported.
  OZ_TRY(workspace_name, py::extract_optional_str(s[0], "workspace_name"));
  OZ_TRY(workspace_id, extract_optional_uuid(s[1], "workspace_id"));
  OZ_TRY(organization_name, py::extract_optional_str(s[2], "organization_name"));
  OZ_TRY(organization_id, extract_optional_uuid(s[3], "organization_id"));
  return WorkspaceArgs{std::move(held), {std::move(workspace_name), workspace_id},
                       {std::move(organization_name), organization_id}};
}

PyResult<Ref> set_default_workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_TRY(a, workspace_args("ApiClient.set_default_workspace", self, args, nargs, kwnames));
  // Calls the check directly and not through optional_selector. A call with neither workspace name
  // nor id therefore reaches the check, where optional_selector would have accepted it as no
  // selector.
  auto workspace = cfg::check_workspace_selector(std::move(a.workspace.name), a.workspace.id);
  if (!workspace) return raised(std::move(workspace.error()));
  OZ_TRY(organization, optional_selector(std::move(a.organization), &cfg::check_organization_selector));
  // Both selectors are settled before this wait begins, so a malformed combination fails without
  // any request to the server.
  return finish(py::wait(cfg::set_default_workspace(a.held.client, std::move(*workspace), std::move(organization))));
}

PyResult<Ref> set_default_organization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"organization_name", false}, {"organization_id", false}};
  PyObject* s[2];
  if (auto r = bind("ApiClient.set_default_organization", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(name, py::extract_optional_str(s[0], "organization_name"));
  OZ_TRY(id, extract_optional_uuid(s[1], "organization_id"));
  // The organization is the subject of this call, so it goes straight to the check as the
  // workspace does in set_default_workspace.
  auto organization = cfg::check_organization_selector(std::move(name), id);
  if (!organization) return raised(std::move(organization.error()));
  return finish(py::wait(cfg::set_default_organization(held.client, std::move(*organization))));
}

PyResult<Ref> resolve_default_workspace_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  OZ_TRY(a, workspace_args("ApiClient.resolve_default_workspace_id", self, args, nargs, kwnames));
  // Both a name and an id are refused, as for the other selectors, rather
  // than quietly resolving some other default.
  OZ_TRY(workspace, optional_selector(std::move(a.workspace), &cfg::check_workspace_selector));
  // The organization stays optional as well. With all four arguments left out, two empty selectors
  // are passed on and the choice of default is left to the resolver.
  OZ_TRY(organization, optional_selector(std::move(a.organization), &cfg::check_organization_selector));
  return finish(py::wait(cfg::resolve_default_workspace_id(a.held.client, std::move(workspace), std::move(organization))));
}

// The text up to "--" and the blank line is what Python exposes as the signature, so it has to be
// kept in step with the parameter tables above. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    OZ_NOARGS("get_username", get_username, "get_username($self)\n--\n\n"),
    OZ_FASTCALL("set_username", set_username, "set_username($self, username=None)\n--\n\n"),
    OZ_NOARGS("reload_config", reload_config,
              "reload_config($self)\n--\n\nDrop the cached config and read it from disk again. Mostly for tests, "
              "which write\nconfig files behind the running process's back."),
    OZ_NOARGS("get_default_workspace_id", get_default_workspace_id, "get_default_workspace_id($self)\n--\n\n"),
    OZ_NOARGS("get_default_organization_id", get_default_organization_id, "get_default_organization_id($self)\n--\n\n"),
    OZ_NOARGS("clear_default_workspace", clear_default_workspace, "clear_default_workspace($self)\n--\n\n"),
    OZ_NOARGS("clear_default_organization", clear_default_organization, "clear_default_organization($self)\n--\n\n"),
    OZ_FASTCALL("set_default_workspace", set_default_workspace,
                "set_default_workspace($self, workspace_name=None, workspace_id=None, organization_name=None, "
                "organization_id=None)\n--\n\nResolve a workspace by name against the server and persist its id as "
                "the\ndefault. Returns the resolved id."),
    OZ_FASTCALL("set_default_organization", set_default_organization,
                "set_default_organization($self, organization_name=None, organization_id=None)\n--\n\n"),
    OZ_FASTCALL("resolve_default_workspace_id", resolve_default_workspace_id,
                "resolve_default_workspace_id($self, workspace_name=None, workspace_id=None, organization_name=None, "
                "organization_id=None)\n--\n\nThe default workspace from the environment, the config file or the "
                "server, or\n`None` when no default is set anywhere. Use [`get_default_workspace_id`] to skip\nthe "
                "server."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::MethodBlock& config_defaults_block() {
  // Built on the first call and then reused, so callers share one block. The table it is built
  // from has static storage, because Python functions keep pointing at their PyMethodDef.
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
