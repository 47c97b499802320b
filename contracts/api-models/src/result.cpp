/*
 * Reads a ResultModel from JSON by giving read_record a table of its fields, and turns
 * FileTypeModel into text and back through one shared list of names. The table order is also the
 * order of values in the array form.
 */
#include "api_models/result.hpp"

#include "json_reader/enum.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

namespace {
// A name's position is its enumerator's integer value, because as_str looks it up by that cast:
// NDJSON is 3. Reordering must keep both in step.
const EnumSpec& file_type_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("FileTypeModel", {"Parquet", "IPC", "Csv", "NDJSON", "JSON"}));
  return spec;
}
Result<FileTypeModel> read_file_type(Reader& r) { return read_enum<FileTypeModel>(r, file_type_names()); }
}  // namespace

std::string_view as_str(FileTypeModel v) { return file_type_names().name_of(static_cast<int>(v)); }

Result<ResultModel> read_result(Reader& r) {
  using R = ResultModel;
  const RecordSpec<R>& spec = OZ_AT_LOAD(
      RecordSpec<R>{"struct ResultModel",
                    {required("total_stages", &R::total_stages, read_i32),
                     required("finished_stages", &R::finished_stages, read_i32),
                     required("failed_stages", &R::failed_stages, read_i32),
                     optional("n_rows_result", &R::n_rows_result, read_i64),
                     optional("file_type_sink", &R::file_type_sink, read_file_type),
                     required("errors", &R::errors, list_of<read_string>)}});
  return read_record(r, spec);
}

}  // namespace api_models
