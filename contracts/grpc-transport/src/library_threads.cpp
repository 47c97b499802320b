// The library (gRPC 1.51) starts its threads at its first use and at a
// client's first call, and never says when one could not start: a call whose
// completions that thread would run waits for ever, and the library's
// tear-down waits for ever for the thread to end. Under an address-space
// limit that is what the last threads of a process meet, so the room for
// them is measured before the library starts. A thread takes both a stack
// and, at its first allocation, a malloc arena of its own while glibc can
// reserve one: arenas take what room there is, and the stacks of the threads
// after them find none, so room for less than both is no room.

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "channel_internal.hpp"

namespace grpc_transport::detail {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What glibc reserves for a malloc arena of its own, which a thread takes at
// its first allocation while arenas are fewer than MALLOC_ARENA_MAX.
constexpr std::size_t kArenaBytes = 64 * kMiB;
// The library's own allocations while it starts and connects.
constexpr std::size_t kHeapBytes = 32 * kMiB;

// Two executors and a timer at its start; on N processors an event engine
// of N threads (2 to 32) with a timer of its own, and N/2 threads (2 to 16)
// that run the completions of callback calls; one to spare.
std::size_t library_threads() {
  const std::size_t n = std::thread::hardware_concurrency();
  return 5 + std::clamp<std::size_t>(n, 2, 32) + std::clamp<std::size_t>(n / 2, 2, 16);
}

// A thread's stack with its guard, as a thread started without attributes
// gets it.
std::size_t thread_stack_bytes() {
  std::size_t stack = 8 * kMiB;
  std::size_t guard = 4096;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
  }
  return stack + guard;
}

std::optional<std::size_t> whole_number(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The cap the environment sets on glibc's arenas, if any.
std::optional<std::size_t> arena_cap() {
  std::optional<std::size_t> cap;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
    constexpr std::string_view kName = "glibc.malloc.arena_max=";
    const std::string_view t(tunables);
    if (auto at = t.find(kName); at != std::string_view::npos) {
      std::string_view value = t.substr(at + kName.size());
      cap = whole_number(value.substr(0, value.find(':')));
    }
  }
  if (const char* max = std::getenv("MALLOC_ARENA_MAX"); max && !cap) cap = whole_number(max);
  if (cap == std::size_t{0}) return std::nullopt;  // glibc's own default
  return cap;
}

bool room_for(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

}  // namespace

tl::expected<void, std::string> room_for_library_threads() {
  // process life: none, a mark that only ever turns on, once the library may
  // start; a child of fork inherits it with the library's state, and makes no
  // call (the runtime refuses them there)
  static std::atomic<bool> had_room{false};
  if (had_room.load()) return {};
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const std::size_t threads = library_threads();
  const std::size_t arenas = std::min(threads, arena_cap().value_or(threads));
  const std::size_t need = threads * thread_stack_bytes() + arenas * kArenaBytes + kHeapBytes;
  if (room_for(need)) {
    had_room.store(true);
    return {};
  }
  std::string what = std::to_string(threads) + " threads need " + std::to_string(need / kMiB) + " MiB, ";
  what += arenas == threads ? "a stack and a malloc arena each (MALLOC_ARENA_MAX caps the arenas)"
                            : "their stacks and " + std::to_string(arenas) + " malloc arenas";
  return tl::unexpected("not enough address space left under the process's limit of " +
                        std::to_string(limit.rlim_cur / kMiB) + " MiB to start gRPC's threads: its " + what);
}

}  // namespace grpc_transport::detail
