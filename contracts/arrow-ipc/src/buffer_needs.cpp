// The needs walk: the batch's nodes, buffer entries and variadic counts in the
// order the decoder takes them, both by the layout of each field (layout.hpp),
// so that each need bounds the entry its buffer is taken from.

#include "buffer_needs.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "batch_walks.hpp"
#include "unaligned.hpp"

namespace arrow_ipc::detail {
namespace fb = oz::arrow::flatbuf;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class NeedWalk {
 public:
  NeedWalk(const fb::RecordBatch& rb, MetadataVersion version, int max_depth)
      : rb_(rb), version_(version), max_depth_(max_depth),
        entries_(rb.buffers() ? rb.buffers()->size() : 0) {}

  // Takes the field's node, then its buffers, then its children, depth first, as the cursors only
  // move forward. False stops the whole walk, and the needs gathered until then stay in the list.
  // Top-level fields are depth 1, so a max_depth of 0 still admits them and refuses their
  // children.
  bool field(const Field& f, int depth) {
    if (depth > max_depth_ + 1) return false;
    const auto* nodes = rb_.nodes();
    if (!nodes || node_i_ >= nodes->size()) return false;
    // A negative length from the peer counts as no values, and the needs are computed for zero.
    const int64_t n = std::max<int64_t>(0, pair_at(nodes->Data(), node_i_++).first);
    const std::optional<Layout> layout = layout_of(f, version_);
    if (!layout) return false;
    for (const BufferSpec& spec : layout->buffers()) {
      if (!add(entry_need(spec, n))) return false;
    }
    if (layout->variadic && !variadic()) return false;
    return !layout->children || children(f, depth);
  }

  std::vector<int64_t> take() { return std::move(needs_); }

 private:
  // The list never grows past the buffer table, so each need has an entry to bound.
  bool add(int64_t need) {
    if (needs_.size() >= entries_) return false;
    needs_.push_back(need);
    return true;
  }

  bool variadic() {
    const auto* counts = rb_.variadicBufferCounts();
    if (!counts || variadic_i_ >= counts->size()) return false;
    int64_t count = load<int64_t>(counts->Data() + 8 * variadic_i_++);
    // The sign is checked first, since the cast would turn -1 into a huge count. The rest keeps
    // the loop within the table: with 10 entries and 4 needs so far, a count of 6 passes and 7
    // ends the walk.
    if (count < 0 || static_cast<uint64_t>(count) > entries_ - needs_.size()) return false;
    for (int64_t i = 0; i < count; ++i) needs_.push_back(kVariableNeed);
    return true;
  }

  bool children(const Field& f, int depth) {
    for (const Field& child : f.type.children) {
      if (!field(child, depth + 1)) return false;
    }
    return true;
  }

  const fb::RecordBatch& rb_;
  MetadataVersion version_;
  int max_depth_;
  size_t entries_;
  size_t node_i_ = 0;
  size_t variadic_i_ = 0;
  std::vector<int64_t> needs_;
};

#ifdef OZ_ARROW_IPC_TESTING
// process life: none, a thread's own, set only while a test records its batches
thread_local BatchWalkRecord* t_walk_record = nullptr;
#endif

}  // namespace

int64_t entry_need(const BufferSpec& spec, int64_t length) {
  if (spec.extent == Extent::Variable) return kVariableNeed;
  // An empty result becomes the largest int64_t, so callers get a bound that no real length
  // exceeds.
  return bytes_needed(spec, length).value_or(kMax);
}

std::vector<int64_t> buffer_needs(std::span<const Field> fields, const fb::RecordBatch& rb, MetadataVersion version,
                                  int max_depth) {
  NeedWalk walk(rb, version, max_depth);
  for (const Field& f : fields) {
    if (!walk.field(f, 1)) break;
  }
  return walk.take();
}

#ifdef OZ_ARROW_IPC_TESTING
// Records nest on a thread: each puts itself in front and its destructor restores the one before,
// so they have to be destroyed in reverse order of creation, on the thread that made them.
BatchWalkRecord::BatchWalkRecord() : outer_(t_walk_record) { t_walk_record = this; }
BatchWalkRecord::~BatchWalkRecord() { t_walk_record = outer_; }
BatchWalkRecord* BatchWalkRecord::current() { return t_walk_record; }

BatchWalks& BatchWalkRecord::add(std::vector<int64_t> counted) {
  batches_.push_back(BatchWalks{std::move(counted), {}});
  return batches_.back();
}
#else
BatchWalkRecord* BatchWalkRecord::current() { return nullptr; }
BatchWalks& BatchWalkRecord::add(std::vector<int64_t>) { std::abort(); }  // no record is ever current here
#endif

}  // namespace arrow_ipc::detail
