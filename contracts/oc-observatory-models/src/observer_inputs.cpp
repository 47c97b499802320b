#include "oc_observatory_models/observer_inputs.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"
#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/errors.hpp"
#include "quick_read.hpp"

namespace oc_observatory_models {

namespace errors = mr::errors;
using mr::Status;
using mr::Value;

namespace {

constexpr std::string_view kUnitCodes[] = {"1", "By", "ns"};

mr::Result<MetricUnit> unit_at(std::uint64_t index) {
  if (index >= std::size(kUnitCodes)) return mr::fail(errors::variant_index(index, std::size(kUnitCodes)));
  return MetricUnit{static_cast<MetricUnit::Kind>(index)};
}

mr::Result<MetricUnit> unit_named(std::string_view code, bool is_text) {
  for (std::size_t i = 0; i < std::size(kUnitCodes); ++i)
    if (kUnitCodes[i] == code) return MetricUnit{static_cast<MetricUnit::Kind>(i)};
  if (is_text && !mr::valid_utf8(code)) return mr::fail(errors::invalid_utf8(mr::utf8_error_detail(code)));
  return mr::fail(errors::unknown_variant(contract_utils::utf8_lossy(code), kUnitCodes));
}

// The unit identifier straight from the bytes: a code as text or bytes, or an
// unsigned integer in any encoding as the index.
mr::Result<MetricUnit> read_unit_id(mr::Reader& r) {
  auto m = OZ_TRY(r.marker());
  if (mr::is_str(m) || mr::is_bin(m)) {
    auto s = OZ_TRY(r.str_payload(m));
    return unit_named(s, mr::is_str(m));
  }
  if (mr::is_uint(m)) {
    r.unread(m);
    auto v = OZ_TRY(r.read_uint(std::numeric_limits<std::uint64_t>::max(), "u64"));
    return unit_at(v);
  }
  return tl::unexpected(r.invalid_type_after(m, "variant identifier"));
}

// The same from a buffered value (the single bytes of a record given as a
// byte string).
mr::Result<MetricUnit> unit_from_value(const Value& v) {
  if (v.type == mr::Type::Str || v.type == mr::Type::Bin) return unit_named(v.bytes, false);
  if (v.type == mr::Type::UInt) return unit_at(v.num.u);
  return mr::fail(errors::invalid_type(mr::describe(v), "variant identifier"));
}

struct UnitCodec {
  static Status direct(mr::Reader& r, MetricUnit& out) {
    out = OZ_TRY(MetricUnit::deserialize(r));
    return {};
  }
  static Status buffered(const Value& v, MetricUnit& out) {
    out = OZ_TRY(unit_from_value(v));
    return {};
  }
};

template <class D>
struct PropsCodec {
  static Status direct(mr::Reader& r, D& out) {
    out = OZ_TRY(D::deserialize(r));
    return {};
  }
  // Only a node given as a byte string reaches here, with one of its bytes.
  static Status buffered(const Value& v, D& out) {
    if (v.type == mr::Type::UInt && v.num.u <= 0xff) return tl::unexpected(D::reject_integer(static_cast<std::uint8_t>(v.num.u)));
    out = OZ_TRY(D::deserialize(v));
    return {};
  }
};

}  // namespace

std::string_view MetricUnit::code() const { return kUnitCodes[static_cast<std::size_t>(kind)]; }

mr::Result<MetricUnit> MetricUnit::deserialize(mr::Reader& r) {
  auto m = OZ_TRY(r.peek());
  if (!mr::is_map(m)) return read_unit_id(r);
  (void)r.marker();
  auto n = OZ_TRY(r.length(m));
  // The text says "array" for a map too: it is the wording callers match on.
  if (n != 1) return mr::fail(errors::too_long_direct(n));
  OZ_TRY(r.enter());
  auto unit = OZ_TRY(read_unit_id(r));
  auto vm = OZ_TRY(r.marker());
  if (!mr::is_nil(vm)) return mr::fail(errors::wrong_marker(vm));
  r.leave();
  return unit;
}

namespace {

// ---- the physical plan straight from the bytes (see quick_read.hpp) --------

constexpr std::string_view kNodeFields[] = {"id", "input_ids", "ir_node_id", "properties"};

// One node given as a map keyed by text, into `full`, or, without it, only
// its id and kind into `brief`. False for anything else, and for every error.
bool quick_node(mr::Reader& r, PhysicalNodeDescription* full, PhysicalNodeKind& brief) {
  std::uint8_t m;
  if (!quick::marker(r, m) || !mr::is_map(m)) return false;
  auto entries = r.length(m);
  if (!entries || !r.enter()) return false;
  unsigned seen = 0;
  std::size_t next = 0;
  for (std::uint32_t e = 0; e < *entries; ++e) {
    std::uint8_t k;
    if (!quick::marker(r, k) || !(mr::is_str(k) || mr::is_bin(k))) return false;
    std::string_view key;
    if (!quick::str_after(r, k, key)) return false;
    const std::size_t field =
        quick::match(key, std::size(kNodeFields), next, [](std::size_t i) { return kNodeFields[i]; });
    if (field == std::size(kNodeFields)) {
      if (!r.skip()) return false;
      continue;
    }
    if (seen >> field & 1) return false;
    seen |= 1u << field;
    switch (field) {
      case 0:
        if (!quick::unsigned_int(r, brief.id)) return false;
        if (full) full->id = brief.id;
        break;
      case 1: {
        std::uint32_t n;
        if (!quick::open_array(r, n)) return false;
        if (full) full->input_ids.reserve(mr::bounded_reserve<std::uint64_t>(n, r.reserve_hint(n)));
        for (std::uint32_t i = 0; i < n; ++i) {
          std::uint64_t id;
          if (!quick::unsigned_int(r, id)) return false;
          if (full) full->input_ids.push_back(id);
        }
        r.leave();
        break;
      }
      case 2: {
        auto none = r.take_nil();
        if (!none) return false;
        if (*none) break;
        std::uint64_t id;
        if (!quick::unsigned_int(r, id)) return false;
        if (full) full->ir_node_id = id;
        break;
      }
      default:
        if (full) {
          auto d = PhysicalPropsDescription::deserialize(r);
          if (!d) return false;
          full->properties = std::move(*d);
          brief.kind = full->properties.kind();
        } else if (!PhysicalPropsDescription::skim(r, brief.kind)) {
          return false;
        }
    }
  }
  r.leave();
  return true;
}

// The list's storage for a declared length: a plan's nodes take more than a
// few bytes each, so room for the declared count is taken at once while it
// stays within twice the input's size (the record framework's lists grow
// step by step past a mebibyte).
template <class T>
std::size_t node_room(mr::Reader& r, std::size_t declared, std::size_t input_size) {
  return std::min(r.reserve_hint(declared), std::max(mr::kReserveBytes, 2 * input_size) / sizeof(T));
}

// The node list straight from the bytes, each node by quick_node or else by
// the record framework from the same place. Without `full` only ids and
// kinds are kept, and a node the quick reader does not take ends it with
// false: the caller reads the whole list the full way.
bool quick_nodes(std::string_view bytes, std::vector<PhysicalNodeDescription>* full,
                 std::vector<PhysicalNodeKind>& brief, mr::Status& failed) {
  mr::Reader r(bytes);
  std::uint8_t m;
  if (!quick::marker(r, m) || !mr::is_array(m)) return false;
  auto n = r.length(m);
  if (!n || !r.enter()) return false;
  if (full) full->reserve(node_room<PhysicalNodeDescription>(r, *n, bytes.size()));
  else brief.reserve(node_room<PhysicalNodeKind>(r, *n, bytes.size()));
  const std::size_t other = PhysicalPropsDescription{}.kind();
  for (std::uint32_t i = 0; i < *n; ++i) {
    PhysicalNodeKind node{0, other};
    if (!full) {
      if (!quick_node(r, nullptr, node)) return false;
      brief.push_back(node);
      continue;
    }
    const mr::Reader start = r;
    auto& out = full->emplace_back();
    if (quick_node(r, &out, node)) continue;
    r = start;
    out = PhysicalNodeDescription{};
    if (auto s = mr::Codec<PhysicalNodeDescription>::direct(r, out); !s) {
      failed = std::move(s);
      return true;
    }
  }
  r.leave();
  return true;
}

}  // namespace

mr::Result<std::optional<std::vector<PhysicalNodeDescription>>> PhysicalNodeDescription::deserialize_list(
    std::string_view bytes) {
  using Plan = std::optional<std::vector<PhysicalNodeDescription>>;
  {
    mr::Reader r(bytes);
    auto nil = OZ_TRY(r.take_nil());
    if (nil) return std::nullopt;
  }
  Plan out{std::in_place};
  std::vector<PhysicalNodeKind> unused;
  mr::Status failed;
  if (quick_nodes(bytes, &*out, unused, failed)) {
    OZ_TRY(std::move(failed));
    return out;
  }
  // Not a list the quick reader starts: the list reader words its error.
  return mr::read_top<Plan>(bytes);
}

mr::Result<std::optional<std::vector<PhysicalNodeKind>>> PhysicalNodeDescription::kinds_of_list(
    std::string_view bytes) {
  {
    mr::Reader r(bytes);
    auto nil = OZ_TRY(r.take_nil());
    if (nil) return std::nullopt;
  }
  std::optional<std::vector<PhysicalNodeKind>> kinds{std::in_place};
  mr::Status unused;
  if (quick_nodes(bytes, nullptr, *kinds, unused)) return kinds;
  auto plan = OZ_TRY(deserialize_list(bytes));
  if (!plan) return std::nullopt;
  kinds->clear();
  kinds->reserve(plan->size());
  for (const auto& node : *plan) kinds->push_back({node.id, node.properties.kind()});
  return kinds;
}

mr::Result<std::vector<CustomMetricDescription>> CustomMetricDescription::deserialize_list(mr::Reader& r) {
  std::vector<CustomMetricDescription> out;
  OZ_TRY(mr::Codec<std::vector<CustomMetricDescription>>::direct(r, out));
  return out;
}

namespace {
template <class R>
std::size_t position_of(std::string_view key) {
  const auto fields = mr::RecordTraits<R>::fields();
  return mr::match_name(key, fields);
}

struct CustomListCodec {
  static Status direct(mr::Reader& r, std::vector<CustomMetricDescription>& out) {
    out = OZ_TRY(CustomMetricDescription::deserialize_list(r));
    return {};
  }
  static Status buffered(const Value& v, std::vector<CustomMetricDescription>& out) {
    return mr::Codec<std::vector<CustomMetricDescription>>::buffered(v, out);
  }
};
}  // namespace

std::size_t ir_node_description_field(std::string_view key) { return position_of<IrNodeDescription>(key); }
std::size_t physical_node_description_field(std::string_view key) { return position_of<PhysicalNodeDescription>(key); }
std::size_t node_metrics_description_field(std::string_view key) { return position_of<NodeMetricsDescription>(key); }
std::size_t custom_metric_description_field(std::string_view key) { return position_of<CustomMetricDescription>(key); }

}  // namespace oc_observatory_models

namespace msgpack_reader {

using namespace oc_observatory_models;

namespace {
constexpr Presence D = Presence::Defaulted;
}

std::span<const Field<IrNodeDescription>> RecordTraits<IrNodeDescription>::fields() {
  static constexpr Field<IrNodeDescription> kFields[] = {
      field<&IrNodeDescription::id>("id", D),
      field<&IrNodeDescription::input_ids>("input_ids", D),
      field<&IrNodeDescription::properties, PropsCodec<IrPropsDescription>>("properties", D),
  };
  return kFields;
}
const Shape& RecordTraits<IrNodeDescription>::shape() {
  static constexpr Shape kShape{"struct IrNodeDescription", true, true};
  return kShape;
}

std::span<const Field<PhysicalNodeDescription>> RecordTraits<PhysicalNodeDescription>::fields() {
  static constexpr Field<PhysicalNodeDescription> kFields[] = {
      field<&PhysicalNodeDescription::id>("id", D),
      field<&PhysicalNodeDescription::input_ids>("input_ids", D),
      field<&PhysicalNodeDescription::ir_node_id>("ir_node_id", Presence::Optional),
      field<&PhysicalNodeDescription::properties, PropsCodec<PhysicalPropsDescription>>("properties", D),
  };
  return kFields;
}
const Shape& RecordTraits<PhysicalNodeDescription>::shape() {
  static constexpr Shape kShape{"struct PhysicalNodeDescription", true, true};
  return kShape;
}

std::span<const Field<CustomMetricDescription>> RecordTraits<CustomMetricDescription>::fields() {
  static constexpr Field<CustomMetricDescription> kFields[] = {
      field<&CustomMetricDescription::key>("key", D),
      field<&CustomMetricDescription::unit, UnitCodec>("unit", D),
      field<&CustomMetricDescription::value>("value", Presence::Optional),
  };
  return kFields;
}
const Shape& RecordTraits<CustomMetricDescription>::shape() {
  static constexpr Shape kShape{"struct CustomMetricDescription", true, true};
  return kShape;
}

namespace {
// A counter of the shared record, read into the node's record. (A member
// pointer of the base is no template argument of field() for the derived
// record, so the two readers are spelled out.)
template <std::uint64_t api_models::NodeCounters::*Counter>
struct CounterField {
  using C = Codec<std::uint64_t>;
  static Status direct(Reader& r, NodeMetricsDescription& o) { return C::direct(r, o.*Counter); }
  static Status buffered(const Value& v, NodeMetricsDescription& o) { return C::buffered(v, o.*Counter); }
};
template <std::uint64_t api_models::NodeCounters::*Counter>
constexpr Field<NodeMetricsDescription> counter(std::string_view name) {
  using F = CounterField<Counter>;
  return {name, D, &F::direct, &F::buffered, nullptr, direct_agrees_v<typename F::C>};
}
}  // namespace

std::span<const Field<NodeMetricsDescription>> RecordTraits<NodeMetricsDescription>::fields() {
  using N = NodeMetricsDescription;
  static constexpr Field<N> kFields[] = {
      counter<&N::phys_node_key>("phys_node_key"),
      counter<&N::total_polls>("total_polls"),
      counter<&N::total_stolen_polls>("total_stolen_polls"),
      counter<&N::total_poll_time_ns>("total_poll_time_ns"),
      counter<&N::max_poll_time_ns>("max_poll_time_ns"),
      counter<&N::total_state_updates>("total_state_updates"),
      counter<&N::total_state_update_time_ns>("total_state_update_time_ns"),
      counter<&N::max_state_update_time_ns>("max_state_update_time_ns"),
      counter<&N::morsels_sent>("morsels_sent"),
      counter<&N::rows_sent>("rows_sent"),
      counter<&N::largest_morsel_sent>("largest_morsel_sent"),
      counter<&N::morsels_received>("morsels_received"),
      counter<&N::rows_received>("rows_received"),
      counter<&N::largest_morsel_received>("largest_morsel_received"),
      counter<&N::io_total_active_ns>("io_total_active_ns"),
      counter<&N::io_total_bytes_requested>("io_total_bytes_requested"),
      counter<&N::io_total_bytes_received>("io_total_bytes_received"),
      counter<&N::io_total_bytes_sent>("io_total_bytes_sent"),
      counter<&N::total_time_ns>("total_time_ns"),
      field<&N::done>("done", D),
      field<&N::custom, CustomListCodec>("custom", D),
  };
  return kFields;
}
const Shape& RecordTraits<NodeMetricsDescription>::shape() {
  static constexpr Shape kShape{"struct NodeMetricsDescription", true, true};
  return kShape;
}

}  // namespace msgpack_reader
