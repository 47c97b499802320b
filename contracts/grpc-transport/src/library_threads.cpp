// The library (gRPC 1.51) starts threads of its own at its first use, at a
// client's first call and while it is busy, and never says when one could
// not start: what that thread would have run (a call's completions, a name's
// resolution, a timer) never runs, so a call waits for ever, and so does the
// library's tear-down, for a thread to end that never began. How many it
// starts depends on the processor count, on what the calls do and on timing,
// so no room measured beforehand can say whether the next start will fit.
// Instead every thread start of the library passes through ours: the first
// that fails is known at that moment, ends every wait on the library, and
// fails every later call and channel at once.

#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <grpc/grpc.h>

#include "channel_internal.hpp"
#include "process_life/process_life.hpp"

namespace grpc_transport::detail {
namespace {

// The library's state: every start so far succeeded; the first failed start
// is being told; it has been.
enum : int { kHealthy, kFailing, kFailed };
// process life: none, a mark that only ever turns on; a child of fork inherits
// it with the library's state, and makes no call (the runtime refuses them)
std::atomic<int> g_state{kHealthy};
// process life: none, written once, before g_state reads kFailed
char g_failure[kLibraryFailureTextBytes];
// process life: the gRPC library's waits
// The waits of calls in progress. The lock is held only to link a node, and
// while a failed start ends the waits; a fork takes it, so a child's copy of
// the list is whole (a child makes no call: the runtime refuses them).
process_life::Mutex g_waits_mu;
// process life: the gRPC library's waits
LibraryWait* g_waits = nullptr;  // under g_waits_mu
// Handed to its row as the program is loaded, before any call is listed.
[[maybe_unused]] const bool g_waits_mu_at_load =
    // process life: the gRPC library's waits
    (process_life::lock_across_fork(process_life::Row::grpc_waits, g_waits_mu), true);

// Room held back under an address-space limit for what follows a failed
// start: the library goes on with the work it had begun (a connection's
// set-up, say) and ends it as our calls end, and it aborts the process on
// any allocation that fails; the error paths and the exit allocate too.
// Less than a malloc arena (64 MiB), which could otherwise take it.
constexpr std::size_t kReserveBytes = std::size_t{32} << 20;
// process life: none, mapped once as the library starts, given back once by
// the first failed start; a child of fork inherits it with the rest
std::atomic<void*> g_reserve{nullptr};

#ifdef OZ_GRPC_TRANSPORT_TESTING
// process life: none, a switch of the C++ tests
std::atomic<bool> g_refuse_starts{false};
#endif

// The text of a failed start, made without allocating: the memory that the
// thread could not find may be what every allocation now misses.
void describe_failure(int error) {
  char reason[128];
  const char* what = ::strerror_r(error, reason, sizeof reason);
  int n = std::snprintf(g_failure, sizeof g_failure, "gRPC could not start a thread of its own: %s (os error %d)",
                        what, error);
  rlimit limit{};
  if (n > 0 && static_cast<std::size_t>(n) < sizeof g_failure && ::getrlimit(RLIMIT_AS, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    n += std::snprintf(g_failure + n, sizeof g_failure - n, " under the process's address-space limit of %llu MiB",
                       static_cast<unsigned long long>(limit.rlim_cur >> 20));
  }
  if (n > 0 && static_cast<std::size_t>(n) < sizeof g_failure)
    std::snprintf(g_failure + n, sizeof g_failure - n, "; no gRPC call can complete in this process from now on");
}

}  // namespace

void fail_library(int error) noexcept {
  int expected = kHealthy;
  if (!g_state.compare_exchange_strong(expected, kFailing)) return;  // the first failure is the one told
  if (void* reserve = g_reserve.exchange(nullptr)) ::munmap(reserve, kReserveBytes);
  describe_failure(error);
  g_state.store(kFailed, std::memory_order_release);
  const std::string_view why(g_failure);
  std::lock_guard lock(g_waits_mu);
  while (LibraryWait* w = g_waits) {
    g_waits = w->next_;
    if (g_waits) g_waits->prev_ = nullptr;
    w->next_ = w->prev_ = nullptr;
    w->listed_ = false;
    w->library_failed(why);
  }
}

namespace {

// Every thread start of the library comes here instead of the C library's.
// Once one failed, no other starts: the stacks of later threads would take
// the room given back for what the failure leaves to finish.
int watched_start(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  if (g_state.load(std::memory_order_acquire) != kHealthy) return EAGAIN;
#ifdef OZ_GRPC_TRANSPORT_TESTING
  if (g_refuse_starts.load()) {
    fail_library(EAGAIN);
    return EAGAIN;
  }
#endif
  const int r = ::pthread_create(thread, attr, body, arg);
  if (r != 0) fail_library(r);
  return r;
}

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#else
#error "the watch of the library's thread starts knows the relocations of x86-64 and AArch64 only"
#endif

// Whether an object is one of the library's own (libgpr holds its thread
// start; the others are watched too, should a later build move it).
bool library_object(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const std::string_view name(slash ? slash + 1 : path);
  return name.starts_with("libgpr.so") || name.starts_with("libgrpc.so") || name.starts_with("libgrpc++.so");
}

// Points the object's references to pthread_create at watched_start: the
// entries of its global offset table that the loader filled with it.
int redirect_thread_starts(dl_phdr_info* info, std::size_t, void* count) {
  if (!info->dlpi_name || !library_object(info->dlpi_name)) return 0;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dynamic = nullptr;
  ElfW(Addr) relro = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) relro = base + ph.p_vaddr, relro_end = relro + ph.p_memsz;
  }
  if (!dynamic) return 0;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  // The loader has moved most addresses of the dynamic section by the
  // object's base; one it left as in the file is below that base.
  auto at = [base](ElfW(Addr) a) { return a < base ? a + base : a; };
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symbols || !names) return 0;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int t = 0; t < 2; ++t) {
    for (std::size_t i = 0; tables[t] && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != kJumpSlot && type != kGlobDat) continue;
      if (std::string_view(names + symbols[ELF64_R_SYM(r.r_info)].st_name) != "pthread_create") continue;
      auto* slot = reinterpret_cast<void**>(base + r.r_offset);
      const auto addr = reinterpret_cast<std::uintptr_t>(slot);
      const bool read_only = addr >= relro && addr < relro_end;
      void* first = reinterpret_cast<void*>(addr & ~(page - 1));
      if (read_only && ::mprotect(first, page, PROT_READ | PROT_WRITE) != 0) continue;
      __atomic_store_n(slot, reinterpret_cast<void*>(&watched_start), __ATOMIC_RELEASE);
      if (read_only) ::mprotect(first, page, PROT_READ);
      ++*static_cast<int*>(count);
    }
  }
  return 0;
}

}  // namespace

int start_library() {
  // process life: none, made once; the redirected entries are the library's,
  // and a child of fork inherits them with it
  static const int redirected = [] {
    int count = 0;
    ::dl_iterate_phdr(&redirect_thread_starts, &count);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      void* p = ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) g_reserve.store(p);
    }
    // Never given back: the last release of the library tears it down, and
    // once one of its threads did not start, that waits for ever for the
    // thread to end.
    ::grpc_init();
    return count;
  }();
  return redirected;
}

std::optional<std::string> library_failure() {
  if (g_state.load(std::memory_order_acquire) != kFailed) return std::nullopt;
  return std::string(g_failure);
}

bool list_wait(LibraryWait& w) {
  std::lock_guard lock(g_waits_mu);
  if (g_state.load(std::memory_order_acquire) != kHealthy) return false;
  w.prev_ = nullptr;
  w.next_ = g_waits;
  if (g_waits) g_waits->prev_ = &w;
  g_waits = &w;
  w.listed_ = true;
  return true;
}

void unlist_wait(LibraryWait& w) {
  std::lock_guard lock(g_waits_mu);
  if (!w.listed_) return;
  if (w.prev_) w.prev_->next_ = w.next_;
  else g_waits = w.next_;
  if (w.next_) w.next_->prev_ = w.prev_;
  w.next_ = w.prev_ = nullptr;
  w.listed_ = false;
}

namespace {

// The library's channel, whose tear-down once the library has failed would
// wait for ever (for its completion threads, which wait for work that a
// missing thread holds): it is kept for the process instead.
struct KeptChannel {
  std::shared_ptr<grpc::Channel> channel;
  ~KeptChannel() {
    if (library_failure()) (void)new std::shared_ptr<grpc::Channel>(std::move(channel));
  }
};

}  // namespace

std::shared_ptr<grpc::Channel> kept_on_failure(std::shared_ptr<grpc::Channel> channel) {
  grpc::Channel* raw = channel.get();
  auto kept = std::make_shared<KeptChannel>();
  kept->channel = std::move(channel);
  return std::shared_ptr<grpc::Channel>(std::move(kept), raw);
}

#ifdef OZ_GRPC_TRANSPORT_TESTING
void refuse_library_thread_starts_for_testing(bool refuse) { g_refuse_starts.store(refuse); }
#endif

}  // namespace grpc_transport::detail
