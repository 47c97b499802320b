#pragma once
// Enumerations read from buffered values: a bare name, or a map with one entry
// naming the variant whose value carries the fields.

#include <span>
#include <string>
#include <string_view>

#include "contract_utils/try.hpp"
#include "msgpack_reader/buffered.hpp"
#include "msgpack_reader/errors.hpp"
#include "msgpack_reader/record.hpp"

namespace oc_observatory_models::detail {

namespace mr = msgpack_reader;

struct EnumRead {
  std::size_t index = 0;
  const mr::Value* payload = nullptr;  // null for the bare name
};

inline mr::Result<EnumRead> read_enum(const mr::Value& v, std::span<const std::string_view> names) {
  if (v.type == mr::Type::Str) {
    auto idx = OZ_TRY(mr::buffered::variant_index(v, names));
    return EnumRead{idx, nullptr};
  }
  if (v.type == mr::Type::Map) {
    if (v.size() != 1) return mr::fail(std::string(mr::errors::kSingleKey));
    auto idx = OZ_TRY(mr::buffered::variant_index(v.key(0), names));
    return EnumRead{idx, &v.val(0)};
  }
  return mr::fail(mr::errors::invalid_type(mr::describe(v), "string or map"));
}

inline mr::Status unit_payload(const EnumRead& e) {
  if (!e.payload) return {};
  return mr::buffered::expect_unit(*e.payload);
}

// The fields of a struct variant: a map or an array read as a record.
template <class R>
mr::Status struct_payload(const EnumRead& e, std::span<const mr::Field<R>> fields, const mr::Shape& shape, R& out) {
  if (!e.payload) return mr::fail(mr::errors::invalid_type("unit variant", "struct variant"));
  if (e.payload->type != mr::Type::Map && e.payload->type != mr::Type::Array)
    return mr::fail(mr::errors::invalid_type(mr::describe(*e.payload), "struct variant"));
  return mr::read_record<R>(*e.payload, fields, shape, out);
}

}  // namespace oc_observatory_models::detail
