#pragma once
// The node properties that the host library's IR and physical plans carry.
// Only the kind that stands for unrecognised and missing properties exists so
// far; the kinds with fields arrive with the description readers that need
// them, behind the same entry points.

#include <cstdint>

#include "msgpack_reader/reader.hpp"
#include "msgpack_reader/value.hpp"

namespace oc_observatory_models {

namespace mr = msgpack_reader;

struct IrPropsDescription {
  enum class Kind : std::uint8_t { Other };
  Kind kind = Kind::Other;
  // Consumes exactly one value. The value is checked for form (complete,
  // within the nesting limit) and, with no kind known yet, reads as Other.
  static mr::Result<IrPropsDescription> deserialize(mr::Reader& r);
  static mr::Result<IrPropsDescription> deserialize(const mr::Value& v);
  bool operator==(const IrPropsDescription&) const = default;
};

struct PhysicalPropsDescription {
  enum class Kind : std::uint8_t { Other };
  Kind kind = Kind::Other;
  // Internally tagged under "type": a map holding the tag once, or an array
  // whose first element is the tag. Consumes exactly one value.
  static mr::Result<PhysicalPropsDescription> deserialize(mr::Reader& r);
  static mr::Result<PhysicalPropsDescription> deserialize(const mr::Value& v);
  // A node record given as a byte string yields single bytes, none of which is
  // a properties value.
  static mr::Error reject_integer(std::uint8_t n);
  bool operator==(const PhysicalPropsDescription&) const = default;
};

}  // namespace oc_observatory_models
