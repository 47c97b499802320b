/*
 * Reads the paging block that accompanies a list of results, driven by a table of five required
 * fields.
 */
#include "api_models/pagination.hpp"

#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

Result<PaginationInfo> read_pagination_info(Reader& r) {
  // Only amount is unsigned, so -1 is refused there but accepted for page, limit and the totals.
  const RecordSpec<PaginationInfo>& spec = OZ_AT_LOAD(
      RecordSpec<PaginationInfo>{"struct PaginationInfo",
                                 {required("page", &PaginationInfo::page, read_i64),
                                  required("limit", &PaginationInfo::limit, read_i64),
                                  required("amount", &PaginationInfo::amount, read_u64),
                                  required("total_pages", &PaginationInfo::total_pages, read_i64),
                                  required("total_count", &PaginationInfo::total_count, read_i64)}});
  return read_record(r, spec);
}

}  // namespace api_models
