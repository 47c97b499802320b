#pragma once
// How far a query's execution got and what came of it: the `result` member of
// one query's record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader/reader.hpp"

namespace api_models {

enum class FileTypeModel : std::uint8_t { Parquet, IPC, Csv, NDJSON, JSON };
std::string_view as_str(FileTypeModel v);

struct ResultModel {
  std::int32_t total_stages = 0;
  std::int32_t finished_stages = 0;
  std::int32_t failed_stages = 0;
  std::optional<std::int64_t> n_rows_result;
  std::optional<FileTypeModel> file_type_sink;
  std::vector<std::string> errors;  // required, null refused
  friend bool operator==(const ResultModel&, const ResultModel&) = default;
};

json_reader::Result<ResultModel> read_result(json_reader::Reader& r);

}  // namespace api_models
