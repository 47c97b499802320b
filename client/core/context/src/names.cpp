// Awaited calls take named values only (see try.hpp: GCC 12 and co_await).

#include "client_core/context/names.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "case_properties.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace client_core::context {
namespace {

using contract_utils::Utf8Scalar;

// Binary search over ranges that must be sorted by start and not overlap, with both ends
// inclusive. upper_bound finds the first range starting after cp, so only the one before it can
// contain cp. With 5-9 and 20-30, cp 12 leads back to 5-9 and fails as 12 > 9. If the search stops
// at begin, cp lies before every range or the table is empty.
bool in_ranges(std::span<const std::pair<char32_t, char32_t>> ranges, char32_t cp) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                   [](char32_t c, const std::pair<char32_t, char32_t>& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->second;
}

bool is_cased(char32_t cp) { return in_ranges(case_properties::kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(case_properties::kCaseIgnorable, cp); }

// Final_Sigma: a cased character before (across case-ignorables) and none
// after. A character both cased and case-ignorable (a modifier letter such as
// U+02B0) is looked through on either side, as str.lower() does.
bool final_sigma(const std::vector<Utf8Scalar>& v, std::size_t i) {
  bool before = false;
  // Visits i - 1 down to 0; the decrement inside the condition keeps the unsigned index from
  // wrapping when i is 0.
  for (std::size_t j = i; j-- > 0;) {
    // A byte that is not valid UTF-8 ends the search on this side and counts as no cased
    // character.
    if (!v[j].len) break;
    if (is_case_ignorable(v[j].cp)) continue;
    before = is_cased(v[j].cp);
    break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < v.size(); ++j) {
    // After the sigma, an invalid byte ends the word, so the sigma stays final.
    if (!v[j].len) break;
    if (is_case_ignorable(v[j].cp)) continue;
    // The first character that is not case-ignorable decides. In ΑΣ‘Β the quote is skipped and Β
    // is cased, so the sigma is not final.
    return !is_cased(v[j].cp);
  }
  return true;
}

std::string quoted(std::string_view name) { return contract_utils::quote_debug(name); }

// Takes the listing by value so that matching records can be moved out. Their order is kept.
template <class Record>
std::vector<Record> matching(std::vector<Record> listed, std::string_view typed, const NamePolicy& policy) {
  std::vector<Record> kept;
  for (auto& r : listed)
    if (policy.matches(typed, r.name)) kept.push_back(std::move(r));
  return kept;
}

// The filter sent to the server merely narrows the listing; matching still decides on what comes
// back. It is always set, even for an empty name.
std::optional<std::string> filter_of(std::string_view name, const NamePolicy& policy) {
  return policy.filter_folded ? policy.fold(name) : std::string(name);
}

}  // namespace

// Lower-cases one scalar at a time, with two special cases that a one-to-one mapping cannot
// express: one letter that becomes two code points, and the sigma, whose form depends on its
// neighbours.
std::string lower_case(std::string_view text) {
  const auto v = contract_utils::utf8_scalars(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& s = v[i];
    // A zero length marks a byte that did not decode. It is copied unchanged, so a name with
    // invalid UTF-8 survives: a\xff stays a\xff.
    if (!s.len) {
      out += text[s.at];
      continue;
    }
    // U+0130 becomes i followed by the combining dot U+0307, so İstanbul and istanbul stay
    // different names.
    if (s.cp == 0x0130) {
      out += "i\xCC\x87";
    } else if (s.cp == 0x03A3) {
      // At the end of a word the sigma becomes ς, elsewhere σ: ΟΔΟΣ gives οδος, but a lone Σ gives
      // σ because no cased letter precedes it.
      contract_utils::append_utf8(out, final_sigma(v, i) ? 0x03C2 : 0x03C3);
    } else {
      contract_utils::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(s.cp))));
    }
  }
  return out;
}

// The initializers are positional, and several of the texts share one signature, so swapping two
// of them would still compile. The flag set to true sends the folded name as the server filter.
const NamePolicy kCommandLineNames{
    &lower_case,
    true,
    [](std::string_view name) {
      const std::string n(name);
      return "No organization with the name " + n +
             " was found.\n\nHint: Run `oc organization list` to see the ones you have, or `oc organization setup "
             "--name " +
             n + "` to create this one.";
    },
    [](std::string_view name, const std::vector<Uuid>& ids) {
      std::string listed;
      for (const auto& id : ids) listed += (listed.empty() ? "" : ", ") + id.to_string();
      return "You have " + std::to_string(ids.size()) + " organizations named " + std::string(name) + ": " + listed +
             ".\n\nHint: Refer to the organization by ID with `oc.Organization(id=UUID('...'))`, or ask an admin of "
             "one of them to rename it in the dashboard under Organization > Settings.";
    },
    [](std::string_view name) { return "No workspace with the name " + std::string(name) + " was found"; },
    [](std::string_view name) {
      return "Multiple workspaces with the name " + std::string(name) + " were found. Specify an organization";
    },
};

// Folds ASCII letters only, so É and é do not match here although they do under the command-line
// policy. The filter goes out as typed. The ids of ambiguous organizations are accepted but left
// out of the text.
const NamePolicy kModuleNames{
    &contract_utils::ascii_lower,
    false,
    [](std::string_view name) { return "No organization named " + quoted(name) + " was found"; },
    [](std::string_view name, const std::vector<Uuid>&) { return "Multiple organizations named " + quoted(name); },
    [](std::string_view name) { return "Workspace " + quoted(name) + " does not exist"; },
    [](std::string_view name) {
      return "Multiple workspaces named " + quoted(name) + ".\n\nHint: pass an organization to disambiguate.";
    },
};

// Succeeds only when exactly one listed record matches. The name is held by value because it is
// needed again after the await, for the matching and the error texts. A listing error is returned
// before any matching.
asio::awaitable<Result<api_models::OrganizationModel>> find_organization(std::shared_ptr<ControlPlaneApi> client,
                                                                         std::string name, const NamePolicy& policy) {
  auto filter = filter_of(name, policy);
  OZ_CO_TRY(listed, co_await client->list_organizations(std::move(filter)));
  auto kept = matching(std::move(*listed), name, policy);
  if (kept.empty()) co_return tl::unexpected(ClientError::other(policy.no_organization(name)));
  if (kept.size() > 1) {
    // The ids are collected for policies that list the candidates in their message.
    std::vector<Uuid> ids;
    for (const auto& o : kept) ids.push_back(o.id);
    co_return tl::unexpected(ClientError::other(policy.many_organizations(name, ids)));
  }
  co_return std::move(kept.front());
}

// Same steps as for organizations, narrowed by organization_id when there is one. Without it,
// equal names in two organizations end in the ambiguity error, whose text asks for an
// organization.
asio::awaitable<Result<api_models::WorkspaceModel>> find_workspace(std::shared_ptr<ControlPlaneApi> client,
                                                                   std::string name,
                                                                   std::optional<Uuid> organization_id,
                                                                   const NamePolicy& policy) {
  auto filter = filter_of(name, policy);
  OZ_CO_TRY(listed, co_await client->list_workspaces(std::move(filter), organization_id));
  auto kept = matching(std::move(*listed), name, policy);
  if (kept.empty()) co_return tl::unexpected(ClientError::other(policy.no_workspace(name)));
  if (kept.size() > 1) co_return tl::unexpected(ClientError::other(policy.many_workspaces(name)));
  co_return std::move(kept.front());
}

}  // namespace client_core::context
