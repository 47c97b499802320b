#include "stack.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud::py::detail {
namespace {

// This thread's usable stack, [low, high), measured on its first entry; both
// 0 when it cannot be.
struct Bounds {
  bool measured = false;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

thread_local constinit Bounds t_bounds;

// The kernel keeps this much between a growing main stack and the mapping
// below it (its stack guard gap, 256 pages by default).
constexpr std::uintptr_t kMainStackGap = 1 << 20;

[[gnu::noinline, gnu::cold]] void measure(Bounds& b) {
  b.measured = true;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  const int got = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  if (got != 0 || !addr || size == 0) return;
  auto low = reinterpret_cast<std::uintptr_t>(addr);
  // The main thread's stack grows on demand up to its limit, which glibc
  // reports; without a limit it reports the room down to the next mapping,
  // of which the kernel's gap is not to be had.
  rlimit limit{};
  if (::getpid() == ::gettid() && ::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
    if (size <= kMainStackGap) return;
    low += kMainStackGap;
  }
  b.low = low;
  b.high = reinterpret_cast<std::uintptr_t>(addr) + size;
}

[[gnu::noinline, gnu::cold]] bool refuse() {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kEntryWhere);
  return false;
}

bool within(const Bounds& b, std::uintptr_t here) { return here > b.low && here <= b.high; }

// Outside the bounds known so far: measured now, on the thread's first entry;
// else a thread that cannot be measured or runs on a stack of its own making.
[[gnu::noinline, gnu::cold]] bool enough_outside(std::uintptr_t here) {
  Bounds& b = t_bounds;
  if (b.measured) return true;
  measure(b);
  return !within(b, here) || here - b.low >= kEntryStackNeed || refuse();
}

}  // namespace

bool enough_stack_for_entry() {
  const Bounds& b = t_bounds;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (within(b, here)) [[likely]]
    return here - b.low >= kEntryStackNeed || refuse();
  return enough_outside(here);
}

}  // namespace ostrel_zurud::py::detail
