/*
 * Reads two internally tagged unions of property descriptions from MessagePack and writes them as
 * canonical JSON, with one set of templates for both. A tag, given as text or number, becomes a
 * kind index, and function tables built from the variant's alternatives turn that index into a
 * typed read or dump. A read from bytes first tries a direct pass that fills fields as they come.
 * If that gives up, the saved reader is put back and the same input is buffered and read again,
 * which is where error texts arise. Field order in Table<K> doubles as the positional order of the
 * array form.
 */
#include "oc_observatory_models/property_descriptions.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "contract_utils/try.hpp"
#include "description_tables.hpp"
#include "process_life/at_load.hpp"

namespace oc_observatory_models {

namespace {

using namespace desc_tables;
using mr::Status;
using mr::Type;
using mr::Value;
namespace errors = mr::errors;

// Copies the `read` part out of each table row at compile time, because mr::read_record takes a
// plain array of mr::Field, not the richer rows used here for dumping and quick reading.
template <class K>
struct ReadFields {
  static constexpr auto kFields = [] {
    std::array<mr::Field<K>, Table<K>::kFields.size()> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = Table<K>::kFields[i].read;
    return a;
  }();
};

// ---- the tagged dispatch, one template for both unions -----------------

template <class D>
using Alt = typename D::Variant;
template <class D>
inline constexpr std::size_t kKinds = std::variant_size_v<Alt<D>>;
// `Other` has to stay the last alternative of both variants: its index is derived as the count
// less one, so 30 kinds put it at 29.
template <class D>
inline constexpr std::size_t kOther = kKinds<D> - 1;

// The names follow the variant's order, so one index serves for the name, the alternative and the
// numeric tag.
template <class D, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> names_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Alt<D>>::kName...};
}
template <class D>
inline constexpr auto kNames = names_of<D>(std::make_index_sequence<kKinds<D>>{});

template <class D>
std::string expected_text() {
  return "internally tagged enum " + std::string(D::kName);
}

// Length errors quote this text, for example "struct variant IrPropsDescription::Cache".
template <class D, class K>
const std::string& kind_text() {
  return OZ_AT_LOAD("struct variant " + std::string(D::kName) + "::" + std::string(K::kName));
}
template <class D, class K>
const mr::Shape& kind_shape() {
  return OZ_AT_LOAD(mr::Shape{kind_text<D, K>()});
}

// Kind names by hash, open addressing; `Other` is never looked up by name.
constexpr std::uint32_t name_hash(std::string_view s) {
  // FNV-1a over 32 bits. The cast to an unsigned byte keeps a negative `char` from being
  // sign-extended into the high bits, so the compile-time table and the lookups agree on every
  // platform.
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}
// A slot holds the kind index plus one, leaving zero to mean empty; hence the bound of 255 for a
// byte. Keeping the table under half full guarantees an empty slot, which is what ends the probe
// loop in variant_of for an unknown name.
template <class D>
struct NameSlots {
  static constexpr std::size_t kSize = 256;
  static_assert(kKinds<D> < kSize / 2 && kKinds<D> < 255);
  std::array<std::uint8_t, kSize> kind_plus_one{};
  constexpr NameSlots() {
    // The loop stops short of `Other`. The text "Other" therefore misses like an unknown name, and
    // a miss yields that same index.
    for (std::size_t i = 0; i < kOther<D>; ++i) {
      std::size_t at = name_hash(kNames<D>[i]) % kSize;
      while (kind_plus_one[at] != 0) at = (at + 1) % kSize;
      kind_plus_one[at] = static_cast<std::uint8_t>(i + 1);
    }
  }
};
template <class D>
inline constexpr NameSlots<D> kNameSlots{};

// Walks the slots from the name's hash until a match or an empty slot. A shared hash costs more
// steps but cannot give a wrong kind, since the full name is compared.
template <class D>
std::size_t variant_of(std::string_view name) {
  for (std::size_t at = name_hash(name) % NameSlots<D>::kSize;; at = (at + 1) % NameSlots<D>::kSize) {
    const std::size_t k = kNameSlots<D>.kind_plus_one[at];
    if (k == 0) return kOther<D>;
    if (quick::same(kNames<D>[k - 1], name)) return k - 1;
  }
}

// Text and binary tags go by name, unsigned integers by position. Numbers at or past `Other`
// collapse to it, so 200 gives 29 in the IR union. Signed markers are refused even when their
// value is a valid index.
template <class D>
mr::Result<std::size_t> read_tag(mr::Reader& r) {
  auto m = OZ_TRY(r.marker());
  if (mr::is_str(m) || mr::is_bin(m)) {
    // A text that is not valid UTF-8 is compared as bytes: it names no kind.
    auto s = OZ_TRY(r.str_payload(m));
    return variant_of<D>(s);
  }
  if (mr::is_uint(m)) {
    // read_uint takes the marker itself, so the one already consumed has to be put back.
    r.unread(m);
    auto v = OZ_TRY(r.read_uint(std::numeric_limits<std::uint64_t>::max(), "u64"));
    return v < kOther<D> ? static_cast<std::size_t>(v) : kOther<D>;
  }
  return tl::unexpected(r.invalid_type_after(m, "variant identifier"));
}

// The rules of read_tag, applied to a value that is already buffered.
template <class D>
mr::Result<std::size_t> tag_of(const Value& v) {
  if (v.type == Type::Str || v.type == Type::Bin) return variant_of<D>(v.bytes);
  if (v.type == Type::UInt) return v.num.u < kOther<D> ? static_cast<std::size_t>(v.num.u) : kOther<D>;
  return tl::unexpected(fail_type(v, "variant identifier").error());
}

template <class D, std::size_t I>
mr::Result<D> read_kind(const Value& rest) {
  using K = std::variant_alternative_t<I, Alt<D>>;
  // The alternative must be emplaced before reading, because `k` refers into the variant inside
  // `out`.
  D out;
  auto& k = out.value.template emplace<I>();
  if constexpr (Table<K>::kFields.empty()) {
    static_assert(std::is_empty_v<K>, "a kind with members needs its field table");
    (void)k;
    if (rest.type == Type::Array && !rest.items.empty()) return mr::fail(errors::too_long_buffered(rest.items.size(), 0));
  } else {
    OZ_TRY(mr::read_record<K>(rest, ReadFields<K>::kFields, kind_shape<D, K>(), k));
  }
  return out;
}

// `kind` indexes the table unchecked. It has to come from read_tag or tag_of, which return at most
// kOther<D>.
template <class D, std::size_t... I>
mr::Result<D> dispatch(std::size_t kind, const Value& rest, std::index_sequence<I...>) {
  using Reader = mr::Result<D> (*)(const Value&);
  static constexpr Reader kReaders[] = {&read_kind<D, I>...};
  return kReaders[kind](rest);
}
template <class D>
mr::Result<D> dispatch(std::size_t kind, const Value& rest) {
  return dispatch<D>(kind, rest, std::make_index_sequence<kKinds<D>>{});
}

// Binary keys count as the tag too, so a text "type" followed by a binary "type" is a duplicate.
bool is_tag_key(const Value& k) { return (k.type == Type::Str || k.type == Type::Bin) && k.bytes == "type"; }

Value empty_of(Type t) {
  Value v;
  v.type = t;
  return v;
}

// The tag is read as soon as its key is met; every other entry is buffered
// whole, in order, for the kind reader.
template <class D>
mr::Result<D> read_description(mr::Reader& r) {
  // The peek has already reported a failure to get a marker, so the result of the consuming call
  // is dropped.
  auto m = OZ_TRY(r.peek());
  (void)r.marker();
  if (mr::is_map(m)) {
    auto n = OZ_TRY(r.length(m));
    OZ_TRY(r.enter());
    Value rest = empty_of(Type::Map);
    // Each entry takes two slots, key then value. The count is widened before doubling, as a
    // length near 2^32 would wrap in 32 bits. It passes through bounded_reserve because a declared
    // length may exceed what the input holds.
    rest.items.reserve(mr::bounded_reserve<Value>(2 * std::size_t{n}, r.reserve_hint(2 * std::size_t{n})));
    std::optional<std::size_t> kind;
    for (std::uint32_t e = 0; e < n; ++e) {
      auto key = OZ_TRY(r.read_value());
      if (is_tag_key(key)) {
        if (kind) return mr::fail(errors::duplicate_field("type"));
        kind = OZ_TRY(read_tag<D>(r));
        continue;
      }
      auto val = OZ_TRY(r.read_value());
      rest.items.push_back(std::move(key));
      rest.items.push_back(std::move(val));
    }
    r.leave();
    // Checked before dispatch, so a missing tag is reported ahead of any field error, but after
    // the entries are buffered, so cut-off input is reported first.
    if (!kind) return mr::fail(errors::missing_field("type"));
    return dispatch<D>(*kind, rest);
  }
  if (mr::is_array(m)) {
    auto n = OZ_TRY(r.length(m));
    OZ_TRY(r.enter());
    // This must precede the `n - 1` below, which would wrap for an empty array.
    if (n == 0) return mr::fail(errors::missing_field("type"));
    auto kind = OZ_TRY(read_tag<D>(r));
    Value rest = empty_of(Type::Array);
    rest.items.reserve(mr::bounded_reserve<Value>(n - 1, r.reserve_hint(n - 1)));
    for (std::uint32_t i = 1; i < n; ++i) {
      auto v = OZ_TRY(r.read_value());
      rest.items.push_back(std::move(v));
    }
    r.leave();
    return dispatch<D>(kind, rest);
  }
  return tl::unexpected(r.invalid_type_after(m, expected_text<D>()));
}

// ---- the same straight from the bytes ------------------------------------
//
// The usual description, a map whose first key is "type" (or an array of
// the tag and every field), read without buffering: each entry goes straight
// into its field. Whatever this does not take, it gives up on, and the
// buffered read above starts over from the same place (see namespace quick).

template <class K>
inline constexpr std::uint64_t kRequired = [] {
  // Bit i stands for field i, as in `seen` in quick_kind. For CallbackSink, with field 0 required
  // and field 1 optional, the mask is 1. A 64-bit mask limits a kind to 64 fields.
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < Table<K>::kFields.size(); ++i)
    if (Table<K>::kFields[i].read.presence == mr::Presence::Required) mask |= std::uint64_t{1} << i;
  return mask;
}();

// A field key: the field's position, the field count for a key of no field.
// The tag key again is a duplicate and a key of another type an error: both
// are left to the buffered read.
template <class K>
bool quick_key(mr::Reader& r, std::size_t& index, std::size_t& next) {
  constexpr auto& fields = Table<K>::kFields;
  std::uint8_t m;
  if (!quick::marker(r, m)) return false;
  if (mr::is_str(m) || mr::is_bin(m)) {
    std::string_view s;
    if (!quick::str_after(r, m, s) || quick::same(s, "type")) return false;
    index = quick::match(s, fields.size(), next, [](std::size_t i) { return fields[i].read.name; });
    return true;
  }
  // Lets through positive fixint, uint8 and uint64 keys. Others, such as uint16, go to the
  // buffered read, which rejects them with its "expected field identifier" text.
  if (m > 0x7f && m != 0xcc && m != 0xcf) return false;
  bool negative;
  std::uint64_t v;
  if (!quick::integer_after(r, m, negative, v)) return false;
  index = v < fields.size() ? static_cast<std::size_t>(v) : fields.size();
  return true;
}

// The entries (or elements) after the tag, into kind I; only checked when
// there is no `out`.
template <class D, std::size_t I>
bool quick_kind(mr::Reader& r, std::size_t count, bool map, D* out) {
  using K = std::variant_alternative_t<I, Alt<D>>;
  constexpr auto& fields = Table<K>::kFields;
  // With `out` the fields are stored through `quick`; without it they are merely stepped over by
  // `skim`.
  K* k = out ? &out->value.template emplace<I>() : nullptr;
  auto field = [&](std::size_t i) { return k ? fields[i].quick(r, *k) : fields[i].skim(r); };
  if (!map) {
    // The count must match exactly, optional fields included. A mismatch is left to the buffered
    // read, which words the length error.
    if (count != fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!field(i)) return false;
    return true;
  }
  std::uint64_t seen = 0;
  std::size_t next = 0;
  for (std::size_t e = 0; e < count; ++e) {
    if constexpr (fields.empty()) {
      // A unit kind ignores its entries, whatever their keys, but for the tag.
      auto m = r.peek();
      if (!m) return false;
      // A text key has to be read, since a second "type" is a duplicate. Other keys are skipped
      // unread, so even a float key passes.
      if (mr::is_str(*m) || mr::is_bin(*m)) {
        (void)r.marker();
        auto s = r.str_payload(*m);
        if (!s || quick::same(*s, "type")) return false;
      } else if (!r.skip()) {
        return false;
      }
      if (!r.skip()) return false;
    } else {
      std::size_t i;
      if (!quick_key<K>(r, i, next)) return false;
      if (i >= fields.size()) {
        // The value of an unknown key must be consumed, or the next key would be read from its
        // middle.
        if (!r.skip()) return false;
        continue;
      }
      // A name and a position that mean the same field share bit i, so `exprs` followed by key 0
      // is caught in HStack.
      if (seen >> i & 1) return false;
      seen |= std::uint64_t{1} << i;
      if (!field(i)) return false;
    }
  }
  // Absent optional fields keep what the emplaced kind started with. An absent required field
  // makes the pass give up, and the buffered read then names it.
  return (seen & kRequired<K>) == kRequired<K>;
}

template <class D, std::size_t... I>
bool quick_dispatch(std::size_t kind, mr::Reader& r, std::size_t count, bool map, D* out,
                    std::index_sequence<I...>) {
  using Reader = bool (*)(mr::Reader&, std::size_t, bool, D*);
  static constexpr Reader kReaders[] = {&quick_kind<D, I>...};
  return kReaders[kind](r, count, map, out);
}

// On false the reader may stand anywhere inside the value and `out` may be partly filled; the
// caller has to discard both. False means "not taken", not "malformed": a map with its tag last
// ends here as well.
template <class D>
bool quick_description(mr::Reader& r, D* out, std::size_t& kind) {
  std::uint8_t m;
  if (!quick::marker(r, m)) return false;
  const bool map = mr::is_map(m);
  if (!map && !mr::is_array(m)) return false;
  auto n = r.length(m);
  // Empty containers are turned away before `*n - 1` is computed below.
  if (!n || *n == 0 || !r.enter()) return false;
  if (map) {
    std::uint8_t k;
    if (!quick::marker(r, k) || !(mr::is_str(k) || mr::is_bin(k))) return false;
    std::string_view key;
    if (!quick::str_after(r, k, key) || !quick::same(key, "type")) return false;
  }
  auto tag = read_tag<D>(r);
  if (!tag) return false;
  kind = *tag;
  if (!quick_dispatch<D>(kind, r, *n - 1, map, out, std::make_index_sequence<kKinds<D>>{})) return false;
  r.leave();
  return true;
}

template <class D>
mr::Result<D> read_description_at(mr::Reader& r) {
  // The whole reader is copied, since a failed attempt may have entered a container as well as
  // moved ahead.
  const mr::Reader start = r;
  D out;
  std::size_t kind;
  if (quick_description(r, &out, kind)) return out;
  r = start;
  return read_description<D>(r);
}

// For a value that is already buffered. `v` is const, so the entries other than the tag are copied
// into `rest`.
template <class D>
mr::Result<D> read_description(const Value& v) {
  if (v.type == Type::Map) {
    Value rest = empty_of(Type::Map);
    std::optional<std::size_t> kind;
    for (std::size_t e = 0; e < v.size(); ++e) {
      if (is_tag_key(v.key(e))) {
        if (kind) return mr::fail(errors::duplicate_field("type"));
        kind = OZ_TRY(tag_of<D>(v.val(e)));
        continue;
      }
      rest.items.push_back(v.key(e));
      rest.items.push_back(v.val(e));
    }
    if (!kind) return mr::fail(errors::missing_field("type"));
    return dispatch<D>(*kind, rest);
  }
  if (v.type == Type::Array) {
    if (v.items.empty()) return mr::fail(errors::missing_field("type"));
    auto kind = OZ_TRY(tag_of<D>(v.items[0]));
    Value rest = empty_of(Type::Array);
    rest.items.assign(v.items.begin() + 1, v.items.end());
    return dispatch<D>(kind, rest);
  }
  return tl::unexpected(fail_type(v, expected_text<D>()).error());
}

// Gives the kind its initial field values. An index out of range leaves the default-constructed
// union, which holds `Other`.
template <class D, std::size_t... I>
D blank(std::size_t kind, std::index_sequence<I...>) {
  using Maker = void (*)(D&);
  static constexpr Maker kMakers[] = {[](D& d) { d.value.template emplace<I>(); }...};
  D d;
  if (kind < sizeof...(I)) kMakers[kind](d);
  return d;
}
template <class D>
D blank(std::size_t kind) {
  return blank<D>(kind, std::make_index_sequence<kKinds<D>>{});
}

// Builds the error that reading a bare integer `n` gives, without needing a reader.
template <class D>
mr::Error reject(std::uint8_t n) {
  return {errors::invalid_type("integer `" + std::to_string(n) + "`", expected_text<D>())};
}

// ---- canonical dump and table introspection ------------------------------

template <class D, std::size_t I>
json dump_kind(const D& d) {
  using K = std::variant_alternative_t<I, Alt<D>>;
  json o = json::object();
  o["type"] = std::string(K::kName);
  // get<I> throws unless `d` holds alternative I; dump below ensures that by choosing the entry
  // with d.kind().
  for (const auto& field : Table<K>::kFields) o[std::string(field.read.name)] = field.dump(get<I>(d.value));
  return o;
}
template <class D, std::size_t... I>
json dump(const D& d, std::index_sequence<I...>) {
  using Dumper = json (*)(const D&);
  static constexpr Dumper kDumpers[] = {&dump_kind<D, I>...};
  return kDumpers[d.kind()](d);
}

template <class K>
DescriptionKindInfo kind_info() {
  DescriptionKindInfo info{K::kName, {}};
  for (const auto& field : Table<K>::kFields)
    info.fields.push_back({field.read.name, field.read.presence == mr::Presence::Optional ? "optional" : "required",
                           field.form(), field.type_name});
  return info;
}
template <class D, std::size_t... I>
std::vector<DescriptionKindInfo> kinds_of(std::index_sequence<I...>) {
  return {kind_info<std::variant_alternative_t<I, Alt<D>>>()...};
}

}  // namespace

std::string_view IrPropsDescription::kind_name() const { return kNames<IrPropsDescription>[kind()]; }
mr::Result<IrPropsDescription> IrPropsDescription::deserialize(mr::Reader& r) {
  return read_description_at<IrPropsDescription>(r);
}
mr::Result<IrPropsDescription> IrPropsDescription::deserialize(const Value& v) {
  return read_description<IrPropsDescription>(v);
}
mr::Result<std::size_t> IrPropsDescription::read_tag(mr::Reader& r) {
  // The qualification is needed: inside the class scope the plain name finds this member, not the
  // template.
  return oc_observatory_models::read_tag<IrPropsDescription>(r);
}
mr::Error IrPropsDescription::reject_integer(std::uint8_t n) { return reject<IrPropsDescription>(n); }


std::string_view PhysicalPropsDescription::kind_name() const { return kNames<PhysicalPropsDescription>[kind()]; }
mr::Result<PhysicalPropsDescription> PhysicalPropsDescription::deserialize(mr::Reader& r) {
  return read_description_at<PhysicalPropsDescription>(r);
}
mr::Result<PhysicalPropsDescription> PhysicalPropsDescription::deserialize(const Value& v) {
  return read_description<PhysicalPropsDescription>(v);
}
mr::Result<std::size_t> PhysicalPropsDescription::read_tag(mr::Reader& r) {
  return oc_observatory_models::read_tag<PhysicalPropsDescription>(r);
}
mr::Error PhysicalPropsDescription::reject_integer(std::uint8_t n) { return reject<PhysicalPropsDescription>(n); }
// The null `out` makes this a check that stores nothing. After false the caller must restore its
// own copy of the reader.
bool PhysicalPropsDescription::skim(mr::Reader& r, std::size_t& kind) {
  return quick_description<PhysicalPropsDescription>(r, nullptr, kind);
}
PhysicalPropsDescription PhysicalPropsDescription::of_kind(std::size_t kind) {
  return blank<PhysicalPropsDescription>(kind);
}

// Unknown names give the index of `Other`, not an error.
std::size_t ir_props_variant(std::string_view name) { return variant_of<IrPropsDescription>(name); }
std::size_t physical_props_variant(std::string_view name) { return variant_of<PhysicalPropsDescription>(name); }

std::vector<DescriptionKindInfo> ir_props_kinds() {
  return kinds_of<IrPropsDescription>(std::make_index_sequence<kKinds<IrPropsDescription>>{});
}
std::vector<DescriptionKindInfo> physical_props_kinds() {
  return kinds_of<PhysicalPropsDescription>(std::make_index_sequence<kKinds<PhysicalPropsDescription>>{});
}

json canonical_json(const IrPropsDescription& d) {
  return dump(d, std::make_index_sequence<kKinds<IrPropsDescription>>{});
}
json canonical_json(const PhysicalPropsDescription& d) {
  return dump(d, std::make_index_sequence<kKinds<PhysicalPropsDescription>>{});
}

}  // namespace oc_observatory_models
