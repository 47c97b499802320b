#pragma once
// What the file of a command group builds on: the rows of its part of the
// command tree, the readers its extractions use, and its runners' helpers.
//
// A row is one command of the tree: what the parser knows of it (name,
// about text, options, subcommands), the extraction of its record from its
// matches, and the runner of that record. A leaf row is given both
// functions; a group row is made of one row per alternative of its record,
// in the record's order, so a subcommand without a row, without a runner
// or in another place than its record does not compile. Extraction walks
// the rows by the names in the matches, dispatch by the alternative a
// record holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "client_cli/args.hpp"
#include "client_cli/commands.hpp"
#include "client_cli/parser.hpp"
#include "client_cli/table.hpp"
#include "contract_utils/try.hpp"

namespace client_cli {

template <class Record>
struct CommandRow {
  CommandSpec spec;
  std::function<tl::expected<Record, std::string>(const Matches&)> extract;
  std::function<Op<Unit>(const CommandContext&, const Record&)> run;
};

namespace rows_detail {

// The one field of a group's record (the alternative given), or of a record
// that holds another command's record.
template <class Record>
const auto& only_field(const Record& record) {
  const auto& [field] = record;
  return field;
}

template <class Record>
using FieldOf = std::remove_cvref_t<decltype(only_field(std::declval<const Record&>()))>;

template <class Outer, class Inner>
tl::expected<Outer, std::string> held(tl::expected<Inner, std::string> inner) {
  Inner value = OZ_TRY(std::move(inner));
  return Outer{std::move(value)};
}

}  // namespace rows_detail

// A command without subcommands.
template <class Record>
CommandRow<Record> leaf(const char* name, const char* about, std::vector<OptionSpec> options,
                        tl::expected<Record, std::string> (*extract)(const Matches&),
                        Op<Unit> (*run)(const CommandContext&, const Record&)) {
  return {CommandSpec{name, about, std::move(options), {}, false}, extract, run};
}

// A command whose subcommand is required: one row for each alternative of
// its record, in order.
template <class Record, class... Subcommands>
CommandRow<Record> group(const char* name, const char* about, CommandRow<Subcommands>... subcommands) {
  static_assert(std::is_same_v<rows_detail::FieldOf<Record>, std::variant<Subcommands...>>,
                "a group has one row for each alternative of its record, in the record's order");
  CommandRow<Record> row;
  row.spec = CommandSpec{name, about, {}, {subcommands.spec...}, true};
  auto rows = std::make_shared<const std::tuple<CommandRow<Subcommands>...>>(std::move(subcommands)...);
  row.extract = [rows](const Matches& m) -> tl::expected<Record, std::string> {
    if (!m.sub || !m.sub->spec) return tl::unexpected(std::string("a subcommand is required but one was not provided"));
    const Matches& sub = *m.sub;
    std::optional<tl::expected<Record, std::string>> out;
    auto try_row = [&](const auto& r) {
      if (!out && std::string_view(r.spec.name) == sub.spec->name) out = rows_detail::held<Record>(r.extract(sub));
    };
    std::apply([&](const auto&... r) { (try_row(r), ...); }, *rows);
    if (!out) return tl::unexpected("the subcommand '" + std::string(sub.spec->name) + "' wasn't recognized");
    return std::move(*out);
  };
  row.run = [rows](const CommandContext& ctx, const Record& record) {
    auto run_row = [&](const auto& given) {
      return std::get<CommandRow<std::decay_t<decltype(given)>>>(*rows).run(ctx, given);
    };
    return std::visit(run_row, rows_detail::only_field(record));
  };
  return row;
}

// The row of a command whose record holds another row's record.
template <class Outer, class Inner>
CommandRow<Outer> holding(CommandRow<Inner> inner) {
  static_assert(std::is_same_v<rows_detail::FieldOf<Outer>, Inner>,
                "the record holds the row's record as its only field");
  CommandRow<Outer> row;
  row.spec = std::move(inner.spec);
  row.extract = [extract = std::move(inner.extract)](const Matches& m) {
    return rows_detail::held<Outer>(extract(m));
  };
  row.run = [run = std::move(inner.run)](const CommandContext& ctx, const Outer& outer) {
    return run(ctx, rows_detail::only_field(outer));
  };
  return row;
}

// The rows of the command groups, each built once by its own file.
namespace organization {
const CommandRow<OrganizationArgs>& row();
}
namespace workspace {
const CommandRow<WorkspaceArgs>& row();
}
namespace workspace_aws {
const CommandRow<WorkspaceAwsArgs>& row();
}
namespace compute {
const CommandRow<ComputeArgs>& row();
}
namespace service_account {
const CommandRow<ServiceAccountArgs>& row();
}

// --- extraction --------------------------------------------------------------

template <class T>
std::optional<T> optional_value(const Matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end() || it->second.empty()) return std::nullopt;
  if (const T* v = std::get_if<T>(&it->second.back())) return *v;
  return std::nullopt;
}

template <class T>
tl::expected<T, std::string> required_value(const Matches& m, std::string_view id) {
  if (auto v = optional_value<T>(m, id)) return std::move(*v);
  return tl::unexpected("the following required argument was not provided: " + std::string(id));
}

inline bool flag(const Matches& m, std::string_view id) { return m.values.count(id) != 0; }

// The two options of a WorkspaceRef, before the command's own.
inline std::vector<OptionSpec> workspace_ref(std::vector<OptionSpec> own = {}) {
  std::vector<OptionSpec> out = {
      {"organization_name", 'o', "organization-name", "ORGANIZATION_NAME", ValueKind::Text},
      {"workspace_name", 'w', "workspace-name", "WORKSPACE_NAME", ValueKind::Text, true},
  };
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

inline tl::expected<WorkspaceRef, std::string> workspace_ref_of(const Matches& m) {
  auto name = OZ_TRY(required_value<std::string>(m, "workspace_name"));
  return WorkspaceRef{optional_value<std::string>(m, "organization_name"), std::move(name)};
}

// The record of a command without options.
template <class Record>
tl::expected<Record, std::string> no_options(const Matches&) {
  return Record{};
}

// The record of a command whose options are a WorkspaceRef's.
template <class Record>
tl::expected<Record, std::string> workspace_only(const Matches& m) {
  auto ws = OZ_TRY(workspace_ref_of(m));
  return Record{std::move(ws)};
}

inline constexpr OptionSpec kNoVerify{"no_verify", 0, "no-verify", "NO_VERIFY", ValueKind::Flag};

// --- runners -----------------------------------------------------------------

// Awaited calls take named values only (see try.hpp: GCC 12 and co_await).

inline tl::unexpected<ClientError> other(std::string text) {
  return tl::unexpected(ClientError::other(std::move(text)));
}

inline Result<Unit> print_table(const CommandContext& ctx, const Table& t) { return ctx.out(t.render() + "\n"); }

}  // namespace client_cli
