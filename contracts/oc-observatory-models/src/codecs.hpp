#pragma once
// Field forms of the plan models: each form reads (both modes) and writes its
// JSON value. Field tables name a member and, where the C++ type alone does
// not decide it, the form.

#include <cmath>

#include <nlohmann/json.hpp>

#include "contract_utils/try.hpp"
#include "enum_read.hpp"
#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/record.hpp"
#include "oc_observatory_models/json_fields.hpp"
#include "oc_observatory_models/plan_values.hpp"

namespace oc_observatory_models::codec {

using json = nlohmann::json;
namespace mr = msgpack_reader;

inline json& object(void* out) { return *static_cast<json*>(out); }

// A byte string where a tuple is expected is the list of its bytes, as it is
// where a record or a list is expected.
using mr::buffered::ByteString;
using mr::buffered::read_tuple;

// Writes `to_json(v)` under the key.
template <class Self, class T>
struct Emits {
  static void emit(void* out, std::string_view key, const T& v) { object(out)[std::string(key)] = Self::to_json(v); }
};

// Forms that exist only in buffered reading get their direct form by
// buffering the value first. That form reads exactly what the buffered one
// reads; the forms that are mostly absent or a single text say so
// (`AgreesViaValue`), so that a one-pass reader takes them from the bytes
// instead of buffering each first.
template <class Self, class T>
struct ViaValue {
  static mr::Status direct(mr::Reader& r, T& out) {
    auto v = OZ_TRY(r.read_value());
    return Self::buffered(v, out);
  }
};

template <class Self, class T>
struct AgreesViaValue : ViaValue<Self, T> {
  static constexpr bool kDirectAgrees = true;
};

template <class T>
struct J;

template <>
struct J<std::string> : mr::Codec<std::string>, Emits<J<std::string>, std::string> {
  static json to_json(const std::string& s) { return s; }
};
template <>
struct J<bool> : mr::Codec<bool>, Emits<J<bool>, bool> {
  static json to_json(bool b) { return b; }
};
template <>
struct J<std::uint64_t> : mr::Codec<std::uint64_t>, Emits<J<std::uint64_t>, std::uint64_t> {
  static json to_json(std::uint64_t v) { return v; }
};
template <>
struct J<std::uint32_t> : mr::Codec<std::uint32_t>, Emits<J<std::uint32_t>, std::uint32_t> {
  static json to_json(std::uint32_t v) { return v; }
};
template <>
struct J<std::int64_t> : mr::Codec<std::int64_t>, Emits<J<std::int64_t>, std::int64_t> {
  static json to_json(std::int64_t v) { return v; }
};
template <>
struct J<StringList> : mr::ListCodec<std::string>, Emits<J<StringList>, StringList> {
  static json to_json(const StringList& l) { return string_list_value(l); }
};

template <class T, class Inner = J<T>>
struct Opt : mr::OptionalCodec<T, Inner>, Emits<Opt<T, Inner>, std::optional<T>> {
  static json to_json(const std::optional<T>& v) { return v ? Inner::to_json(*v) : json(nullptr); }
};
template <class T>
struct J<std::optional<T>> : Opt<T> {};

// One text or a list of texts.
struct TextOrList : Emits<TextOrList, StringList> {
  static constexpr bool kDirectAgrees = true;
  // A text is the list of it, as buffered; any other value goes buffered.
  static mr::Status direct(mr::Reader& r, StringList& out) {
    const mr::Reader start = r;
    std::string_view text;
    if (r.try_text(text)) {
      out.assign(1, std::string(text));
      return {};
    }
    r = start;
    auto v = OZ_TRY(r.read_value());
    return buffered(v, out);
  }
  static mr::Status buffered(const mr::Value& v, StringList& out) {
    out = OZ_TRY(string_or_list(v));
    return {};
  }
  static json to_json(const StringList& l) { return string_list_value(l); }
};
using OptTextOrList = Opt<StringList, TextOrList>;

template <>
struct J<SlicePair> : AgreesViaValue<J<SlicePair>, SlicePair>, Emits<J<SlicePair>, SlicePair> {
  static mr::Status buffered(const mr::Value& v, SlicePair& out) {
    return read_tuple(v, 2, "a tuple of size 2", ByteString::AsList, [&](std::size_t i, const mr::Value& e) {
      return i == 0 ? J<std::int64_t>::buffered(e, out.offset) : J<std::uint64_t>::buffered(e, out.len);
    });
  }
  static json to_json(const SlicePair& s) { return json::array({s.offset, s.len}); }
};

template <>
struct J<SortSlice> : AgreesViaValue<J<SortSlice>, SortSlice>, Emits<J<SortSlice>, SortSlice> {
  static mr::Status buffered(const mr::Value& v, SortSlice& out) {
    return read_tuple(v, 3, "a tuple of size 3", ByteString::AsList,
                      [&](std::size_t i, const mr::Value& e) -> mr::Status {
                        if (i == 0) return J<std::int64_t>::buffered(e, out.offset);
                        if (i == 1) return J<std::uint64_t>::buffered(e, out.len);
                        return J<std::optional<std::string>>::buffered(e, out.text);
                      });
  }
  static json to_json(const SortSlice& s) {
    return json::array({json(s.offset), json(s.len), s.text ? json(*s.text) : json(nullptr)});
  }
};

template <>
struct J<TextPair> : AgreesViaValue<J<TextPair>, TextPair>, Emits<J<TextPair>, TextPair> {
  static mr::Status buffered(const mr::Value& v, TextPair& out) {
    return read_tuple(v, 2, "an array of length 2", ByteString::AsList, [&](std::size_t i, const mr::Value& e) {
      return J<std::string>::buffered(e, i == 0 ? out.first : out.second);
    });
  }
  static json to_json(const TextPair& p) { return json::array({p.first, p.second}); }
};

template <>
struct J<SortColumn> : mr::Codec<SortColumn>, Emits<J<SortColumn>, SortColumn> {
  static json to_json(const SortColumn& c) { return c.serialize(); }
};
template <>
struct J<std::vector<SortColumn>> : mr::ListCodec<SortColumn>, Emits<J<std::vector<SortColumn>>, std::vector<SortColumn>> {
  static json to_json(const std::vector<SortColumn>& l) {
    json a = json::array();
    for (const auto& c : l) a.push_back(c.serialize());
    return a;
  }
};
template <>
struct J<PredicateFileSkip> : mr::Codec<PredicateFileSkip>, Emits<J<PredicateFileSkip>, PredicateFileSkip> {
  static json to_json(const PredicateFileSkip& p) {
    return json{{"no_residual_predicate", p.no_residual_predicate}, {"original_len", p.original_len}};
  }
};
template <>
struct J<PartitioningModel> : ViaValue<J<PartitioningModel>, PartitioningModel>,
                              Emits<J<PartitioningModel>, PartitioningModel> {
  static mr::Status buffered(const mr::Value& v, PartitioningModel& out) {
    out = OZ_TRY(PartitioningModel::deserialize(v));
    return {};
  }
  static json to_json(const PartitioningModel& p) {
    json o{{"partition_type", std::string(p.name())}};
    if (p.kind == PartitioningModel::Kind::Hash) o["by"] = p.by;
    return o;
  }
};

// The aggregation entry of the group-by kinds: read by the group-by reader
// from the unclaimed entries, written as "aggs" or "apply" beside the fields.
struct Agg {
  static mr::Status direct(mr::Reader& r, AggKind&) { return r.skip(); }
  static mr::Status buffered(const mr::Value&, AggKind&) { return {}; }
  static void emit(void* out, std::string_view, const AggKind& a) { a.serialize(object(out)); }
};

// Forms of the physical node properties (written only).

// 0 stands for no chunk size.
struct ChunkSize : Emits<ChunkSize, std::uint64_t> {
  static json to_json(std::uint64_t v) { return v ? json(v) : json(nullptr); }
};
// Not-a-number and the infinities have no JSON number.
struct Alpha : Emits<Alpha, double> {
  static json to_json(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
};
struct ListOfLists : Emits<ListOfLists, std::vector<StringList>> {
  static json to_json(const std::vector<StringList>& v) {
    json a = json::array();
    for (const auto& l : v) a.push_back(string_list_value(l));
    return a;
  }
};
struct BoolList : Emits<BoolList, std::vector<bool>> {
  static json to_json(const std::vector<bool>& v) {
    json a = json::array();
    for (bool b : v) a.push_back(b);
    return a;
  }
};
struct USlice : Emits<USlice, UnsignedSlice> {
  static json to_json(const UnsignedSlice& s) { return json::array({s.first, s.second}); }
};

template <>
struct J<std::vector<StringList>> : ListOfLists {};
template <>
struct J<std::vector<bool>> : BoolList {};
template <>
struct J<UnsignedSlice> : USlice {};

template <auto M, class C = J<mr::type_of<M>>>
constexpr mr::Field<mr::owner_of<M>> fld(std::string_view name, mr::Presence p = mr::Presence::Required) {
  return mr::field<M, C>(name, p);
}
template <auto M, class C = J<mr::type_of<M>>>
constexpr mr::Field<mr::owner_of<M>> opt(std::string_view name) {
  return mr::field<M, C>(name, mr::Presence::Optional);
}

}  // namespace oc_observatory_models::codec
