#pragma once
// An independent consumer of what the Arrow C data interface hands on, for
// the fuzz targets of every path that exports decoded batches: it reads
// every byte the lengths, offsets, views and indices promise, the way
// pyarrow would, and traps on anything a consumer may assume (a null count
// that is not the bitmap's, an index past its dictionary, a null among a
// map's keys). Under ASan a gap in validation shows up as an out-of-bounds
// read or a trap here.

#include <cstdint>

#include "arrow_ipc/c_data.hpp"

namespace oz_test {

class ExportConsumer {
 public:
  // Reads `array` as `schema` describes it; traps on what no consumer accepts.
  void walk(const ArrowSchema* schema, const ArrowArray* array);
  // What was read, so that no read is optimised away.
  std::uint64_t sink() const { return sink_; }

 private:
  void read(const void* buffer, int64_t byte);
  template <class T>
  void offsets(const ArrowArray* a, int64_t limit_bytes, const void* data);

  std::uint64_t sink_ = 0;
};

}  // namespace oz_test
