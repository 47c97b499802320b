/*
 * Reads stage graphs and plans from MessagePack and writes node and edge lists back as JSON
 * values. Field tables drive the reading of plain records, while node lists, node keys and stage
 * properties have codecs of their own, each with a direct form that takes bytes from the reader
 * and a buffered form that takes a value already held. A node is first tried in one quick pass; if
 * that gives up, the reader goes back to the node's start and a buffered reading decides the
 * result or the error.
 */
#include "oc_observatory_models/visualization.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "codecs.hpp"
#include "contract_utils/try.hpp"
#include "ir_internal.hpp"
#include "msgpack_reader/errors.hpp"
#include "msgpack_reader/record.hpp"

namespace oc_observatory_models {
namespace {

namespace errors = mr::errors;
using mr::field;
using mr::Presence;
using mr::Reader;

// A node of a plan as the bare integer; it has no positional form, so a
// single byte of a byte string never reads as one.
struct NodeKeyCodec {
  // Accepts exactly what a plain 64-bit unsigned field accepts.
  static Status direct(Reader& r, std::uint64_t& out) { return mr::Codec<std::uint64_t>::direct(r, out); }
  // Refuses whatever value it is given; the error names the type that was found.
  static Status buffered(const Value& v, std::uint64_t&) {
    return mr::fail(errors::invalid_type(mr::describe(v), "tuple struct LogicalNodeKey"));
  }
};

// Shared by the places that refuse something that is no node, so their errors read alike.
constexpr std::string_view kNodeExpected = "struct IRNodeInfo";

enum class NodeKey : std::uint8_t { Id, Title, Subtitle, TypeId, Properties, Other };

// The five names differ in length, so the size picks at most one name to compare. A new key of a
// length already used has to share that case.
NodeKey node_key(std::string_view s) {
  switch (s.size()) {
    case 2: return mr::same_bytes(s, "id") ? NodeKey::Id : NodeKey::Other;
    case 5: return mr::same_bytes(s, "title") ? NodeKey::Title : NodeKey::Other;
    case 7: return mr::same_bytes(s, "type_id") ? NodeKey::TypeId : NodeKey::Other;
    case 8: return mr::same_bytes(s, "subtitle") ? NodeKey::Subtitle : NodeKey::Other;
    case 10: return mr::same_bytes(s, "properties") ? NodeKey::Properties : NodeKey::Other;
    default: return NodeKey::Other;
  }
}

// A "type_id" given as the bare name of a kind, straight from the bytes: what
// read_tag makes of a valid text. Anything else goes through the slot.
bool read_kind_tag(Reader& r, Value& slot, std::size_t& kind) {
  // Copying the reader saves its position, so a failed text attempt can be undone before the value
  // is read in another way.
  const Reader start = r;
  std::string_view name;
  if (r.try_text(name)) {
    const auto names = ir_kind_names();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (mr::same_bytes(names[i], name)) {
        // The index in the name list is the kind number used everywhere else.
        kind = i;
        return true;
      }
    // An unknown name is not reported here; the buffered reading meets it again and produces the
    // error.
    return false;
  }
  r = start;
  // A type_id that did not read as text is taken as a whole value, and read_tag decides whether it
  // names a kind.
  if (!r.read_value_into(slot)) return false;
  auto k = IRNodeProperties::read_tag(slot);
  if (!k) return false;
  kind = *k;
  return true;
}

// Drops the error and keeps only success or failure, which is enough because the caller reads the
// node again on failure.
bool read_optional_text(Reader& r, std::optional<std::string>& out) {
  return mr::Codec<std::optional<std::string>>::direct(r, out).has_value();
}

// The common node in one pass: "type_id" before "properties", each once, and
// the properties read as they come. False wherever the buffered reading below
// has to decide (another order, a repeated key, any fault); the caller then
// reads the node again from its start that way, so every error is the one it
// reports, in its order.
bool read_node_in_one_pass(Reader& r, IRNodeInfo& out, Value& slot) {
  std::uint8_t m;
  std::uint32_t n;
  // Later false returns skip the matching leave(), which works because read_node then puts its
  // saved reader back.
  if (!r.try_marker(m) || !mr::is_map(m) || !r.try_length(m, n) || !r.try_enter()) return false;
  bool has_id = false, has_title = false, has_subtitle = false, has_properties = false;
  // kIrKindCount is one past the last kind and stands for "no type_id seen yet".
  std::size_t kind = kIrKindCount;
  for (std::uint32_t e = 0; e < n; ++e) {
    std::uint8_t km;
    if (!r.try_marker(km)) return false;
    if (mr::is_str(km) || mr::is_bin(km)) {
      std::string_view s;
      if (!r.try_str_payload(km, s)) return false;
      switch (node_key(s)) {
        case NodeKey::Id: {
          // A repeated key gives up instead of overwriting, so the buffered reading can report the
          // duplicate.
          if (has_id) return false;
          auto id = r.read_uint(std::numeric_limits<std::uint64_t>::max(), mr::kU64);
          if (!id) return false;
          out.id = *id;
          has_id = true;
          break;
        }
        case NodeKey::Title:
          if (has_title || !read_optional_text(r, out.title)) return false;
          has_title = true;
          break;
        case NodeKey::Subtitle:
          if (has_subtitle || !read_optional_text(r, out.subtitle)) return false;
          has_subtitle = true;
          break;
        case NodeKey::TypeId:
          if (kind != kIrKindCount || has_properties || !read_kind_tag(r, slot, kind)) return false;
          break;
        case NodeKey::Properties:
          // The kind selects how the properties are read, so with "properties" ahead of "type_id"
          // the pass stops here and the buffered reading, which keeps entries until the end, takes
          // over.
          if (kind == kIrKindCount || has_properties ||
              !IRNodeProperties::read_properties_in_one_pass(kind, r, slot, out.properties))
            return false;
          has_properties = true;
          break;
        case NodeKey::Other:
          // An unknown key is ignored, but its value still has to be read to reach the next key.
          // The slot is scratch space, overwritten by the next use.
          if (!r.read_value_into(slot)) return false;
          break;
      }
    } else if (mr::is_map(km) || mr::is_array(km) || mr::is_ext(km)) {
      return false;
    } else {
      // The marker was already consumed, so it is put back to let the key be read as a whole
      // value. Key and value both go into the same slot because neither is needed.
      r.unread(km);
      if (!r.read_value_into(slot) || !r.read_value_into(slot)) return false;
    }
  }
  r.leave();
  if (!has_id || kind == kIrKindCount) return false;
  if (!has_properties) {
    // Missing properties are fine only for a kind that has none; nil then stands in for them.
    if (!ir_kind_is_unit(kind)) return false;
    auto props = IRNodeProperties::read_properties(kind, Value::nil());
    if (!props) return false;
    out.properties = std::move(*props);
  }
  return true;
}

// The reading that settles every node the quick pass left. id, title and subtitle are read
// straight into the node, and every other entry is kept until the map ends, so "type_id" and
// "properties" may come in either order. Fields the quick pass had already set are simply set
// again from the same bytes.
Status read_node_buffered(Reader& r, IRNodeInfo& out, std::vector<KeptEntry>& kept) {
  auto m = OZ_TRY(r.marker());
  if (!mr::is_map(m)) return tl::unexpected(r.invalid_type_after(m, kNodeExpected));
  auto n = OZ_TRY(r.length(m));
  OZ_TRY(r.enter());
  // Entries are buffered into the slots of earlier nodes, reusing their storage.
  std::size_t used = 0;
  // Hands out the next entry, growing the list only when earlier nodes needed fewer. The reference
  // holds until the next call, since growing may move the entries, and the taken mark is cleared
  // because an earlier node may have left it set.
  auto next_slot = [&]() -> KeptEntry& {
    KeptEntry& slot = used < kept.size() ? kept[used] : kept.emplace_back();
    ++used;
    slot.taken = false;
    return slot;
  };
  bool has_id = false, has_title = false, has_subtitle = false;
  for (std::uint32_t e = 0; e < n; ++e) {
    auto km = OZ_TRY(r.marker());
    if (mr::is_str(km) || mr::is_bin(km)) {
      auto s = OZ_TRY(r.str_payload(km));
      if (s == "id") {
        if (has_id) return mr::fail(errors::duplicate_field("id"));
        has_id = true;
        OZ_TRY(mr::Codec<std::uint64_t>::direct(r, out.id));
        continue;
      }
      if (s == "title" || s == "subtitle") {
        bool& seen = s == "title" ? has_title : has_subtitle;
        if (seen) return mr::fail(errors::duplicate_field(s));
        seen = true;
        OZ_TRY(mr::Codec<std::optional<std::string>>::direct(r, s == "title" ? out.title : out.subtitle));
        continue;
      }
      KeptEntry& entry = next_slot();
      // Starts from a fresh key, as the slot may still hold one from an earlier node. A string key
      // that is not valid UTF-8 is kept as bytes.
      entry.key = Value{};
      entry.key.type = (mr::is_str(km) && mr::valid_utf8(s)) ? mr::Type::Str : mr::Type::Bin;
      entry.key.marker = km;
      entry.key.bytes = s;
      OZ_TRY(r.read_value_into(entry.value));
    } else if (mr::is_map(km) || mr::is_array(km) || mr::is_ext(km)) {
      // A map, array or extension cannot be a key, so the node fails before its value is looked
      // at.
      return tl::unexpected(r.invalid_type_after(km, "field identifier"));
    } else {
      r.unread(km);
      KeptEntry& entry = next_slot();
      OZ_TRY(r.read_value_into(entry.key));
      OZ_TRY(r.read_value_into(entry.value));
    }
  }
  r.leave();
  // Checked before the properties, so a node lacking both "id" and "type_id" reports the missing
  // id.
  if (!has_id) return mr::fail(errors::missing_field("id"));
  // Only the first used entries belong to this node; those after them are left over from earlier
  // ones.
  out.properties = OZ_TRY(IRNodeProperties::read_envelope(std::span<KeptEntry>(kept.data(), used)));
  return {};
}

// Reads one node, leaving the reader just past it on success. The saved copy must be taken before
// the first attempt, which may stop anywhere inside the node.
Status read_node(Reader& r, IRNodeInfo& out, std::vector<KeptEntry>& kept, Value& slot) {
  const Reader start = r;
  if (read_node_in_one_pass(r, out, slot)) return {};
  r = start;
  return read_node_buffered(r, out, kept);
}

// Reads the nodes of a plan. Both forms take a byte string as a list of small integers, so an
// empty one is an empty list and any other fails on its first byte, which is no node.
struct NodeListCodec {
  static Status direct(Reader& r, std::vector<IRNodeInfo>& out) {
    auto m = OZ_TRY(r.marker());
    out.clear();
    if (mr::is_array(m)) {
      auto n = OZ_TRY(r.length(m));
      OZ_TRY(r.enter());
      // The length comes from the input, so the reservation is bounded by the bytes that remain; a
      // short message claiming a huge count does not reserve that much.
      out.reserve(mr::bounded_reserve<IRNodeInfo>(n, r.remaining()));
      // Shared by all nodes of the list, so their storage is reused instead of being allocated for
      // each node.
      std::vector<KeptEntry> kept;
      Value slot;
      for (std::uint32_t i = 0; i < n; ++i)
        OZ_TRY(read_node(r, out.emplace_back(), kept, slot));
      r.leave();
      return {};
    }
    if (mr::is_bin(m)) {
      auto bytes = OZ_TRY(r.str_payload(m));
      if (!bytes.empty())
        return mr::fail(errors::invalid_type(mr::describe(Value::from_byte(static_cast<std::uint8_t>(bytes[0]))), kNodeExpected));
      return {};
    }
    return tl::unexpected(r.invalid_type_after(m, "a sequence"));
  }
  static Status buffered(const Value& v, std::vector<IRNodeInfo>&) {
    if (!mr::buffered::is_list(v)) return mr::fail(errors::invalid_type(mr::describe(v), "a sequence"));
    // Only an empty list succeeds in this form; any other is refused with its first item named in
    // the error. The check also guarantees that element 0 exists below.
    if (mr::buffered::list_size(v) == 0) return {};
    const Value first = v.type == mr::Type::Array ? v.items[0] : Value::from_byte(static_cast<std::uint8_t>(v.bytes[0]));
    return mr::fail(errors::invalid_type(mr::describe(first), kNodeExpected));
  }
};

// The type has no fields to fill, so reading only checks the shape and moves past the value. Any
// map, an empty array and any byte string pass; a non-empty array is too long.
struct StagePropertiesCodec {
  static Status direct(Reader& r, PhysStageProperties&) {
    auto m = OZ_TRY(r.marker());
    if (mr::is_map(m)) {
      auto n = OZ_TRY(r.length(m));
      OZ_TRY(r.enter());
      for (std::uint32_t e = 0; e < n; ++e) {
        // The key is read against an empty set of fields, and the value is skipped whatever it is.
        OZ_TRY(mr::direct_key<PhysStageProperties>(r, {}));
        OZ_TRY(r.skip());
      }
      r.leave();
      return {};
    }
    if (mr::is_array(m)) {
      auto n = OZ_TRY(r.length(m));
      if (n != 0) return mr::fail(errors::too_long_direct(0));
      return {};
    }
    if (mr::is_bin(m)) {
      // The content does not matter, but it must be consumed so that the next read starts after
      // it.
      OZ_TRY(r.str_payload(m));
      return {};
    }
    return tl::unexpected(r.invalid_type_after(m, "struct PhysStageProperties"));
  }
  static Status buffered(const Value& v, PhysStageProperties&) {
    if (v.type == mr::Type::Map || v.type == mr::Type::Bin || (v.type == mr::Type::Array && v.items.empty())) return {};
    if (v.type == mr::Type::Array) return mr::fail(errors::too_long_buffered(v.items.size(), 0));
    return mr::fail(errors::invalid_type(mr::describe(v), "struct PhysStageProperties"));
  }
};

}  // namespace
}  // namespace oc_observatory_models

namespace msgpack_reader {

using namespace oc_observatory_models;

// Defines the field table and name of one record. Both are static constants, so the returned span
// and reference stay valid. The specializations have to sit in the reader's namespace and come
// before the functions below that use the codecs of these records.
#define OZ_RECORD_TRAITS(R, NAME, ...)                                 \
  template <>                                                          \
  struct RecordTraits<R> {                                             \
    static std::span<const Field<R>> fields() {                        \
      static constexpr Field<R> kFields[] = {__VA_ARGS__};             \
      return kFields;                                                  \
    }                                                                  \
    static const Shape& shape() {                                      \
      static constexpr Shape kShape{NAME};                             \
      return kShape;                                                   \
    }                                                                  \
  };

// A record stands after the records it contains, as with NodeSpec before StageEdge. The name
// strings are the keys in the input, and explain_ir is the one field marked Optional.
OZ_RECORD_TRAITS(Edge, "struct Edge", field<&Edge::source>("source"), field<&Edge::target>("target"))
OZ_RECORD_TRAITS(NodeSpec, "struct NodeSpec", field<&NodeSpec::stage>("stage"),
                 (field<&NodeSpec::node, NodeKeyCodec>("node")))
OZ_RECORD_TRAITS(StageEdge, "struct StageEdge", field<&StageEdge::source>("source"), field<&StageEdge::target>("target"))
OZ_RECORD_TRAITS(IRVisualizationData, "struct IRVisualizationData", field<&IRVisualizationData::title>("title"),
                 field<&IRVisualizationData::num_roots>("num_roots"),
                 (field<&IRVisualizationData::nodes, NodeListCodec>("nodes")), field<&IRVisualizationData::edges>("edges"))
OZ_RECORD_TRAITS(PhysStageInfo, "struct PhysStageInfo", field<&PhysStageInfo::stage_number>("stage_number"),
                 field<&PhysStageInfo::title>("title"), field<&PhysStageInfo::data>("data"),
                 (field<&PhysStageInfo::properties, StagePropertiesCodec>("properties")),
                 field<&PhysStageInfo::explain_ir>("explain_ir", Presence::Optional))
OZ_RECORD_TRAITS(StageGraphVisualizationData, "struct StageGraphVisualizationData",
                 field<&StageGraphVisualizationData::title>("title"),
                 field<&StageGraphVisualizationData::num_roots>("num_roots"),
                 field<&StageGraphVisualizationData::nodes>("nodes"), field<&StageGraphVisualizationData::edges>("edges"))

#undef OZ_RECORD_TRAITS

}  // namespace msgpack_reader

namespace oc_observatory_models {

namespace {
// Reads into a fresh value that is returned only on success, so a caller never sees a half-read
// one.
template <class T>
Result<T> read_with(mr::Reader& r) {
  T out{};
  OZ_TRY(mr::Codec<T>::direct(r, out));
  return out;
}

// Returns the index of the key, or the number of names when it is not among them, so callers must
// compare before using it as an index.
std::size_t position(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return names.size();
}
}  // namespace

Result<std::vector<Edge>> Edge::deserialize_list(mr::Reader& r) { return read_with<std::vector<Edge>>(r); }
Result<std::vector<PhysStageInfo>> PhysStageInfo::deserialize_list(mr::Reader& r) {
  return read_with<std::vector<PhysStageInfo>>(r);
}
Result<std::vector<StageEdge>> StageEdge::deserialize_list(mr::Reader& r) { return read_with<std::vector<StageEdge>>(r); }
Result<NodeSpec> NodeSpec::deserialize(mr::Reader& r) { return read_with<NodeSpec>(r); }
Result<IRVisualizationData> IRVisualizationData::deserialize(mr::Reader& r) { return read_with<IRVisualizationData>(r); }

// Calls its codec by name, since this type has no field table for read_with to go by. The node
// list below does the same.
Result<PhysStageProperties> PhysStageProperties::deserialize(mr::Reader& r) {
  PhysStageProperties out;
  OZ_TRY(StagePropertiesCodec::direct(r, out));
  return out;
}

Result<std::vector<IRNodeInfo>> IRNodeInfo::deserialize_list(mr::Reader& r) {
  std::vector<IRNodeInfo> out;
  OZ_TRY(NodeListCodec::direct(r, out));
  return out;
}

// Entry for a whole message held as bytes; the other readers here continue from a reader already
// placed at their value.
Result<StageGraphVisualizationData> StageGraphVisualizationData::deserialize(std::string_view bytes) {
  return mr::read_top<StageGraphVisualizationData>(bytes);
}

// Indexes follow the order of the field tables of both graph records, so "nodes" is 2 and an
// unknown key gives 4.
std::size_t visualization_data_field(std::string_view key) {
  static constexpr std::string_view kNames[] = {"title", "num_roots", "nodes", "edges"};
  return position(kNames, key);
}
// Same order as the PhysStageInfo table; an unknown key gives 5.
std::size_t phys_stage_info_field(std::string_view key) {
  static constexpr std::string_view kNames[] = {"stage_number", "title", "data", "properties", "explain_ir"};
  return position(kNames, key);
}

// Replaces any "edges" already in the plan. Starting from an explicit array makes an empty list
// come out as [] and not null.
void Edge::serialize_list(nlohmann::json& plan, const std::vector<Edge>& edges) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : edges) a.push_back(nlohmann::json{{"source", e.source}, {"target", e.target}});
  plan["edges"] = std::move(a);
}

// Appends one object per node to out and keeps what is already there, so the caller clears it if
// needed.
Status IRNodeInfo::serialize(const std::vector<IRNodeInfo>& nodes, std::vector<nlohmann::json>& out) {
  for (const auto& n : nodes) {
    nlohmann::json o = nlohmann::json::object();
    o["id"] = n.id;
    // A missing title or subtitle is written as null, so both keys are present in every node. The
    // two branches are wrapped because the conditional needs one common type.
    o["title"] = n.title ? nlohmann::json(*n.title) : nlohmann::json(nullptr);
    o["subtitle"] = n.subtitle ? nlohmann::json(*n.subtitle) : nlohmann::json(nullptr);
    o["type_id"] = std::string(n.properties.kind_name());
    // Kinds without properties get no "properties" key, a form the readers above accept for them.
    // In the others nlohmann::json sorts keys by name, which puts "properties" ahead of "type_id".
    if (!ir_kind_is_unit(n.properties.kind())) {
      nlohmann::json props = nlohmann::json::object();
      detail::write_ir_properties(n.properties, props);
      o["properties"] = std::move(props);
    }
    out.push_back(std::move(o));
  }
  return {};
}

}  // namespace oc_observatory_models
