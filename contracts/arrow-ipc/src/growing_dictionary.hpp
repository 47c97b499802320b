#pragma once
// The dictionary of one dictionary id of a stream, grown by its deltas.

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/error.hpp"
#include "arrow_ipc/types.hpp"

namespace arrow_ipc::detail {

// A dictionary that grows by deltas, for one dictionary id of a stream.
class GrowingDictionary {
 public:
  // The values of `base` (the dictionary in force) followed by those of
  // `delta`. When `base` is the last result of this call, the delta is
  // written into the room left after its values, and `base` stays as it was.
  Result<ArrayPtr> append(const Field& value_field, const ArrayPtr& base, const ArrayData& delta);

  // The writable bytes behind buffer k of the last result; they live as
  // long as that result does.
  struct Region {
    uint8_t* data = nullptr;
    int64_t capacity = 0;
  };

 private:
  std::vector<Region> regions_;
  std::weak_ptr<const ArrayData> last_;
};

}  // namespace arrow_ipc::detail
