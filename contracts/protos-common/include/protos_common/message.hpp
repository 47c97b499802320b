#pragma once
// The surface every protobuf message of the client shares. Messages are
// plain records; OZ_PROTO_MESSAGE declares their codec functions, which the
// table-driven codec defines (see codec.hpp, private to the message sources).
//
// Rules of the wire (proto3): fields in ascending number; plain scalars left
// out at their default; optional fields and present sub-messages always
// written; one set member of a one-of always written; unknown fields skipped
// on reading; a repeated field keeps every occurrence; a field seen twice
// keeps the last value (sub-messages merge).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "protos_common/bytes.hpp"

namespace protos_common {

// Why bytes did not decode, and where: `path` holds (message, field) pairs
// from the failing value outwards.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> path;

  // "failed to decode Protobuf message: Error.message: QueryResult.errors: <description>"
  std::string text() const;
};

template <class M>
using DecodeResult = tl::expected<M, DecodeError>;

namespace codec {
template <class M>
struct MessageInfo;
}

}  // namespace protos_common

// Declares the codec functions inside a message struct. Decoding from Bytes
// lets `bytes` fields share the input's storage; from a view they copy.
#define OZ_PROTO_MESSAGE(M)                                                            \
  std::size_t encoded_len() const;                                                     \
  void encode(std::string& out) const;                                                 \
  std::string encode_to_string() const;                                                \
  static ::protos_common::DecodeResult<M> decode(const ::protos_common::Bytes& buf);   \
  static ::protos_common::DecodeResult<M> decode(std::string_view buf);                \
  static const ::protos_common::codec::MessageInfo<M>& proto_info();                         \
  friend bool operator==(const M&, const M&) = default
