/*
 * Turns a decoded physical plan node into the record that is serialized for upload.
 * convert_physical_node picks a converter by the index of the properties variant; that converter
 * pairs source and target fields by name at compile time and passes each pair to a carry overload,
 * which copies it or changes its form. A finish step then applies the shuffle rule to the paths
 * just copied. The type id, warnings and subtitle are all read from the converted properties, so
 * the conversion has to come first.
 */
#include "oc_observatory_models/physical_node_conversion.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "description_tables.hpp"
#include "phys_node_tables.hpp"
#include "oc_observatory_models/members.hpp"
#include "oc_observatory_models/subtitle.hpp"

namespace oc_observatory_models {

namespace {

using json = nlohmann::json;
namespace pk = phys_kind;
using desc_tables::Table;

// ---- the fields that change form; every other one is copied ---------------

template <class T>
void carry(const T& from, T& to) {
  // Taken when both sides have the same type. Other pairs need an overload of their own or they do
  // not compile, and it must be declared above carry_field, because argument-dependent lookup does
  // not search this unnamed namespace.
  to = from;
}
// Chunk size: none is written as 0.
void carry(const std::optional<std::uint64_t>& from, std::uint64_t& to) { to = from.value_or(0); }
// A count the upload may leave null.
void carry(std::uint64_t from, std::optional<std::uint64_t>& to) { to = from; }
void carry(const std::vector<SortColumnDescription>& from, std::vector<SortColumn>& to) {
  to.clear();
  for (const auto& c : from) to.push_back({c.expr, c.descending, c.nulls_last});
}
void carry(const std::optional<PredicateFileSkipDescription>& from, std::optional<PredicateFileSkip>& to) {
  if (from) to = PredicateFileSkip{from->no_residual_predicate, from->original_len};
  else to.reset();
}
// The provider as the text the upload names it by.
void carry(const FileProviderDescription& from, std::string& to) {
  // Hive is named by its file extension, so an extension of "parquet" gives "parquet" and not
  // "Hive".
  switch (from.kind) {
    case FileProviderDescription::Kind::Hive: to = from.extension; return;
    case FileProviderDescription::Kind::Function: to = "Function"; return;
    case FileProviderDescription::Kind::Iceberg: to = "Iceberg"; return;
  }
}
std::string_view operator_name(InequalityOperator op) {
  switch (op) {
    case InequalityOperator::Lt: return "LessThan";
    case InequalityOperator::LtEq: return "LessThanOrEqualTo";
    case InequalityOperator::Gt: return "GreaterThan";
    case InequalityOperator::GtEq: return "GreaterThanOrEqualTo";
  }
  // Reached only by a value outside the enumerators, which gives an empty name.
  return {};
}
void carry(const std::vector<InequalityOperator>& from, StringList& to) {
  to.clear();
  for (auto op : from) to.emplace_back(operator_name(op));
}
// The rendered list never holds more than one text: the upload writes that
// text, or null.
void carry(const PythonPredicateDescription& from, std::optional<std::string>& to) {
  // A predicate of kind None renders to nothing and so becomes null.
  auto rendered = render_python_predicate(from);
  if (rendered && !rendered->empty()) to = rendered->front();
  else to.reset();
}

// ---- the shuffle rule ----------------------------------------------------

void shuffle(std::string& path, std::optional<std::uint32_t>& shuffle_id) {
  if (auto s = subtitle::shuffle_subtitle(path)) {
    path = std::move(s->first);
    shuffle_id = s->second;
  } else {
    shuffle_id.reset();
  }
}
// Fallback for kinds without a path to rewrite; the non-template overloads below win for their own
// types.
template <class P>
void finish(P&) {}
void finish(pk::FileSink& p) { shuffle(p.target, p.shuffle_id); }
void finish(pk::PartitionSink& p) { shuffle(p.base_path, p.shuffle_id); }
// The source itself is optional here, and without one there is no number either.
void finish(pk::MultiScan& p) {
  if (p.first_source) shuffle(*p.first_source, p.shuffle_id);
  else p.shuffle_id.reset();
}

// ---- the kind mapping ------------------------------------------------------

using Desc = PhysicalPropsDescription::Variant;
template <std::size_t I>
using DescAt = std::variant_alternative_t<I, Desc>;

// Matched by name, while target_of uses literal positions; the two have to agree whenever kinds
// are added or reordered.
template <class K>
inline constexpr bool kBecomesDefault =
    K::kName == "Window" || K::kName == "RollingFixedWindowFunction" || K::kName == "Other";

// Position among the properties kinds: the same order without the three
// kinds that become Default.
template <std::size_t I>
constexpr std::size_t target_of() {
  // Counts the removed positions strictly below I: 5 stays 5, 12 becomes 11 and 60 becomes 58.
  // convert_kind does not ask for the target of a kind that becomes Default.
  std::size_t skipped = 0;
  for (std::size_t j = 0; j < I; ++j)
    if (j == 11 || j == 58) ++skipped;
  return I - skipped;
}

// The properties field of the same name as field `f` of kind K; the field
// count when the upload does not carry it.
template <class K, class P>
constexpr std::size_t target_field(std::size_t f) {
  // Evaluated at compile time as a template argument, so the search by name costs nothing at run
  // time and the two field orders may differ.
  const std::string_view name = Table<K>::kFields[f].read.name;
  const auto& to = phys_tables::W<P>::fields;
  for (std::size_t j = 0; j < to.size(); ++j)
    if (to[j].name == name) return j;
  return to.size();
}

template <std::size_t J, class From, class To>
void carry_field(const From& from, To& to) {
  // An index equal to the field count means the upload has no such field, and the value is
  // dropped. The test must be a constexpr one, since std::get with that index would not compile.
  if constexpr (J < std::tuple_size_v<To>) carry(from, std::get<J>(to));
}

template <std::size_t I>
PhysNodeVariant convert_kind(const Desc& d) {
  using K = DescAt<I>;
  // These kinds lose their fields entirely; only the Default tag remains.
  if constexpr (kBecomesDefault<K>) {
    return pk::Default{};
  } else {
    using P = std::variant_alternative_t<target_of<I>(), PhysNodeVariant>;
    // Value-initialized, so a target field that no source field names, such as a shuffle number,
    // starts out empty.
    P p{};
    constexpr std::size_t n = Table<K>::kFields.size();
    if constexpr (n > 0) {
      // The tuple made from p must refer to p's own members: carry_field writes through it, and p
      // is what gets returned.
      auto from = members<n>(get<I>(d));
      auto to = members<phys_tables::W<P>::fields.size()>(p);
      [&]<std::size_t... F>(std::index_sequence<F...>) {
        (carry_field<target_field<K, P>(F)>(std::get<F>(from), to), ...);
      }(std::make_index_sequence<n>{});
    }
    // Must follow the copying, because the shuffle rule reads and rewrites a path that has just
    // been carried over.
    finish(p);
    return p;
  }
}

template <std::size_t... I>
PhysNodeVariant convert(const Desc& d, std::index_sequence<I...>) {
  using Converter = PhysNodeVariant (*)(const Desc&);
  // One function pointer per alternative, in variant order, so the index of the held alternative
  // selects its converter directly.
  static constexpr Converter kConverters[] = {&convert_kind<I>...};
  return kConverters[d.index()](d);
}

// ---- warnings and subtitles, by resulting kind ---------------------------

struct KindWarning {
  std::string_view kind;
  PhysNodeWarning warning;
};
// Keyed by the kind after conversion, so a source kind that becomes Default finds no entry. Each
// kind is listed once, and warnings_of stops at the first match.
constexpr KindWarning kWarnings[] = {
    {"GroupBy", PhysNodeWarning::MemoryIntensive},         {"InMemoryMap", PhysNodeWarning::InMemoryFallback},
    {"InMemorySink", PhysNodeWarning::MemoryIntensive},    {"InMemorySource", PhysNodeWarning::MemoryIntensive},
    {"InputIndependentSelect", PhysNodeWarning::MemoryIntensive}, {"EquiJoin", PhysNodeWarning::MemoryIntensive},
    {"InMemoryJoin", PhysNodeWarning::InMemoryFallback},   {"InMemoryAsOfJoin", PhysNodeWarning::InMemoryFallback},
    {"InMemoryIEJoin", PhysNodeWarning::InMemoryFallback}, {"Multiplexer", PhysNodeWarning::MemoryIntensive},
    {"NegativeSlice", PhysNodeWarning::MemoryIntensive},   {"Sort", PhysNodeWarning::MemoryIntensive},
    {"SemiAntiJoin", PhysNodeWarning::MemoryIntensive},    {"MergeSorted", PhysNodeWarning::MemoryIntensive},
};

std::vector<PhysNodeWarning> warnings_of(std::string_view kind) {
  for (const auto& w : kWarnings)
    if (w.kind == kind) return {w.warning};
  return {};
}

using Subtitle = std::optional<std::string>;
template <class P>
Subtitle join_output(const P& p) {
  // Left keys a, b with right keys a, c read "a, b = c": a pair with equal sides is written once.
  return subtitle::join_output_subtitle(p.left_on, p.right_on);
}

// Kinds without an overload have no subtitle.
struct SubtitleOf {
  Subtitle operator()(const pk::Filter& p) const { return subtitle::truncate_subtitle(p.predicate); }
  Subtitle operator()(const pk::GroupBy& p) const {
    // Only the first input's keys are shown; with no inputs there is no front element to read.
    if (p.key_per_input.empty()) return std::nullopt;
    return subtitle::join_subtitle(p.key_per_input.front());
  }
  // The column goes out whole, without the shortening that Filter gets, and an empty name stays an
  // empty text instead of null.
  Subtitle operator()(const pk::DynamicGroupBy& p) const { return p.index_column; }
  Subtitle operator()(const pk::RollingGroupBy& p) const { return p.index_column; }
  Subtitle operator()(const pk::SortedGroupBy& p) const { return p.key; }
  Subtitle operator()(const pk::InputIndependentSelect& p) const { return subtitle::join_subtitle(p.selectors); }
  Subtitle operator()(const pk::Select& p) const { return subtitle::join_subtitle(p.selectors); }
  Subtitle operator()(const pk::EquiJoin& p) const { return join_output(p); }
  Subtitle operator()(const pk::MergeJoin& p) const { return join_output(p); }
  Subtitle operator()(const pk::InMemoryJoin& p) const { return join_output(p); }
  Subtitle operator()(const pk::SemiAntiJoin& p) const { return join_output(p); }
  Subtitle operator()(const pk::Reduce& p) const { return subtitle::join_subtitle(p.exprs); }
  Subtitle operator()(const pk::SimpleProjection& p) const { return subtitle::join_subtitle(p.columns); }
  Subtitle operator()(const pk::Sort& p) const {
    StringList exprs;
    for (const auto& c : p.sort_columns) exprs.push_back(c.expr);
    return subtitle::join_subtitle(exprs);
  }
  Subtitle operator()(const pk::TopK& p) const { return subtitle::join_subtitle(p.by_exprs); }
  // Catches the remaining kinds, so std::visit has a call for each alternative.
  template <class P>
  Subtitle operator()(const P&) const {
    return std::nullopt;
  }
};

}  // namespace

std::string_view phys_node_warning_name(PhysNodeWarning w) {
  switch (w) {
    case PhysNodeWarning::InMemoryFallback: return "InMemoryFallback";
    case PhysNodeWarning::MemoryIntensive: return "MemoryIntensive";
  }
  return {};
}

json PhysNodeInfo::serialize() const {
  // Stays an empty array when there are no warnings, whereas a missing subtitle or title is
  // written as null.
  json warns = json::array();
  for (auto w : warnings) warns.push_back(json{{"id", std::string(phys_node_warning_name(w))}});
  return json{{"id", id},
              {"properties", properties.serialize()},
              {"subtitle", subtitle ? json(*subtitle) : json(nullptr)},
              {"title", title ? json(*title) : json(nullptr)},
              {"type_id", type_id},
              {"warnings", std::move(warns)}};
}

PhysNodeInfo convert_physical_node(const PhysicalNodeDescription& node) {
  PhysNodeInfo info;
  info.id = node.id;
  info.properties.value =
      convert(node.properties.value, std::make_index_sequence<std::variant_size_v<Desc>>{});
  // Taken from the converted value, so a Window node reports "Default" here and gets no warning.
  info.type_id = std::string(info.properties.kind_name());
  info.warnings = warnings_of(info.type_id);
  info.subtitle = std::visit(SubtitleOf{}, info.properties.value);
  return info;
}

std::optional<StringList> render_python_predicate(const PythonPredicateDescription& p) {
  switch (p.kind) {
    case PythonPredicateDescription::Kind::None: return std::nullopt;
    case PythonPredicateDescription::Kind::PyArrow:
      // Predicate "a" without a residual gives "predicate: a, has_residual: false".
      return StringList{"predicate: " + p.predicate + ", has_residual: " + (p.has_residual ? "true" : "false")};
    case PythonPredicateDescription::Kind::Ostrel: return StringList{p.predicate};
  }
  return std::nullopt;
}

}  // namespace oc_observatory_models
