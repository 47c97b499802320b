// The decompression of compressed batches and the helper threads that share
// it: a message large enough is split into one item per buffer, and the
// items are taken by the calling thread and a few helpers of the stream
// decoder. The outputs of one message go into one block of the block pool,
// so that a series of results writes into pages still mapped.

// Cutting a zstd frame short (zstd_prefix) takes its buffer-less decoding,
// which zstd.h declares among its advanced functions.
#define ZSTD_STATIC_LINKING_ONLY
#include "decompression.hpp"

#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "between_blocks.hpp"
#include "body_bounds.hpp"
#include "buffer_needs.hpp"
#include "contract_utils/try.hpp"
#include "prechecked.hpp"
#include "unaligned.hpp"

namespace arrow_ipc::detail {
namespace fb = oz::arrow::flatbuf;

namespace {

// Below this much decompressed data per message, waking helper threads costs
// more than it saves. The work is counted by what comes out: data that
// compresses well is small on the wire but no quicker to decompress.
constexpr int64_t kParallelDecompressionBytes = int64_t{1} << 20;

// Rounded up to the 64-byte padding; saturates instead of overflowing, so
// that an absurd length fails as an allocation.
constexpr int64_t padded(int64_t n) {
  return n > std::numeric_limits<int64_t>::max() - 63 ? std::numeric_limits<int64_t>::max() : (n + 63) / 64 * 64;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<int64_t>::max() : out;
}

std::string where(size_t index) { return "buffer " + std::to_string(index) + ": "; }

// Below this size, validation reads the buffer quickly enough itself.
constexpr int64_t kPrecheckBytes = 4096;

// Codecs::scratch: two zstd blocks.
constexpr size_t kScratch = 2 * ZSTD_BLOCKSIZE_MAX;

// What reading frames on past their rows, for the checksums they declare, may
// cost one message: the bytes its buffers may decode past the rows stay
// within a few times its body, or a floor for a small one. A writer's frames
// hold a few times what they take of the body; a frame past that is read as
// far as its rows need, unchecked, as a frame without a checksum is (a peer
// that means harm can send wrong values with a right checksum anyway).
constexpr int64_t kCheckedPerBodyByte = 4;
constexpr int64_t kCheckedFloor = int64_t{4} << 20;

// The most a zstd frame read on past its rows may have the decoder hold for
// its window (the window, or the content where it declares less): what
// compression levels up to 19 write. A frame that needs more is read as far
// as its rows need, which takes no window of its own, unchecked.
constexpr uint64_t kMaxCheckedWindow = uint64_t{1} << 23;

// An lz4 frame is decoded at most this much at a time, the largest block a
// frame holds, so that a read that was dropped stops within a block.
constexpr size_t kLz4Step = size_t{4} << 20;

#if OZ_ARROW_IPC_TESTING
// process life: none, set only while a C++ test watches the blocks of a read
std::atomic<void (*)(const std::atomic<bool>&)> g_between_blocks{nullptr};
#endif

}  // namespace

// The decompression of one message's buffers. plan() reads the buffer table
// and the length prefixes and takes one block for all outputs, sized by what
// the fields can use of each; run() then decompresses one buffer per item, largest
// first, on whichever threads take the items, and checks in the same pass
// where offsets in it would be in order; result() hands the buffers out.
// It owns a reference to the body, so it may run ahead of the decoder.
class Decompression {
 public:
  static Result<std::shared_ptr<Decompression>> plan(const fb::RecordBatch& rb, fb::CompressionType codec,
                                                     const Buffer& body, std::span<const int64_t> needs,
                                                     const DecodeOptions& options) {
    auto d = std::make_shared<Decompression>(codec, body);
    d->needs_.assign(needs.begin(), needs.end());
    OZ_TRY(d->read_table(rb));
    // Entries no field uses are left alone.
    const size_t used = std::min(d->table_.size(), needs.size());
    OZ_TRY(d->refuse_overlaps(used));
    const size_t first_error = d->read_prefixes(used, options.max_decompressed_buffer);
    d->lay_out_block(first_error);
    d->grant_checks();
    return d;
  }

  Decompression(fb::CompressionType codec, Buffer body) : codec_(codec), body_(std::move(body)) {}

  size_t items() const { return order_.size(); }
  int64_t decompressed_bytes() const { return decompressed_; }

  // Whether this plan was made for this buffer table, codec, body and needs.
  bool made_for(const fb::RecordBatch& rb, fb::CompressionType codec, const Buffer& body,
                std::span<const int64_t> needs) const {
    if (codec != codec_ || body.data() != body_.data() || body.size() != body_.size()) return false;
    if (!std::equal(needs.begin(), needs.end(), needs_.begin(), needs_.end())) return false;
    const auto* buffers = rb.buffers();
    size_t n = buffers ? buffers->size() : 0;
    if (n != table_.size()) return false;
    for (size_t i = 0; i < n; ++i) {
      if (pair_at(buffers->Data(), i) != table_[i]) return false;
    }
    return true;
  }

  // Ends the work of a read that was dropped: an item running stops at its
  // next block, with an error no one reads (a zstd frame the rows use whole
  // is decoded in one call, and ends as it would).
  void stop() { dropped_.store(true, std::memory_order_relaxed); }

  void run(size_t item, Codecs& codecs) {
    size_t index = order_[item];
    try {
      decompress_one(jobs_[index], index, codecs);
    } catch (const std::bad_alloc&) {
      jobs_[index].error = Error::memory("out of memory while decompressing buffer " + std::to_string(index));
    }
  }

  // After every item ran: the buffers, or the first failure in message order.
  Result<Decompressed> result() {
    Decompressed out;
    for (size_t i = 0; i < jobs_.size(); ++i) {
      Job& job = jobs_[i];
      if (job.error) return fail(std::move(*job.error));
      if (job.same_as) out_[i] = out_[*job.same_as];
      if (job.checked.int32s > 0 || job.checked.int64s > 0) out.prechecked.push_back(job.checked);
    }
    out.buffers = std::move(out_);
    return out;
  }

 private:
  struct Job {
    Buffer payload;        // the bytes after the length prefix
    int64_t declared = 0;  // the uncompressed length
    // What is decompressed and handed out: the bytes the fields that take the
    // entry can use, at most the declared length. A writer may send a buffer
    // longer than its rows need (pyarrow sends the whole offsets of a slice
    // whose inner lists are empty); only what they can reach is paid for.
    int64_t size = 0;
    int64_t at = 0;  // the output's offset in the block
    std::optional<size_t> same_as;  // an earlier entry of the same region
    bool checks_past = false;  // may be read past the rows for a checksum (grant_checks)
    std::optional<Error> error;
    detail::Prechecked checked;
  };

  // The buffer table, every entry of it within the body.
  Status read_table(const fb::RecordBatch& rb) {
    const auto* buffers = rb.buffers();
    size_t n = buffers ? buffers->size() : 0;
    table_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto [offset, length] = pair_at(buffers->Data(), i);
      if (!lies_within(offset, length, body_.size())) return fail(outside_body(i, offset, length, body_.size()));
      table_.emplace_back(offset, length);
    }
    return {};
  }

  // An entry repeating one before it shares that one's output: a region
  // listed many times costs once. Regions that overlap otherwise come from no
  // writer, and would let one frame be decompressed once for each (behind
  // skippable frames).
  Status refuse_overlaps(size_t used) const {
    std::vector<size_t> by_offset;
    for (size_t i = 0; i < used; ++i) {
      if (table_[i].second > 0) by_offset.push_back(i);
    }
    std::sort(by_offset.begin(), by_offset.end(), [&](size_t a, size_t b) { return table_[a] < table_[b]; });
    int64_t end = 0;
    size_t end_of = 0;  // the entry that reaches `end`
    for (size_t k = 0; k < by_offset.size(); ++k) {
      size_t i = by_offset[k];
      auto [offset, length] = table_[i];
      if (k > 0 && table_[by_offset[k - 1]] == table_[i]) continue;
      if (k > 0 && offset < end) {
        return fail(Error::ipc("compressed buffers " + std::to_string(std::min(i, end_of)) + " and " +
                               std::to_string(std::max(i, end_of)) + " overlap in the message body"));
      }
      if (offset + length > end) end = offset + length, end_of = i;
    }
    return {};
  }

  // One job per entry the fields use, with the length its prefix declares
  // (or that of the earlier entry it repeats) and the bytes to decompress
  // of it, up to the first bad prefix: its index, or `used` when there is
  // none. A region listed more than once is decompressed once, as far as
  // the entry that can use most of it needs.
  size_t read_prefixes(size_t used, int64_t limit) {
    jobs_.resize(used);
    out_.assign(used, Buffer());
    std::map<std::pair<int64_t, int64_t>, size_t> first_of;
    size_t first_error = used;
    for (size_t i = 0; i < used; ++i) {
      auto [offset, length] = table_[i];
      if (length == 0 || first_error < used) continue;
      auto [it, fresh] = first_of.emplace(table_[i], i);
      Job& first = jobs_[it->second];
      if (fresh) {
        read_prefix(body_.slice(offset, length), i);
      } else {
        jobs_[i].same_as = it->second;
        jobs_[i].declared = first.declared;
      }
      if (!jobs_[i].error && first.declared > 0) {
        // Only the data of strings and views, which their offsets and views
        // reach, can use more than its field's length says.
        const int64_t usable = needs_[i] == kVariableNeed ? first.declared : std::min(first.declared, needs_[i]);
        if (usable > limit) {
          jobs_[i].error = Error::memory(where(i) + "uncompressed length " + std::to_string(usable) +
                                         " is above the limit of " + std::to_string(limit));
        } else {
          first.size = std::max(first.size, usable);
        }
      }
      if (jobs_[i].error) first_error = i;
    }
    return first_error;
  }

  // The items, largest first, and one block for all their outputs. Only
  // buffers before the first bad prefix can fail first.
  void lay_out_block(size_t first_error) {
    int64_t block_size = 0;
    bool fits = true;
    for (size_t i = 0; i < first_error; ++i) {
      Job& job = jobs_[i];
      if (job.size <= 0 || job.error || job.same_as) continue;
      order_.push_back(i);
      // Only a measure of the work, so it saturates rather than overflow.
      decompressed_ = saturating_add(decompressed_, job.size);
      job.at = block_size;
      fits = fits && !__builtin_add_overflow(block_size, padded(job.size), &block_size);
    }
    std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return jobs_[a].size > jobs_[b].size; });
    if (fits && block_size > 0) {
      uint8_t* unused = nullptr;
      auto block = Buffer::allocate_for_overwrite(block_size, &unused);
      // Without one block, each buffer tries an allocation of its own.
      if (block) block_ = std::move(*block);
    }
  }

  // The buffers cut short that may be read on past their rows for a checksum
  // their frame declares: in message order, while what each may decode past
  // them (its declared length beyond the bytes wanted, which its decoding
  // never exceeds) fits in what the message's budget has left.
  void grant_checks() {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t body = body_.size();
    int64_t left = std::max(kCheckedFloor, body > kMax / kCheckedPerBodyByte ? kMax : body * kCheckedPerBodyByte);
    for (Job& job : jobs_) {
      if (job.size <= 0 || job.error || job.same_as || job.size >= job.declared) continue;
      const int64_t past = job.declared - job.size;
      if (past > left) continue;
      job.checks_past = true;
      left -= past;
    }
  }

  // Buffers stored uncompressed (-1) are settled here; the others are empty
  // until decompressed, and stay so when their fields use none of them.
  void read_prefix(const Buffer& raw, size_t index) {
    Job& job = jobs_[index];
    if (raw.size() < 8) {
      job.error = Error::ipc(where(index) + "a compressed buffer needs an 8-byte length prefix but has " +
                             std::to_string(raw.size()) + " bytes");
      return;
    }
    job.declared = load<int64_t>(raw.data());
    job.payload = raw.slice(8, raw.size() - 8);
    if (job.declared == -1) {  // stored uncompressed
      out_[index] = job.payload;
    } else if (job.declared < 0) {
      job.error = Error::ipc(where(index) + "negative uncompressed length " + std::to_string(job.declared));
    } else {
      out_[index] = Buffer(nullptr, Buffer::zeros(), 0);
    }
  }

  void decompress_one(Job& job, size_t index, Codecs& codecs) {
    uint8_t* out = nullptr;
    Buffer target;
    if (block_.data()) {
      out = const_cast<uint8_t*>(block_.data()) + job.at;
      target = block_.slice(job.at, job.size);
    } else {
      auto own = Buffer::allocate_for_overwrite(padded(job.size), &out);
      if (!own) {
        job.error = Error::memory("cannot allocate " + std::to_string(job.size) + " bytes");
        return;
      }
      target = own->slice(0, job.size);
    }
    auto st = decompress_into(job, index, out, codecs);
    if (!st) {
      job.error = std::move(st.error());
      return;
    }
    // Consumers may read a buffer up to its 64-byte padding.
    std::memset(out + job.size, 0, static_cast<size_t>(padded(job.size) - job.size));
    if (job.size >= kPrecheckBytes) {
      // Any buffer may hold offsets; for other values the check ends within
      // its first few thousand values.
      job.checked.data = out;
      if (job.size % 4 == 0) {
        job.checked.int32s = detail::monotonic_prefix(reinterpret_cast<const int32_t*>(out), job.size / 4);
      }
      if (job.size % 8 == 0) {
        job.checked.int64s = detail::monotonic_prefix(reinterpret_cast<const int64_t*>(out), job.size / 8);
      }
    }
    out_[index] = std::move(target);
  }

  // Decompresses job.size bytes into `out`, which has room for them: the
  // whole frame when that is its declared length, else its first bytes.
  Status decompress_into(const Job& job, size_t index, uint8_t* out, Codecs& codecs) const {
    const int64_t declared = job.declared;
    const Buffer& payload = job.payload;
    if (codec_ == fb::CompressionType::ZSTD) {
      if (!codecs.zstd && !(codecs.zstd = ZSTD_createDCtx())) {
        return fail(Error::memory("cannot create a zstd context"));
      }
      if (job.size < declared) return zstd_prefix(job, index, out, codecs);
      size_t n = ZSTD_decompressDCtx(codecs.zstd, out, static_cast<size_t>(declared), payload.data(),
                                     static_cast<size_t>(payload.size()));
      if (ZSTD_isError(n)) return fail(zstd_error(index, n));
      if (static_cast<int64_t>(n) != declared) return fail(short_of(job, index, n));
      return {};
    }
    return lz4_decompress(job, index, out, codecs);
  }

  // Whether the work may go on to its next block: not once its read was dropped.
  Status go_on(size_t index) const {
#if OZ_ARROW_IPC_TESTING
    if (auto* hook = g_between_blocks.load()) hook(dropped_);
#endif
    if (dropped_.load(std::memory_order_relaxed)) return fail(Error::external(where(index) + "the read was dropped"));
    return {};
  }

  // What is left of an lz4 payload, and what the frame being decoded still
  // holds (the decoder's hint): 0 at a frame's end, and before the first.
  struct Lz4Cut {
    const uint8_t* src;
    size_t left;
    size_t hint = 0;
  };

  // An lz4 payload: the bytes wanted into `out`, a whole one on to its end,
  // where data past its declared length shows. A frame cut short stops at
  // the bytes wanted, unless it declares a checksum (of its content or of its
  // blocks: an uncompressed block hands its bytes out before its checksum):
  // where the message's budget grants it, the frame is read on to its end
  // (lz4_past_rows), so that the checksum vouches for the bytes handed on,
  // and one that ends where the rows do is refused, as it would be there.
  Status lz4_decompress(const Job& job, size_t index, uint8_t* out, Codecs& codecs) const {
    if (!codecs.lz4 && LZ4F_isError(LZ4F_createDecompressionContext(&codecs.lz4, LZ4F_VERSION))) {
      codecs.lz4 = nullptr;
      return fail(Error::memory("cannot create an lz4 context"));
    }
    LZ4F_resetDecompressionContext(codecs.lz4);
    Lz4Cut in{job.payload.data(), static_cast<size_t>(job.payload.size())};
    const size_t wanted = static_cast<size_t>(job.size);
    const bool cut = job.size < job.declared;
    size_t produced = 0;
    while (in.left > 0 && (produced < wanted || !cut)) {
      OZ_TRY(go_on(index));
      produced += OZ_TRY(lz4_step(job, index, codecs.lz4, in, out + produced, wanted - produced));
    }
    const bool at_rows_end = cut && produced == wanted;
    if (in.hint != 0 && in.left == 0 && (!at_rows_end || lz4_declares_checksum(codecs.lz4))) {
      return fail(Error::ipc(where(index) + "lz4 frame is truncated"));
    }
    if (produced != wanted) return fail(short_of(job, index, produced));
    if (!at_rows_end || in.hint == 0 || !job.checks_past || !lz4_declares_checksum(codecs.lz4)) return {};
    return lz4_past_rows(job, index, in, produced, codecs);
  }

  // The rest of an lz4 frame past the bytes wanted, into the scratch,
  // dropped, to the frame's end, where its checksums are checked.
  Status lz4_past_rows(const Job& job, size_t index, Lz4Cut& in, size_t produced, Codecs& codecs) const {
    OZ_TRY(scratch_of(codecs));
    size_t decoded = produced;
    while (in.hint != 0) {
      if (in.left == 0) return fail(Error::ipc(where(index) + "lz4 frame is truncated"));
      OZ_TRY(go_on(index));
      decoded += OZ_TRY(lz4_step(job, index, codecs.lz4, in, codecs.scratch.get(), kScratch));
      if (decoded > static_cast<size_t>(job.declared)) return fail(short_of(job, index, decoded));
    }
    return {};
  }

  // One call of the lz4 decoder, of at most kLz4Step bytes of `room` at
  // `dst`: the bytes it wrote.
  Result<size_t> lz4_step(const Job& job, size_t index, LZ4F_dctx* lz4, Lz4Cut& in, uint8_t* dst,
                          size_t room) const {
    size_t dst_size = std::min(room, kLz4Step);
    size_t src_size = in.left;
    in.hint = LZ4F_decompress(lz4, dst, &dst_size, in.src, &src_size, nullptr);
    if (LZ4F_isError(in.hint)) {
      return fail(Error::ipc(where(index) + "lz4 decompression failed: " + LZ4F_getErrorName(in.hint)));
    }
    in.src += src_size;
    in.left -= src_size;
    if (in.hint != 0 && src_size == 0 && dst_size == 0) {
      return fail(Error::ipc(where(index) + "lz4 data does not fit the declared length " +
                             std::to_string(job.declared)));
    }
    return dst_size;
  }

  // Whether the lz4 frame being decoded declares a checksum of its content or
  // of its blocks.
  static bool lz4_declares_checksum(LZ4F_dctx* lz4) {
    LZ4F_frameInfo_t info{};
    size_t none = 0;
    if (LZ4F_isError(LZ4F_getFrameInfo(lz4, &info, nullptr, &none))) return false;
    return info.contentChecksumFlag != LZ4F_noContentChecksum || info.blockChecksumFlag != LZ4F_noBlockChecksum;
  }

  static Status scratch_of(Codecs& codecs) {
    if (!codecs.scratch) codecs.scratch.reset(new (std::nothrow) uint8_t[kScratch]);
    if (!codecs.scratch) return fail(Error::memory("cannot allocate " + std::to_string(kScratch) + " bytes"));
    return {};
  }

  // What is left of a zstd payload cut short, and how much of `out` is filled.
  struct ZstdCut {
    const uint8_t* src;
    size_t left;
    size_t produced = 0;
  };
  struct FreeStream {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
  };
  using ZstdStream = std::unique_ptr<ZSTD_DStream, FreeStream>;

  // The first job.size bytes of a zstd payload that declares more, frame by
  // frame. A frame that declares a checksum is read to its end where the
  // message's budget grants it and its window is small (zstd_checked), so
  // that the checksum vouches for the bytes handed on; any other stops at
  // the bytes wanted (zstd_frame_prefix).
  Status zstd_prefix(const Job& job, size_t index, uint8_t* out, Codecs& codecs) const {
    OZ_TRY(scratch_of(codecs));
    ZstdCut cut{job.payload.data(), static_cast<size_t>(job.payload.size())};
    ZstdStream stream;  // made with the first frame read to its end
    const size_t wanted = static_cast<size_t>(job.size);
    while (cut.produced < wanted && cut.left > 0) {
      ZSTD_frameHeader header;
      const bool checksummed = ZSTD_getFrameHeader(&header, cut.src, cut.left) == 0 &&
                               header.frameType == ZSTD_frame && header.checksumFlag;
      const bool checked =
          checksummed && job.checks_past && std::min(header.windowSize, header.frameContentSize) <= kMaxCheckedWindow;
      OZ_TRY(checked ? zstd_checked(job, index, out, cut, stream, codecs)
                     : zstd_frame_prefix(job, index, out, cut, checksummed, codecs));
    }
    if (cut.produced < wanted) return fail(short_of(job, index, cut.produced));
    return {};
  }

  // One frame, block by block, as far as the block that completes the bytes
  // wanted or the frame's end. A block lands in `out` while a whole one fits
  // there before the bytes wanted end; the last ones follow each other in the
  // thread's scratch and the bytes wanted of them are copied over, so that
  // what a block decodes past them costs once per thread, never once per
  // buffer. Their matches reach back across the gap into the blocks in
  // `out`, which zstd reads as the frame's earlier part. Nothing of the
  // frame's own size (its window) is allocated. A frame cut off leaves
  // nothing more to read; one that declares a checksum is refused there, as
  // it would be if it were read to its end.
  Status zstd_frame_prefix(const Job& job, size_t index, uint8_t* out, ZstdCut& cut, bool checksummed,
                           Codecs& codecs) const {
    constexpr size_t kBlock = ZSTD_BLOCKSIZE_MAX;
    static_assert(kScratch >= 2 * kBlock);
    const size_t wanted = static_cast<size_t>(job.size);
    size_t in_out = cut.produced, in_tail = 0;
    const size_t begun = ZSTD_decompressBegin(codecs.zstd);
    if (ZSTD_isError(begun)) return fail(zstd_error(index, begun));
    size_t next = ZSTD_nextSrcSizeToDecompress(codecs.zstd);  // 0 at the frame's end
    while (in_out + in_tail < wanted && next != 0 && next <= cut.left) {
      OZ_TRY(go_on(index));
      // Once in the tail, it holds less than a block before the one decoded.
      const bool here = in_tail == 0 && wanted - in_out >= kBlock;
      uint8_t* dst = here ? out + in_out : codecs.scratch.get() + in_tail;
      const size_t room = here ? wanted - in_out : kScratch - in_tail;
      const size_t n = ZSTD_decompressContinue(codecs.zstd, dst, room, cut.src, next);
      if (ZSTD_isError(n)) return fail(zstd_error(index, n));
      (here ? in_out : in_tail) += n;
      cut.src += next;
      cut.left -= next;
      next = ZSTD_nextSrcSizeToDecompress(codecs.zstd);
    }
    if (next > cut.left) {  // the frame is cut off
      if (checksummed) return fail(Error::ipc(where(index) + "zstd frame is truncated"));
      cut.left = 0;
    }
    const size_t copied = std::min(in_tail, wanted - in_out);
    std::memcpy(out + in_out, codecs.scratch.get(), copied);
    cut.produced = in_out + copied;
    return {};
  }

  // One frame that declares a checksum, through zstd's streaming decoder, to
  // its end: the bytes wanted of it into `out`, the rest into the scratch,
  // dropped, a scratch at a time. Its time follows what it holds past the
  // rows, which the buffer's declared length bounds; its memory is the
  // decoder's window, which zstd_prefix measured against kMaxCheckedWindow
  // before. The frames before it are all in `out`.
  Status zstd_checked(const Job& job, size_t index, uint8_t* out, ZstdCut& cut, ZstdStream& stream,
                      Codecs& codecs) const {
    if (!stream) {
      stream.reset(ZSTD_createDStream());
      if (!stream) return fail(Error::memory("cannot create a zstd context"));
      // A window the frame declares above what it holds costs what it holds.
      ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
    } else {
      ZSTD_DCtx_reset(stream.get(), ZSTD_reset_session_only);
    }
    const size_t wanted = static_cast<size_t>(job.size);
    ZSTD_inBuffer in{cut.src, cut.left, 0};
    size_t decoded = cut.produced;  // of the payload, the scratch's included
    size_t still = 1;  // what the frame holds beyond what was read; 0 at its end
    while (still != 0) {
      OZ_TRY(go_on(index));
      const bool here = cut.produced < wanted;
      ZSTD_outBuffer dst = here ? ZSTD_outBuffer{out + cut.produced, std::min(wanted - cut.produced, kScratch), 0}
                                : ZSTD_outBuffer{codecs.scratch.get(), kScratch, 0};
      still = ZSTD_decompressStream(stream.get(), &dst, &in);
      if (ZSTD_isError(still)) return fail(zstd_error(index, still));
      if (here) cut.produced += dst.pos;
      decoded += dst.pos;
      if (decoded > static_cast<size_t>(job.declared)) return fail(short_of(job, index, decoded));
      // With all of the input taken and room left, the decoder waits for more.
      if (still != 0 && in.pos == in.size && dst.pos < dst.size) {
        return fail(Error::ipc(where(index) + "zstd frame is truncated"));
      }
    }
    cut.src += in.pos;
    cut.left -= in.pos;
    return {};
  }

  // A window the decoder cannot allocate is a limit of this reader rather
  // than a fault of the data.
  static Error zstd_error(size_t index, size_t code) {
    std::string text = where(index) + "zstd decompression failed: " + ZSTD_getErrorName(code);
    if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return Error::memory(std::move(text));
    return Error::ipc(std::move(text));
  }

  // A frame that ends before its declared length (when it is whole, or
  // before the bytes wanted of it), or holds more.
  static Error short_of(const Job& job, size_t index, size_t produced) {
    return Error::ipc(where(index) + "expected " + std::to_string(job.declared) +
                      " bytes after decompression but found " + std::to_string(produced));
  }

  fb::CompressionType codec_;
  Buffer body_;
  std::vector<std::pair<int64_t, int64_t>> table_;  // (offset, length) of every buffer
  std::vector<int64_t> needs_;                      // of the buffers the fields use
  std::vector<Job> jobs_;                           // one per buffer the fields use
  std::vector<Buffer> out_;                         // one per buffer the fields use
  std::vector<size_t> order_;                       // the buffers to decompress, largest first
  int64_t decompressed_ = 0;
  Buffer block_;
  std::atomic<bool> dropped_{false};
};

#if OZ_ARROW_IPC_TESTING
void set_between_blocks(void (*hook)(const std::atomic<bool>&)) { g_between_blocks.store(hook); }
#else
void set_between_blocks(void (*)(const std::atomic<bool>&)) { std::abort(); }  // only the tests' build watches
#endif

// ---------------------------------------------------------------- helper threads

DecompressionPool::~DecompressionPool() {
  while (!ahead_.empty()) drop_oldest_ahead();
}

int DecompressionPool::thread_count() const {
  int threads = options_.decompression_threads;
  if (threads <= 0) threads = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  return threads;
}

DecompressionPool::Pool* DecompressionPool::workers() {
  if (!pool_tried_) {
    pool_tried_ = true;
    int threads = thread_count();
    if (threads > 1) {
      try {
        pool_ = std::make_unique<Pool>(threads - 1);
      } catch (const std::bad_alloc&) {
        pool_.reset();
      }
    }
  }
  return pool_.get();
}

bool DecompressionPool::worth_sharing(const Decompression& d) {
  return d.items() > 1 && d.decompressed_bytes() >= kParallelDecompressionBytes;
}

Result<Decompressed> DecompressionPool::decompress(const fb::RecordBatch& rb, fb::CompressionType codec,
                                                   const Buffer& body, std::span<const int64_t> needs) {
  // Messages come in order: those announced before this one were skipped.
  auto found = std::find_if(ahead_.begin(), ahead_.end(),
                            [&](const Ahead& a) { return a.plan->made_for(rb, codec, body, needs); });
  if (found != ahead_.end()) {
    Ahead mine = std::move(*found);
    for (auto it = ahead_.begin(); it != found; ++it) {
      it->plan->stop();
      pool_->cancel(it->job);
    }
    ahead_.erase(ahead_.begin(), found + 1);
    pool_->wait(mine.job, codecs_);
    return mine.plan->result();
  }
  auto d = Decompression::plan(rb, codec, body, needs, options_);
  if (!d) return fail(d.error());
  Pool* helpers = worth_sharing(**d) ? workers() : nullptr;
  if (helpers) {
    helpers->run((*d)->items(), [&d](size_t item, Codecs& c) { (*d)->run(item, c); }, codecs_);
  } else {
    for (size_t item = 0; item < (*d)->items(); ++item) (*d)->run(item, codecs_);
  }
  return (*d)->result();
}

void DecompressionPool::prepare(const fb::RecordBatch& rb, fb::CompressionType codec, const Buffer& body,
                                std::span<const int64_t> needs) {
  auto d = Decompression::plan(rb, codec, body, needs, options_);
  if (!d || !worth_sharing(**d)) return;
  Pool* helpers = workers();
  if (!helpers) return;
  std::shared_ptr<Decompression> plan = std::move(*d);
  if (ahead_.size() == kMaxAhead) drop_oldest_ahead();
  // The entry exists before the job does: a queued job must never lose its owner.
  ahead_.push_back(Ahead{plan, nullptr});
  try {
    ahead_.back().job = helpers->submit(plan->items(), [plan](size_t item, Codecs& c) { plan->run(item, c); });
  } catch (const std::bad_alloc&) {
    ahead_.pop_back();
  }
}

void DecompressionPool::drop_oldest_ahead() {
  ahead_.front().plan->stop();
  pool_->cancel(ahead_.front().job);
  ahead_.pop_front();
}

}  // namespace arrow_ipc::detail
