#include "stack.hpp"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// process life: the stack guard's bounds
// Nothing at fork or exit: a thread's own, and the child's one thread runs
// on the stack it was measured on.
thread_local constinit Bounds t_bounds;

// The kernel keeps this many pages between a growing main stack and the
// mapping below it (its stack guard gap, by default).
constexpr std::uintptr_t kMainStackGapPages = 256;

// Without the process's maps, the most room the initial thread's stack is
// taken to have, whatever its limit: the kernel places the mappings it
// chooses itself at least 128 MiB under the top of that stack (less the
// randomisation of some layouts), so the stack can always grow this far.
constexpr std::uintptr_t kMostRoomWithoutMaps = std::uintptr_t{64} << 20;

// The most exec puts above where the initial thread's stack starts: the
// arguments and the environment (at most 6 MiB, their pointers counted), the
// auxiliary vector, and a random shift under 8 KiB, with room to spare.
constexpr std::uintptr_t kMostAboveStackStart = (std::uintptr_t{6} << 20) + (std::uintptr_t{64} << 10);

std::uintptr_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
}

std::uintptr_t round_up(std::uintptr_t x, std::uintptr_t page) { return (x + page - 1) & ~(page - 1); }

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

// The end of the initial thread's stack mapping, from where the kernel put
// the program's name: the first thing exec writes, just under the top with
// a null pointer after it. 0 when that does not fit where the stack starts.
std::uintptr_t top_of_initial_stack(std::uintptr_t stack_end, std::uintptr_t page) {
  const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (!name) return 0;
  const auto at = reinterpret_cast<std::uintptr_t>(name);
  if (at <= stack_end || at - stack_end > kMostAboveStackStart) return 0;
  const auto top = at + std::strlen(name) + 1 + sizeof(void*);
  return top % page == 0 ? top : 0;
}

// The initial thread's bounds when the maps cannot be read (an empty /proc):
// the stack grows down to the limit in force under the top of its mapping,
// which the program's name gives, or, if it does not, the most exec may have
// put above the stack's start. Without a limit, or with a large one, the room
// is the least the kernel leaves it. Both are no more than the stack has, so
// an entry is refused no later than it must be. Unmeasured when `here` is not
// on that stack.
Bounds measure_initial_without_maps(std::uintptr_t here, rlim_t limit) {
  Bounds b{.measured = true};
  const auto stack_end = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
  if (stack_end == 0 || here > stack_end) return b;
  const auto page = page_size();
  auto top = top_of_initial_stack(stack_end, page);
  if (top == 0) top = round_up(stack_end, page) + kMostAboveStackStart;
  const std::uintptr_t room =
      limit == RLIM_INFINITY ? kMostRoomWithoutMaps : std::min<std::uintptr_t>(limit, kMostRoomWithoutMaps);
  const auto floor = top - kMostRoomWithoutMaps;
  if (here <= floor) return b;
  b.high = round_up(stack_end, page);
  b.low = std::min(top - (room & ~(page - 1)), b.high);
  b.floor = floor;
  b.limit = limit;
  return b;
}

// The bounds of this thread's stack now (`here` on it); low and high 0 when
// they cannot be had.
[[gnu::noinline, gnu::cold]] Bounds measure(std::uintptr_t here) {
  Bounds b{.measured = true};
  // Read first: a limit raised while this measures is then seen as a raise.
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  ::getrlimit(RLIMIT_STACK, &limit);
  // The C library reads the maps for the initial thread's stack: without
  // them it has no answer there.
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return measure_initial_without_maps(here, limit.rlim_cur);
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
    if (below == 0) return measure_initial_without_maps(here, limit.rlim_cur);
    const auto gap = kMainStackGapPages * page_size();
    if (below >= high - gap) return b;
    floor = below + gap;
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
// measured or runs on a stack of its own making. Below low but above floor
// is the initial thread's stack past the limit it has now: refused.
[[gnu::noinline, gnu::cold]] bool enough_on_measuring(std::uintptr_t here) {
  Bounds& b = t_bounds;
  if (!b.measured) {
    b = measure(here);
  } else if (here > b.floor && here <= b.high && raised(b)) {
    if (const Bounds now = measure(here); now.high != 0) b = now;
  }
  if (b.high == 0 || here <= b.floor || here > b.high) return true;
  return (here > b.low && here - b.low >= kEntryStackNeed) || refuse();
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
