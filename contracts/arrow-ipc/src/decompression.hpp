#pragma once
// The decompression of the buffers of compressed batches, shared between the
// stream decoder's thread and a few helper threads when a message is large.

#include <lz4frame.h>
#include <zstd.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "arrow_ipc/buffer.hpp"
#include "arrow_ipc/decoder.hpp"
#include "arrow_ipc/error.hpp"
#include "arrow_message_generated.h"
#include "prechecked.hpp"
#include "worker_pool.hpp"

namespace arrow_ipc::detail {

// Decompression contexts, reused across buffers; one set per thread.
struct Codecs {
  ZSTD_DCtx* zstd = nullptr;
  LZ4F_dctx* lz4 = nullptr;
  // Two zstd blocks (256 KiB), made with the first frame that needs them:
  // where the last blocks of a zstd frame cut short are decoded, and where
  // what a frame that declares a checksum holds past the bytes wanted goes.
  std::unique_ptr<uint8_t[]> scratch;
  Codecs() = default;
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;
  ~Codecs() {
    if (zstd) ZSTD_freeDCtx(zstd);
    if (lz4) LZ4F_freeDecompressionContext(lz4);
  }
};

// The buffers of a compressed message, one per entry of its buffer table
// that a field uses, and what was checked of them where they were
// decompressed.
struct Decompressed {
  std::vector<Buffer> buffers;
  detail::PrecheckedBuffers prechecked;
};

// One message's buffers, planned, decompressed item by item and handed out.
class Decompression;

// The decompression of one stream decoder's compressed messages. A message
// with enough to decompress is shared between the calling thread and
// thread_count() - 1 helpers, started with the first such message and ended
// with this pool; a smaller one is decompressed on the calling thread.
// Messages announced by prepare() are decompressed on the helpers meanwhile.
class DecompressionPool {
 public:
  // `options` is kept by reference and read when the work is done.
  explicit DecompressionPool(const DecodeOptions& options) : options_(options) {}
  // Lets go of the messages ahead; their running items finish first.
  ~DecompressionPool();
  DecompressionPool(const DecompressionPool&) = delete;
  DecompressionPool& operator=(const DecompressionPool&) = delete;

  // Mirrors the thread count decompression_threads resolves to.
  int thread_count() const;

  // The buffers of a compressed batch that its fields use (`needs`, from
  // buffer_needs): the work prepare() started for the same body, buffer
  // table and needs if there is any (messages announced before it were
  // skipped and are dropped), else decompressed here. Of a buffer of a
  // fixed size no more is decompressed than its fields need at their lengths.
  Result<Decompressed> decompress(const oz::arrow::flatbuf::RecordBatch& rb, oz::arrow::flatbuf::CompressionType codec,
                                  const Buffer& body, std::span<const int64_t> needs);

  // Starts decompressing a batch decode() will be given later, if it is
  // worth sharing and the helpers run; with two messages ahead already the
  // oldest is dropped. Anything this cannot use is left for decompress().
  void prepare(const oz::arrow::flatbuf::RecordBatch& rb, oz::arrow::flatbuf::CompressionType codec,
               const Buffer& body, std::span<const int64_t> needs);

 private:
  using Pool = WorkerPool<Codecs>;
  // Decompressions of messages announced by prepare(), running on the
  // helpers, oldest first: the message about to be decoded and the next.
  struct Ahead {
    std::shared_ptr<Decompression> plan;
    Pool::JobPtr job;
  };
  static constexpr size_t kMaxAhead = 2;

  // The helper threads, started with the first message large enough to use them.
  Pool* workers();
  static bool worth_sharing(const Decompression& d);
  // Lets go of the oldest message ahead; its running items finish first.
  void drop_oldest_ahead();

  const DecodeOptions& options_;
  Codecs codecs_;
  std::unique_ptr<Pool> pool_;
  bool pool_tried_ = false;
  std::deque<Ahead> ahead_;
};

}  // namespace arrow_ipc::detail
