// gRPC receives into 64 KiB blocks from the C allocator and frees them as
// soon as a message has been joined. Under glibc's starting thresholds each
// such free gives the top of the heap back to the kernel, and the next reads
// fault every page in again: on a fast stream that costs the receiving thread
// more than the copy out of the socket. The first Flight answer raises the
// mapping threshold to where glibc's own adaptive rule ends up once a process
// has freed a 32 MiB block (common in any process that handles large arrays),
// and keeps up to 16 MiB free at the top of the heap, so that those blocks are
// reused. More than that is no faster and stays resident: gRPC's receiving
// threads each allocate from an arena of their own, and a high trimming
// threshold kept each arena at its largest, about a tenth of a 500 MiB
// result. Settings the environment makes are left alone.

#include <cstdlib>
#include <mutex>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ostrel_zurud/flight/allocator.hpp"

namespace ostrel_zurud::flight {

bool malloc_thresholds_from_environment(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_"})
    if (getenv(name) != nullptr) return true;
  if (const char* tunables = getenv("GLIBC_TUNABLES")) {
    const std::string_view t(tunables);
    for (std::string_view name : {"glibc.malloc.trim_threshold", "glibc.malloc.mmap_threshold", "glibc.malloc.top_pad"})
      if (t.find(name) != std::string_view::npos) return true;
  }
  return false;
}

void keep_receive_memory() {
  // process life: none, a once-flag around two mallopt calls, which do no I/O and take no lock of ours
  static constinit std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    if (malloc_thresholds_from_environment([](const char* name) { return std::getenv(name); })) return;
    // The most glibc's rule reaches for the mapping threshold; for trimming,
    // room for the blocks of several messages of the largest size (4 MiB).
    constexpr int kMmapThreshold = 32 << 20;
    constexpr int kTrimThreshold = 16 << 20;
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
  });
}

}  // namespace ostrel_zurud::flight
