/*
 * Turns one described plan node into the JSON object that the upload carries. For an IR node the
 * description kind picks the result kind at compile time, its fields are copied to the fields of
 * the same name through a position table per kind, a subtitle is computed from the converted
 * fields, and the record is then serialized. Sink has an overload of its own because one field
 * becomes three. A field whose name is found but whose form does not fit fails the whole node with
 * a text. Physical nodes go through the model library's converter and have no such failure path.
 */
#include "ostrel_zurud/telemetry/conversion.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "contract_utils/try.hpp"
#include "oc_observatory_models/members.hpp"
#include "oc_observatory_models/physical_node_conversion.hpp"
#include "oc_observatory_models/subtitle.hpp"
#include "oc_observatory_models/visualization.hpp"
#include "process_life/at_load.hpp"

namespace ostrel_zurud::zurud_export {

namespace oom = oc_observatory_models;

namespace {

namespace ird = oom::ir_desc;
namespace ik = oom::ir_kind;

// ---- the kind table: each description kind becomes the upload kind of its
// name; a Resolver, and a kind this build does not know, show as Invalid ----

template <class D>
struct Becomes;  // a description kind without a row is a broken build
// The name has to exist in both namespaces, so a kind missing on either side stops the compile at
// its row.
#define OZ_SAME_KIND(NAME) \
  template <>              \
  struct Becomes<ird::NAME> { using type = ik::NAME; };
OZ_SAME_KIND(Cache)
OZ_SAME_KIND(DataFrameScan)
OZ_SAME_KIND(Distinct)
OZ_SAME_KIND(Filter)
OZ_SAME_KIND(Gather)
OZ_SAME_KIND(GroupBy)
OZ_SAME_KIND(HConcat)
OZ_SAME_KIND(HStack)
OZ_SAME_KIND(Invalid)
OZ_SAME_KIND(Join)
OZ_SAME_KIND(CrossJoin)
OZ_SAME_KIND(MapFunction)
OZ_SAME_KIND(Scan)
OZ_SAME_KIND(Select)
OZ_SAME_KIND(SimpleProjection)
OZ_SAME_KIND(Sink)
OZ_SAME_KIND(SinkMultiple)
OZ_SAME_KIND(Slice)
OZ_SAME_KIND(Sort)
OZ_SAME_KIND(Union)
OZ_SAME_KIND(AsOfJoin)
OZ_SAME_KIND(IEJoin)
OZ_SAME_KIND(DynamicGroupBy)
OZ_SAME_KIND(RollingGroupBy)
OZ_SAME_KIND(MergeSorted)
OZ_SAME_KIND(PythonScan)
OZ_SAME_KIND(UnoptimizedDispatch)
OZ_SAME_KIND(Window)
#undef OZ_SAME_KIND
// Invalid has no fields, so every field of these finds no place and is dropped.
template <>
struct Becomes<ird::Resolver> { using type = ik::Invalid; };
template <>
struct Becomes<ird::Other> { using type = ik::Invalid; };

// Position of T among the alternatives of a variant, found while compiling.
template <class T, class V>
struct IndexOf;
template <class T, class... A>
struct IndexOf<T, std::variant<A...>> {
  static constexpr std::size_t value = [] {
    // The fold ends at the first match, so ++i runs once for each alternative before T. For B in
    // variant<A, B, C>, A raises i to 1 and B ends the fold. Without a match i reaches the number
    // of alternatives, which the assertion below refuses.
    std::size_t i = 0;
    (void)((std::is_same_v<T, A> ? false : (++i, true)) && ...);
    return i;
  }();
  static_assert(value < sizeof...(A), "not an alternative of the variant");
};

// ---- the fields whose form differs between the two records; every other
// one is copied as it is ---------------------------------------------------

void carry(std::uint64_t from, std::optional<std::uint64_t>& to) { to = from; }
oom::SortColumn sort_column(const oom::SortColumnDescription& c) { return {c.expr, c.descending, c.nulls_last}; }
// An absent column clears the target, so the result does not depend on what `to` held before.
void carry(const std::optional<oom::SortColumnDescription>& from, std::optional<oom::SortColumn>& to) {
  if (from) to = sort_column(*from);
  else to.reset();
}
void carry(const std::vector<oom::SortColumnDescription>& from, std::vector<oom::SortColumn>& to) {
  to.clear();
  for (const auto& c : from) to.push_back(sort_column(c));
}
void carry(const std::optional<oom::PredicateFileSkipDescription>& from, std::optional<oom::PredicateFileSkip>& to) {
  if (from) to = oom::PredicateFileSkip{from->no_residual_predicate, from->original_len};
  else to.reset();
}
// A description's aggregations are always a list.
void carry(const oom::StringList& from, oom::AggKind& to) { to = {oom::AggKind::Kind::Aggs, from}; }
// The structured predicate becomes display text here: a list of texts, or nothing when there is no
// predicate.
void carry(const oom::PythonPredicateDescription& from, std::optional<oom::StringList>& to) {
  to = oom::render_python_predicate(from);
}
// T is deduced from both sides and must agree, so this one takes identical forms only; a differing
// pair needs one of the overloads above.
template <class T>
void carry(const T& from, T& to) {
  to = from;
}

// An overload of carry has to be declared above this point. The argument types live in other
// namespaces, so lookup from these templates would not find one declared further down.
template <class From, class To>
concept Carries = requires(const From& from, To& to) { carry(from, to); };

// Has to compile for unrelated forms too, because put instantiates it for every member of the
// target and not just the wanted one. A pair without a carry therefore answers false at run time
// instead of breaking the build.
template <class From, class To>
bool assign(const From& from, To& to) {
  if constexpr (Carries<From, To>) {
    carry(from, to);
    return true;
  } else {
    return false;
  }
}

// Into the member at position `j` of `to`: false when its form is another.
template <class From, class Members, std::size_t... J>
bool put(const From& from, Members& to, std::size_t j, std::index_sequence<J...>) {
  // Only the J equal to j assigns, and success ends the fold. If the assignment at j is refused,
  // no later J matches either and the result is false.
  return ((J == j && assign(from, std::get<J>(to))) || ...);
}

const std::vector<oom::DescriptionKindInfo>& description_kinds() { return OZ_AT_LOAD(oom::ir_props_kinds()); }
// The field names of description kind D, in declaration order; found by its
// name, whatever form the description variant holds it in.
template <class D>
const std::vector<oom::DescriptionFieldInfo>& description_fields() {
  return description_kinds().at(oom::ir_props_variant(D::kName)).fields;
}

// Position of the result kind in the upload variant, which is the key field_position needs to
// search the right kind.
template <class D>
inline constexpr std::size_t kResultIndex = IndexOf<typename Becomes<D>::type, oom::IRNodeVariant>::value;

// Where each field of kind D goes: the position of the field of the same
// name in the upload kind, or past its end.
template <class D>
const std::vector<std::size_t>& positions() {
  // Entries follow the order of description_fields<D>(), so pos[F] and fields[F] speak of the same
  // field.
  return OZ_AT_LOAD([] {
    std::vector<std::size_t> out;
    for (const auto& f : description_fields<D>()) out.push_back(oom::field_position(kResultIndex<D>, f.name));
    return out;
  }());
}

using Converted = tl::expected<oom::IRNodeVariant, std::string>;

// Member F of the record, its name fields[F] and its target pos[F] share one index. The
// non-template overload for Sink below is preferred over this template, so Sink never takes this
// path.
template <class D>
Converted convert_kind(const D& from) {
  using R = typename Becomes<D>::type;
  constexpr std::size_t n = oom::member_count<D>();
  constexpr std::size_t m = oom::member_count<R>();
  const auto& fields = description_fields<D>();
  const auto& pos = positions<D>();
  // Has to come before the loop, which indexes both tables up to n - 1: a shorter table would be
  // read past its end, and any mismatch could pair a name with the wrong member.
  if (fields.size() != n) return tl::unexpected("the field table of " + std::string(D::kName) + " does not fit its record");
  R to{};
  auto src = oom::members<n>(from);
  auto dst = oom::members<m>(to);
  std::string_view unfit;
  // A position at or past m counts as done and copies nothing; otherwise put copies the value.
  // With m = 3, position 5 is skipped and position 1 fills the second member. The first field that
  // does not fit leaves its name in unfit and stops the fold. The name is only borrowed, from the
  // field table.
  [&]<std::size_t... F>(std::index_sequence<F...>) {
    (void)((pos[F] >= m || put(std::get<F>(src), dst, pos[F], std::make_index_sequence<m>{}) ||
            (unfit = fields[F].name, false)) &&
           ...);
  }(std::make_index_sequence<n>{});
  // An empty unfit means success, which relies on field names not being empty.
  if (!unfit.empty())
    return tl::unexpected("the field `" + std::string(unfit) + "` of " + std::string(D::kName) +
                          " has another form in the upload");
  return oom::IRNodeVariant(std::in_place_type<R>, std::move(to));
}

// The destination spreads over three fields.
Converted convert_kind(const ird::Sink& from) {
  const auto& dest = from.dest;
  ik::Sink to;
  // Memory and Callback leave the format and the location unset, and they are uploaded as null. A
  // File's target and a Partitioned's base_path both land in the third field, the location.
  switch (dest.kind) {
    case oom::SinkDestDescription::Kind::Memory: to.sink_type = "Memory"; break;
    case oom::SinkDestDescription::Kind::Callback: to.sink_type = "Callback"; break;
    case oom::SinkDestDescription::Kind::File:
      to = {"File", dest.file_format, dest.target};
      break;
    case oom::SinkDestDescription::Kind::Partitioned:
      to = {"Partitioned", dest.file_format, dest.base_path};
      break;
  }
  return oom::IRNodeVariant(std::in_place_type<ik::Sink>, std::move(to));
}

// ---- subtitles, by resulting kind -----------------------------------------

using Subtitle = std::optional<std::string>;
namespace st = oom::subtitle;

// Kinds without an overload have no subtitle.
struct SubtitleOf {
  Subtitle operator()(const ik::Distinct& p) const { return p.subset ? st::join_subtitle(*p.subset) : std::nullopt; }
  Subtitle operator()(const ik::Filter& p) const { return st::join_subtitle(p.predicate); }
  Subtitle operator()(const ik::GroupBy& p) const { return st::join_subtitle(p.keys); }
  Subtitle operator()(const ik::RollingGroupBy& p) const { return st::join_subtitle(p.keys); }
  Subtitle operator()(const ik::DynamicGroupBy& p) const { return st::join_subtitle(p.group_by); }
  Subtitle operator()(const ik::Join& p) const { return st::join_output_subtitle(p.left_on, p.right_on); }
  Subtitle operator()(const ik::IEJoin& p) const { return st::join_output_subtitle(p.left_on, p.right_on); }
  Subtitle operator()(const ik::Scan& p) const {
    return p.first_source ? st::truncate_subtitle(*p.first_source) : std::nullopt;
  }
  Subtitle operator()(const ik::Select& p) const { return st::join_subtitle(p.exprs); }
  Subtitle operator()(const ik::SimpleProjection& p) const { return st::join_subtitle(p.columns); }
  // Only the expressions show; the direction and the place of nulls do not.
  Subtitle operator()(const ik::Sort& p) const {
    oom::StringList exprs;
    for (const auto& c : p.sort_columns) exprs.push_back(c.expr);
    return st::join_subtitle(exprs);
  }
  Subtitle operator()(const ik::Window& p) const { return st::join_subtitle(p.partition_by); }
  // The exact overloads above win over this template. A kind added later lands here without a
  // compile error and shows no subtitle until it gets its own overload.
  template <class P>
  Subtitle operator()(const P&) const {
    return std::nullopt;
  }
};


}  // namespace

std::string_view phys_props_kind_name(const oom::PhysicalPropsDescription& props) { return props.kind_name(); }

tl::expected<nlohmann::json, std::string> convert_ir_node(const oom::IrNodeDescription& node) {
  auto props = OZ_TRY(oom::visit_kind([](const auto& kind) { return convert_kind(kind); }, node.properties));
  // The serializer takes and fills lists, so the single node travels as a list of one and is taken
  // out again at index 0.
  std::vector<oom::IRNodeInfo> info(1);
  info[0].id = node.id;
  info[0].properties.value = std::move(props);
  // Reads the converted properties, so it has to follow the assignment above; earlier it would
  // describe whatever the fresh record holds.
  info[0].subtitle = std::visit(SubtitleOf{}, info[0].properties.value);
  std::vector<nlohmann::json> out;
  if (auto s = oom::IRNodeInfo::serialize(info, out); !s) return tl::unexpected(std::move(s.error().message));
  return std::move(out.at(0));
}

// A kind the upload does not know comes out as Default rather than as an error.
nlohmann::json convert_phys_node(const oom::PhysicalNodeDescription& node) {
  return oom::convert_physical_node(node).serialize();
}

}  // namespace ostrel_zurud::zurud_export
