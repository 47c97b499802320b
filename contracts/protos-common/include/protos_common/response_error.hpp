#pragma once
// What is wrong with an answer that arrived: a field it must carry is
// missing, or its query identifier is not a UUID.

#include <string>

#include <tl/expected.hpp>

namespace protos_common {

struct ResponseError {
  enum class Kind { MissingField, InvalidQueryId };
  Kind kind = Kind::MissingField;
  std::string description;  // "SubmitQueryResponse is missing query_id"

  const std::string& text() const { return description; }
};

template <class T>
using ResponseResult = tl::expected<T, ResponseError>;

inline tl::unexpected<ResponseError> missing_field(std::string description) {
  return tl::unexpected(ResponseError{ResponseError::Kind::MissingField, std::move(description)});
}

}  // namespace protos_common
