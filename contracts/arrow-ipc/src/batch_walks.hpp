#pragma once
// A record of the two walks over each batch's buffer entries: those the needs
// walk counted (buffer_needs) and those the decoder took. The two follow one
// layout (layout.hpp); the C++ tests hold them to each other with this record
// (layout_test: every layout, raw, ZSTD and LZ4). Only their build records:
// elsewhere no record is ever current, and the module carries none.

#include <cstdint>
#include <deque>
#include <vector>

namespace arrow_ipc::detail {

struct BatchWalks {
  std::vector<int64_t> counted;  // buffer_needs of the batch
  // What each entry the decoder took can need (entry_need of its buffer of
  // the layout at the length of its node), in the order taken.
  std::vector<int64_t> taken;
};

// While one lives, each batch decoded on its thread adds its walks here.
class BatchWalkRecord {
 public:
  BatchWalkRecord();
  ~BatchWalkRecord();
  BatchWalkRecord(const BatchWalkRecord&) = delete;
  BatchWalkRecord& operator=(const BatchWalkRecord&) = delete;

  const std::deque<BatchWalks>& batches() const { return batches_; }

  // The record of this thread, or nullptr.
  static BatchWalkRecord* current();
  // A batch's entry, its `taken` to be filled as the decoder goes.
  BatchWalks& add(std::vector<int64_t> counted);

 private:
  std::deque<BatchWalks> batches_;  // references stay valid as batches come
  BatchWalkRecord* outer_;
};

}  // namespace arrow_ipc::detail
