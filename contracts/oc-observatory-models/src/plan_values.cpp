/*
 * Turns buffered MessagePack values into plan records and their description counterparts. Field
 * tables and shapes drive a generic record codec: the plain records demand each field, while the
 * description records let fields be absent. Enum readers first resolve a variant index through a
 * name table, then hand the payload to a unit or struct reader chosen by that index. Partitioning
 * is read by hand because its tag sits beside its fields in the same map or array. Failures travel
 * up as error results, and a record under construction is dropped with them.
 */
#include "oc_observatory_models/plan_values.hpp"

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"
#include "enum_read.hpp"
#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/errors.hpp"

namespace msgpack_reader {

using oc_observatory_models::PredicateFileSkip;
using oc_observatory_models::PredicateFileSkipDescription;
using oc_observatory_models::SortColumn;
using oc_observatory_models::SortColumnDescription;

namespace {
// This text ends up in the codec's range error, so -1 is reported as "expected usize" where the
// default unsigned codec says "expected u64".
constexpr char kUsize[] = "usize";
using USizeCodec = UnsignedCodec<std::uint64_t, kUsize>;
}  // namespace

// Table order is part of the wire format: an array is matched by position, so ["a", true, false]
// fills expr, descending and nulls_last in that sequence. Reordering entries changes what existing
// arrays mean.
std::span<const Field<SortColumn>> RecordTraits<SortColumn>::fields() {
  static constexpr Field<SortColumn> kFields[] = {
      field<&SortColumn::expr>("expr"),
      field<&SortColumn::descending>("descending"),
      field<&SortColumn::nulls_last>("nulls_last"),
  };
  return kFields;
}
const Shape& RecordTraits<SortColumn>::shape() {
  static constexpr Shape kShape{"struct SortColumn"};
  return kShape;
}

std::span<const Field<SortColumnDescription>> RecordTraits<SortColumnDescription>::fields() {
  static constexpr Field<SortColumnDescription> kFields[] = {
      field<&SortColumnDescription::expr>("expr"),
      field<&SortColumnDescription::descending>("descending"),
      field<&SortColumnDescription::nulls_last>("nulls_last"),
  };
  return kFields;
}
// The two true flags are what set this shape apart from SortColumn's. With them, ["a", true] or an
// empty map decodes and the absent fields keep their defaults, while the plain shape reports a
// missing field or a short length.
const Shape& RecordTraits<SortColumnDescription>::shape() {
  static constexpr Shape kShape{"struct SortColumnDescription", true, true};
  return kShape;
}

std::span<const Field<PredicateFileSkip>> RecordTraits<PredicateFileSkip>::fields() {
  static constexpr Field<PredicateFileSkip> kFields[] = {
      field<&PredicateFileSkip::no_residual_predicate>("no_residual_predicate"),
      field<&PredicateFileSkip::original_len>("original_len"),
  };
  return kFields;
}
const Shape& RecordTraits<PredicateFileSkip>::shape() {
  static constexpr Shape kShape{"struct PredicateFileSkip"};
  return kShape;
}

// Here original_len takes the usize codec, which changes the wording of a range error compared
// with the plain record.
std::span<const Field<PredicateFileSkipDescription>> RecordTraits<PredicateFileSkipDescription>::fields() {
  static constexpr Field<PredicateFileSkipDescription> kFields[] = {
      field<&PredicateFileSkipDescription::no_residual_predicate>("no_residual_predicate"),
      field<&PredicateFileSkipDescription::original_len, USizeCodec>("original_len"),
  };
  return kFields;
}
const Shape& RecordTraits<PredicateFileSkipDescription>::shape() {
  static constexpr Shape kShape{"struct PredicateFileSkipDescription", true, true};
  return kShape;
}

}  // namespace msgpack_reader

namespace oc_observatory_models {

namespace errors = mr::errors;
using detail::read_enum;

// Shared path for the records that have a field table. The value-initialised out matters for the
// description records, since a field absent from the input keeps the value it has here.
template <class R>
static Result<R> read_table_record(const Value& v) {
  R out{};
  OZ_TRY(mr::Codec<R>::buffered(v, out));
  return out;
}

Result<SortColumn> SortColumn::deserialize(const Value& v) { return read_table_record<SortColumn>(v); }
// Inside a property description a byte string is never a sequence, so the
// description records refuse one where the plan records read its bytes.
template <class R>
static Result<R> read_description_record(const Value& v) {
  // Checked before the table read because the generic codec would walk the bytes as elements: for
  // PredicateFileSkip the byte 0x01 becomes integer 1 in the first field.
  if (v.type == mr::Type::Bin)
    return mr::fail(errors::invalid_type(mr::describe(v), mr::RecordTraits<R>::shape().expected));
  return read_table_record<R>(v);
}

Result<SortColumnDescription> SortColumnDescription::deserialize(const Value& v) {
  return read_description_record<SortColumnDescription>(v);
}
Result<PredicateFileSkip> PredicateFileSkip::deserialize(const Value& v) { return read_table_record<PredicateFileSkip>(v); }
Result<PredicateFileSkipDescription> PredicateFileSkipDescription::deserialize(const Value& v) {
  return read_description_record<PredicateFileSkipDescription>(v);
}

// Scans flattened entries in order and lets the first recognised key decide. Once "aggs" or
// "apply" is found, a bad payload fails the whole read instead of trying later entries, and
// whatever follows is not looked at.
Result<AggKind> AggKind::deserialize(std::span<const FlatEntry> entries) {
  for (const auto& e : entries) {
    const Value& k = *e.key;
    // Integer keys and bytes that are not valid UTF-8 are passed over, not refused, so they can
    // still lead to the no-variant error at the end.
    if (!(k.type == mr::Type::Str || (k.type == mr::Type::Bin && mr::valid_utf8(k.bytes)))) continue;
    if (k.bytes == "aggs") {
      AggKind out;
      out.kind = Kind::Aggs;
      OZ_TRY(mr::Codec<StringList>::buffered(*e.value, out.aggs));
      return out;
    }
    if (k.bytes == "apply") {
      OZ_TRY(mr::buffered::expect_unit(*e.value));
      AggKind out;
      out.kind = Kind::Apply;
      return out;
    }
  }
  return mr::fail(errors::no_flattened_variant("AggKind"));
}

// A lone string becomes a one-element list, so "a" and ["a"] give the same result. A byte string
// at the top level is refused, and one bad item fails the whole list.
Result<StringList> string_or_list(const Value& v) {
  static constexpr std::string_view kExpected = "string or list of strings";
  if (v.type == mr::Type::Str) return StringList{std::string(v.bytes)};
  if (v.type == mr::Type::Array) {
    StringList out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      auto s = OZ_TRY(mr::buffered::to_str(item));
      out.emplace_back(s);
    }
    return out;
  }
  return mr::fail(errors::invalid_type(mr::describe(v), kExpected));
}

// Keeps absence and emptiness apart: nil gives a disengaged optional, while an empty array gives
// an engaged one holding an empty list.
Result<std::optional<StringList>> optional_string_or_list(const Value& v) {
  if (v.type == mr::Type::Nil) return std::optional<StringList>{};
  auto l = OZ_TRY(string_or_list(v));
  return std::optional<StringList>{std::move(l)};
}

namespace {
// In these name tables the position is the variant index, which is cast straight to the matching
// enum. Their order must follow the enumerators.
constexpr std::string_view kInequalityNames[] = {"Lt", "LtEq", "Gt", "GtEq"};
constexpr std::string_view kSinkDestNames[] = {"Memory", "Callback", "File", "Partitioned"};
constexpr std::string_view kPredicateNames[] = {"None", "PyArrow", "Ostrel"};
constexpr std::string_view kProviderNames[] = {"Hive", "Function", "Iceberg"};
// Names accepted on input, one longer than the kinds below because RoundRobin is a second spelling
// of Partitioned. The unknown-variant error lists this table.
constexpr std::string_view kPartitionNames[] = {"Partitioned", "RoundRobin", "Local", "Single",
                                                "Broadcast",   "Hash",       "Range", "Overlapped"};
// Indexed by the Kind value, and its size also bounds numeric tags, so it must hold one name for
// each enumerator in order.
constexpr std::string_view kPartitionKinds[] = {"Partitioned", "Local", "Single", "Broadcast", "Hash", "Range", "Overlapped"};

// Each struct variant has its own table over the one shared description type. A member left out of
// the table, such as base_path for File, keeps its default, and an entry's position is also its
// integer key.
constexpr mr::Field<SinkDestDescription> kFileFields[] = {
    mr::field<&SinkDestDescription::file_format>("file_format"),
    mr::field<&SinkDestDescription::target>("target"),
};
constexpr mr::Field<SinkDestDescription> kPartitionedFields[] = {
    mr::field<&SinkDestDescription::file_format>("file_format"),
    mr::field<&SinkDestDescription::base_path>("base_path"),
};
constexpr mr::Field<PythonPredicateDescription> kPyArrowFields[] = {
    mr::field<&PythonPredicateDescription::predicate>("predicate"),
    mr::field<&PythonPredicateDescription::has_residual>("has_residual"),
};
constexpr mr::Field<PythonPredicateDescription> kOstrelFields[] = {
    mr::field<&PythonPredicateDescription::predicate>("predicate"),
};
constexpr mr::Field<FileProviderDescription> kHiveFields[] = {
    mr::field<&FileProviderDescription::extension>("extension"),
};
}  // namespace

// Each item is a bare name or a single-entry map from name or index to an empty payload. The first
// bad item ends the read and discards those already collected.
Result<std::vector<InequalityOperator>> inequality_operators_deserialize_list(const Value& v) {
  if (v.type != mr::Type::Array) return mr::fail(errors::invalid_type(mr::describe(v), "a sequence"));
  std::vector<InequalityOperator> out;
  out.reserve(mr::bounded_reserve<InequalityOperator>(v.items.size(), v.items.size()));
  OZ_TRY(mr::buffered::for_each_item(v, [&](const Value& item) -> Status {
    auto e = OZ_TRY(read_enum(item, kInequalityNames));
    // Operators carry no data, so {"Lt": 5} has to fail here instead of being taken as Lt.
    OZ_TRY(detail::unit_payload(e));
    out.push_back(static_cast<InequalityOperator>(e.index));
    return {};
  }));
  return out;
}

Result<SinkDestDescription> SinkDestDescription::deserialize(const Value& v) {
  auto e = OZ_TRY(read_enum(v, kSinkDestNames));
  SinkDestDescription out;
  out.kind = static_cast<Kind>(e.index);
  // Each branch stores its outcome here, leaving one place below that turns a failed payload into
  // an error before out is returned.
  Status s;
  switch (out.kind) {
    case Kind::Memory:
    case Kind::Callback: s = detail::unit_payload(e); break;
    case Kind::File: {
      static constexpr mr::Shape kShape{"struct variant SinkDestDescription::File"};
      s = detail::struct_payload<SinkDestDescription>(e, kFileFields, kShape, out);
      break;
    }
    case Kind::Partitioned: {
      static constexpr mr::Shape kShape{"struct variant SinkDestDescription::Partitioned"};
      s = detail::struct_payload<SinkDestDescription>(e, kPartitionedFields, kShape, out);
      break;
    }
  }
  OZ_TRY(std::move(s));
  return out;
}

Result<PythonPredicateDescription> PythonPredicateDescription::deserialize(const Value& v) {
  auto e = OZ_TRY(read_enum(v, kPredicateNames));
  PythonPredicateDescription out;
  out.kind = static_cast<Kind>(e.index);
  Status s;
  // None takes no payload, and the two struct variants differ in their tables: Ostrel's lists just
  // the predicate, so has_residual stays at its default for it.
  if (out.kind == Kind::None) {
    s = detail::unit_payload(e);
  } else if (out.kind == Kind::PyArrow) {
    static constexpr mr::Shape kShape{"struct variant PythonPredicateDescription::PyArrow"};
    s = detail::struct_payload<PythonPredicateDescription>(e, kPyArrowFields, kShape, out);
  } else {
    static constexpr mr::Shape kShape{"struct variant PythonPredicateDescription::Ostrel"};
    s = detail::struct_payload<PythonPredicateDescription>(e, kOstrelFields, kShape, out);
  }
  OZ_TRY(std::move(s));
  return out;
}

Result<FileProviderDescription> FileProviderDescription::deserialize(const Value& v) {
  auto e = OZ_TRY(read_enum(v, kProviderNames));
  FileProviderDescription out;
  out.kind = static_cast<Kind>(e.index);
  Status s;
  // Hive is the variant with a field to read; Function and Iceberg both go through the unit check.
  if (out.kind == Kind::Hive) {
    static constexpr mr::Shape kShape{"struct variant FileProviderDescription::Hive"};
    s = detail::struct_payload<FileProviderDescription>(e, kHiveFields, kShape, out);
  } else {
    s = detail::unit_payload(e);
  }
  OZ_TRY(std::move(s));
  return out;
}

std::string_view PartitioningModel::name() const { return kPartitionKinds[static_cast<std::size_t>(kind)]; }

// Maps a tag given as text, bytes or integer to a Kind value. Names and integers are numbered
// differently, so the two branches must not share a table.
Result<std::size_t> partitioning_model_variant(const Value& tag) {
  if (tag.type == mr::Type::Str || tag.type == mr::Type::Bin) {
    // Names after the first shift down by one to fold in the alias: Partitioned (0) and RoundRobin
    // (1) both give 0, Local (2) gives 1, and Overlapped (7) gives 6.
    for (std::size_t i = 0; i < std::size(kPartitionNames); ++i)
      if (kPartitionNames[i] == tag.bytes) return i == 0 ? 0 : i - 1;
    return mr::fail(errors::unknown_variant(contract_utils::utf8_lossy(tag.bytes), kPartitionNames));
  }
  if (tag.is_index_uint()) {
    // Integers count kinds, not names, so 1 means Local and 7 is already out of range.
    if (tag.num.u >= std::size(kPartitionKinds)) return mr::fail(errors::variant_index(tag.num.u, std::size(kPartitionKinds)));
    return static_cast<std::size_t>(tag.num.u);
  }
  return mr::fail(errors::invalid_type(mr::describe(tag), "variant identifier"));
}

namespace {
Status read_by(const Value& v, std::string& by) {
  auto s = OZ_TRY(mr::buffered::to_str(v));
  by.assign(s);
  return {};
}
}  // namespace

// The tag may appear anywhere in a map, so the other entries are set aside until the kind is
// known. In an array the tag must come first and the fields follow by position.
Result<PartitioningModel> PartitioningModel::deserialize(const Value& v) {
  PartitioningModel out;
  if (v.type == mr::Type::Map) {
    const Value* tag = nullptr;
    // Holds pointers into v, which stays alive for the whole call.
    std::vector<FlatEntry> rest;
    for (std::size_t e = 0; e < v.size(); ++e) {
      const Value& k = v.key(e);
      if ((k.type == mr::Type::Str || k.type == mr::Type::Bin) && k.bytes == "partition_type") {
        if (tag) return mr::fail(errors::duplicate_field("partition_type"));
        tag = &v.val(e);
      } else {
        rest.push_back({&k, &v.val(e)});
      }
    }
    if (!tag) return mr::fail(errors::missing_field("partition_type"));
    auto idx = OZ_TRY(partitioning_model_variant(*tag));
    out.kind = static_cast<Kind>(idx);
    // For kinds without fields the remaining map entries are ignored unread, even when their keys
    // have a type that Hash would refuse.
    if (out.kind != Kind::Hash) return out;
    bool seen = false;
    for (const auto& e : rest) {
      const Value& k = *e.key;
      bool is_by;
      if (k.type == mr::Type::Str || k.type == mr::Type::Bin) {
        is_by = k.bytes == "by";
      } else if (k.is_index_uint()) {
        // Field index 0 stands for "by", so a map holding both "by" and 0 counts as a duplicate.
        // Other integers and names are skipped.
        is_by = k.num.u == 0;
      } else {
        return mr::fail(errors::invalid_type(mr::describe(k), "field identifier"));
      }
      if (!is_by) continue;
      if (seen) return mr::fail(errors::duplicate_field("by"));
      seen = true;
      OZ_TRY(read_by(*e.value, out.by));
    }
    if (!seen) return mr::fail(errors::missing_field("by"));
    return out;
  }
  if (v.type == mr::Type::Array) {
    if (v.items.empty()) return mr::fail(errors::missing_field("partition_type"));
    auto idx = OZ_TRY(partitioning_model_variant(v.items[0]));
    out.kind = static_cast<Kind>(idx);
    // Cannot wrap, because the empty array was refused above.
    const std::size_t rest = v.items.size() - 1;
    if (out.kind != Kind::Hash) {
      // Stricter than the map form: ["Single", 1] fails, while a map tagged Single with an extra
      // key is accepted.
      if (rest > 0) return mr::fail(errors::too_long_buffered(rest, 0));
      return out;
    }
    if (rest == 0) return mr::fail(errors::invalid_length(0, "struct variant PartitioningModel::Hash with 1 element"));
    OZ_TRY(read_by(v.items[1], out.by));
    // Runs after the field is read, so in ["Hash", 5, 1] the bad type is reported ahead of the
    // excess length.
    if (rest > 1) return mr::fail(errors::too_long_buffered(rest, 1));
    return out;
  }
  return mr::fail(errors::invalid_type(mr::describe(v), "internally tagged enum PartitioningModel"));
}

}  // namespace oc_observatory_models
