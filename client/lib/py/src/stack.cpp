#include "stack.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ostrel_zurud/py/core.hpp"

// Where the process's initial thread found its stack (glibc's own; no header
// declares it): the one stack that grows on demand.
extern "C" void* __libc_stack_end;

namespace ostrel_zurud::py::detail {
namespace {

// This thread's usable stack, [low, high), measured on its first entry; both
// 0 when it cannot be. The initial thread's stack may grow below low, down to
// floor, should the limit it was measured under (limit) be raised; any other
// thread's is fixed when it starts (floor is low, limit infinite).
struct Bounds {
  bool measured = false;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  std::uintptr_t floor = 0;
  rlim_t limit = RLIM_INFINITY;
};

thread_local constinit Bounds t_bounds;

// The kernel keeps this much between a growing main stack and the mapping
// below it (its stack guard gap, 256 pages by default).
constexpr std::uintptr_t kMainStackGap = 1 << 20;

// The end of the mapping just below the one that holds `addr`; 0 when it
// cannot be read.
std::uintptr_t end_of_mapping_below(std::uintptr_t addr) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return 0;
  char* line = nullptr;
  std::size_t cap = 0;
  std::uintptr_t below = 0;
  std::uintptr_t found = 0;
  while (::getline(&line, &cap, maps) > 0) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &from, &to) != 2) continue;
    if (from <= addr && addr < to) {
      found = below;
      break;
    }
    below = to;
  }
  std::free(line);
  std::fclose(maps);
  return found;
}

// The bounds of this thread's stack now; low and high 0 when they cannot be
// had.
[[gnu::noinline, gnu::cold]] Bounds measure() {
  Bounds b{.measured = true};
  // Read first: a limit raised while this measures is then seen as a raise.
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  ::getrlimit(RLIMIT_STACK, &limit);
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  std::size_t size = 0;
  const int got = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  if (got != 0 || !addr || size == 0) return b;
  auto low = reinterpret_cast<std::uintptr_t>(addr);
  const auto high = low + size;
  const auto stack_end = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
  auto floor = low;
  // The initial thread's stack (a thread forked into a child keeps the stack
  // it was started on, though its id becomes the process's) grows on demand
  // up to the limit, which glibc reports; without a limit, or with one that
  // reaches further, it reports the room down to the next mapping, of which
  // the kernel's gap is not to be had.
  if (low <= stack_end && stack_end < high) {
    const auto below = end_of_mapping_below(stack_end);
    if (below == 0 || below >= high - kMainStackGap) return b;
    floor = below + kMainStackGap;
    low = std::max(low, floor);
    b.limit = limit.rlim_cur;
  }
  b.low = low;
  b.high = high;
  b.floor = floor;
  return b;
}

[[gnu::noinline, gnu::cold]] bool refuse() {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kEntryWhere);
  return false;
}

bool within(const Bounds& b, std::uintptr_t here) { return here > b.low && here <= b.high; }

// Whether the stack limit was raised above the one the bounds were measured
// under: the initial thread's stack may then grow further than they say.
bool raised(const Bounds& b) {
  if (b.limit == RLIM_INFINITY) return false;
  rlimit limit{};
  return ::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur > b.limit;
}

// Too little left within the bounds known so far, or outside them: measured
// now, on the thread's first entry, and once more where a raised limit may
// have given the initial thread's stack more room (the stack between here and
// where it may now grow to can be had, so measuring there is safe; bounds
// that cannot be had then leave the old ones); else a thread that cannot be
// measured or runs on a stack of its own making.
[[gnu::noinline, gnu::cold]] bool enough_on_measuring(std::uintptr_t here) {
  Bounds& b = t_bounds;
  if (!b.measured) {
    b = measure();
  } else if (here > b.floor && here <= b.high && raised(b)) {
    if (const Bounds now = measure(); now.high != 0) b = now;
  }
  return !within(b, here) || here - b.low >= kEntryStackNeed || refuse();
}

}  // namespace

bool enough_stack_for_entry() {
  const Bounds& b = t_bounds;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (within(b, here) && here - b.low >= kEntryStackNeed) [[likely]]
    return true;
  return enough_on_measuring(here);
}

}  // namespace ostrel_zurud::py::detail
