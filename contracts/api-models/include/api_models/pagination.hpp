#pragma once
// The frame of every paged list: one page's description and its items.

#include <cstdint>
#include <vector>

#include "json_reader/reader.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"

namespace api_models {

struct PaginationInfo {
  std::int64_t page = 0;
  std::int64_t limit = 0;
  std::uint64_t amount = 0;  // the only unsigned one: a negative amount fails
  std::int64_t total_pages = 0;
  std::int64_t total_count = 0;
  friend bool operator==(const PaginationInfo&, const PaginationInfo&) = default;
};

template <class T>
struct Paginated {
  PaginationInfo pagination;
  std::vector<T> result;
  friend bool operator==(const Paginated&, const Paginated&) = default;
};

json_reader::Result<PaginationInfo> read_pagination_info(json_reader::Reader& r);

// A page of T, each item read by `read_item` (a `Result<T>(Reader&)`).
template <class T, class F>
json_reader::Result<Paginated<T>> read_paginated(json_reader::Reader& r, F read_item) {
  using namespace json_reader;
  const RecordSpec<Paginated<T>> spec{"struct Paginated",
                                      {required("pagination", &Paginated<T>::pagination, read_pagination_info),
                                       required("result", &Paginated<T>::result,
                                                [read_item](Reader& rd) { return read_list(rd, read_item); })}};
  return read_record(r, spec);
}

}  // namespace api_models
