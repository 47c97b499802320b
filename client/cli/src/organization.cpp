// `oc organization`: its rows of the command tree and their runners.

#include "client_cli/text.hpp"
#include "command_group.hpp"
#include "process_life/at_load.hpp"

namespace client_cli::organization {

namespace am = api_models;

// A tier other than FreeTier prints as "PayAsYouGo", so a further enumerator would take that text
// until it gets a case of its own.
std::string tier_name(am::OrganizationTierModel tier) {
  return tier == am::OrganizationTierModel::FreeTier ? "FreeTier" : "PayAsYouGo";
}

namespace {

// A missing name is not an error at this point: the empty optional travels on to setup(), which
// then asks for the name.
tl::expected<OrganizationCommand::Setup, std::string> setup_of(const Matches& m) {
  return OrganizationCommand::Setup{optional_value<std::string>(m, "name")};
}

// Serves the commands whose record is built from one required name, here Delete and Details. A
// Record must accept a single string in braces.
template <class Record>
tl::expected<Record, std::string> named(const Matches& m) {
  auto name = OZ_TRY(required_value<std::string>(m, "name"));
  return Record{std::move(name)};
}

Op<Unit> list(const CommandContext& ctx, const OrganizationCommand::List&) {
  OZ_CO_TRY(all, co_await list_organizations(ctx.api, std::nullopt));
  if (all->empty())
    co_return ctx.out("No organizations yet. Run `oc organization setup --name <name>` to create one.\n");
  auto t = Table::list({"NAME", "ID"});
  for (const auto& o : *all) t.row({o.name, uuid_text(o.id)});
  co_return print_table(ctx, t);
}

Op<Unit> setup(const CommandContext& ctx, const OrganizationCommand::Setup& args) {
  std::string name;
  if (args.name) {
    name = *args.name;
  } else {
    // The prompt runs only when the option is absent. A name given as an option is sent exactly as
    // written, even if it is empty or has spaces around it.
    OZ_CO_TRY(answer, co_await prompt(ctx, "Enter organization name: "));
    name = std::move(*answer);
  }
  OZ_CO_TRY(created, co_await ctx.api->create_organization(name));
  co_return ctx.out("Created organization " + safe_text(created->name) + ".\n");
}

Op<Unit> remove(const CommandContext& ctx, const OrganizationCommand::Delete& args) {
  // Deletion takes an id, so the name is resolved first, and a failed lookup ends the command
  // before any delete request is sent.
  OZ_CO_TRY(org, co_await resolve_organization(ctx.api, args.name));
  OZ_CO_CHECK(co_await ctx.api->delete_organization(org->id));
  co_return ctx.out("Deleted organization " + safe_text(org->name) + ".\n");
}

Op<Unit> details(const CommandContext& ctx, const OrganizationCommand::Details& args) {
  OZ_CO_TRY(org, co_await resolve_organization(ctx.api, args.name));
  auto t = Table::detail();
  t.row("Name", org->name)
      .row("ID", uuid_text(org->id))
      .row("Description", org->description)
      .row("Tier", tier_name(org->tier))
      .row("Created at", time_text(org->created_at));
  co_return print_table(ctx, t);
}

}  // namespace

const CommandRow<OrganizationArgs>& row() {
  const auto& tree = OZ_AT_LOAD([] {
    // The final true marks the option as required, and delete and details share it. The setup row
    // leaves it out, which is what lets setup() prompt.
    const OptionSpec name{"name", 'n', "name", "NAME", ValueKind::Text, true};
    // Each leaf pairs a reader with a runner, and the record type the reader returns must be the
    // one the runner takes. The option id "name" must stay equal to the key used in setup_of() and
    // named().
    return group<OrganizationArgs>(
        "organization", "Manage Ostrel Zurud organizations",
        leaf("list", "List all active organizations", {}, no_options<OrganizationCommand::List>, list),
        leaf("setup", "Set up an organization", {{"name", 'n', "name", "NAME", ValueKind::Text}}, setup_of, setup),
        leaf("delete", "Delete an organization", {name}, named<OrganizationCommand::Delete>, remove),
        leaf("details", "Print details of an organization", {name}, named<OrganizationCommand::Details>, details));
  }());
  return tree;
}

Op<Unit> run(const CommandContext& ctx, const OrganizationArgs& args) { return row().run(ctx, args); }

}  // namespace client_cli::organization
