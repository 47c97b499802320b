#pragma once
// Export to the Arrow C data and stream interfaces. Exported arrays hold
// shared references to the decoded buffers; every structure comes with a
// release callback that frees what it owns, from any thread.

#include <memory>
#include <optional>

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/c_data.hpp"
#include "arrow_ipc/error.hpp"
#include "arrow_ipc/types.hpp"

namespace arrow_ipc {

// The schema as a struct type ("+s") whose children are the fields, with the
// schema's metadata on the top level.
void export_schema(const Schema& schema, ArrowSchema* out);
void export_field(const Field& field, ArrowSchema* out);

// A record batch as one struct array of its columns.
void export_record_batch(const RecordBatch& batch, ArrowArray* out);
void export_array(const Field& field, const ArrayPtr& array, ArrowArray* out);

// A source of record batches, pulled by the C stream's get_next.
class RecordBatchReader {
 public:
  virtual ~RecordBatchReader() = default;
  virtual SchemaPtr schema() const = 0;
  // Why schema() is null, for a stream that could not make its schema: the
  // error get_schema answers with.
  virtual std::optional<Error> schema_error() const { return std::nullopt; }
  // The next batch, nullopt at the end. An error does not end the stream: a
  // later call may yield further batches.
  virtual Result<std::optional<RecordBatch>> next() = 0;
};

// Moves `reader` into a new ArrowArrayStream. get_next answers 0 for a batch
// and for the end (a released array), else the error's errno_code(), with its
// text() (NUL bytes escaped) kept for get_last_error.
void export_stream(std::unique_ptr<RecordBatchReader> reader, ArrowArrayStream* out);

}  // namespace arrow_ipc
