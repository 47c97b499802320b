/*
 * Turns a plan node's properties into a JSON object and lists the kinds and their fields by name.
 * One descriptor per variant alternative is built from the W tables at compile time, in variant
 * order, so kind() can index both arrays. Serialization looks up the descriptor and calls its emit
 * function, which writes that alternative's fields one by one.
 */
#include "oc_observatory_models/phys_node_properties.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "phys_node_tables.hpp"

namespace oc_observatory_models {

namespace {

using namespace phys_tables;
using namespace codec;
namespace pk = phys_kind;

// ---- per-kind operations generated from the tables -------------------------

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, PhysNodeVariant>;

struct KindDesc {
  std::string_view name;
  void (*emit)(const PhysNodeProperties&, json&);
  std::span<const std::string_view> field_names;
};

template <std::size_t I>
constexpr auto names_of() {
  constexpr auto& f = W<KindAt<I>>::fields;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(f)>>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = f[i].name;
  return names;
}
// Gives each name array static storage, so the span kept in KindDesc stays valid for the whole
// run.
template <std::size_t I>
inline constexpr auto kNamesOf = names_of<I>();

template <std::size_t I>
void emit_kind(const PhysNodeProperties& p, json& obj) {
  const auto& rec = std::get<I>(p.value);
  for (const auto& f : W<KindAt<I>>::fields) f.emit(rec, f.name, &obj);
}

template <std::size_t... I>
constexpr std::array<KindDesc, sizeof...(I)> all_kinds(std::index_sequence<I...>) {
  return {KindDesc{W<KindAt<I>>::name, &emit_kind<I>, kNamesOf<I>}...};
}
constexpr auto kKinds = all_kinds(std::make_index_sequence<kPhysKindCount>{});

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> kind_names(std::index_sequence<I...>) {
  return {W<KindAt<I>>::name...};
}
constexpr auto kKindNames = kind_names(std::make_index_sequence<kPhysKindCount>{});

}  // namespace

std::span<const std::string_view> phys_kind_names() { return kKindNames; }
// kind is not range-checked and must be below kPhysKindCount.
std::vector<std::string_view> phys_kind_field_names(std::size_t kind) {
  return {kKinds[kind].field_names.begin(), kKinds[kind].field_names.end()};
}
std::string_view PhysNodeProperties::kind_name() const { return kKindNames[kind()]; }

json PhysNodeProperties::serialize() const {
  json obj = json::object();
  obj["type"] = std::string(kind_name());
  kKinds[kind()].emit(*this, obj);
  return obj;
}

}  // namespace oc_observatory_models
