// The library (gRPC 1.51) starts threads of its own at its first use, at a
// client's first call and while it is busy, and never says when one could
// not start: what that thread would have run (a call's completions, a name's
// resolution, a timer) never runs, so a call waits for ever, and so does the
// library's tear-down, for a thread to end that never began. How many it
// starts depends on the processor count, on what the calls do and on timing,
// so no room measured beforehand can say whether the next start will fit.
// Instead every thread start of the library's own objects passes through
// ours on its way to pthread_create: the first that fails is known at that
// moment, ends every wait of ours on the library, and fails every later call
// and channel of ours at once. The library, and whoever else of the process
// uses it, gets each answer as pthread_create gave it.

#include "library_threads.hpp"

#include <elf.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <openssl/crypto.h>

#include "contract_utils/text.hpp"
#include "log_env/env.hpp"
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

// While the library starts, the threads it begins wait to run until its
// pollers are made (LibraryStartsHeld). Each thread's first allocation sets
// up its malloc arena, and while glibc has not yet settled how many arenas the
// process may have, that opens /sys/devices/system/cpu/online for a moment:
// the start begins some twenty threads on 16 processors, and those that came
// together held the descriptors that the start's own pollers then found
// gone, and the library ended the process (1 first use in some 300 with 7
// descriptors free, on a loaded machine).
// process life: none, on only during the start, which a forked child never makes
constinit std::atomic<int> g_holding_starts{0};

// Whether glibc's malloc arenas are held to two or fewer (arenas_held_to_two),
// as the environment said when the library started: the failure's advice is
// then taken already.
// process life: none, written once before the library's first thread start; a
// child of fork inherits it with the library
std::atomic<bool> g_arenas_held{false};

// The text of a failed start, made without allocating: the memory that the
// thread could not find may be what every allocation now misses. It is
// given by every later call, so it says what holds from then on: the
// library stays failed whatever limit the process is given later.
void describe_failure(int error) {
  std::size_t n = 0;
  auto append = [&n](int written) {
    if (written > 0) n = std::min(n + static_cast<std::size_t>(written), sizeof g_failure - 1);
  };
  append(std::snprintf(g_failure, sizeof g_failure, "gRPC could not start a thread of its own: "));
  n += contract_utils::os_error_text(error, std::span(g_failure + n, sizeof g_failure - n));
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    append(std::snprintf(g_failure + n, sizeof g_failure - n, "; the process's address space was limited to %llu MiB",
                         static_cast<unsigned long long>(limit.rlim_cur >> 20)));
    if (!g_arenas_held.load())
      append(std::snprintf(g_failure + n, sizeof g_failure - n,
                           ", much of which glibc's per-thread malloc arenas take (MALLOC_ARENA_MAX=2 leaves far more "
                           "of it)"));
  }
  std::snprintf(g_failure + n, sizeof g_failure - n,
                "; no gRPC call can complete in this process any more: only a new process can make them");
}

// A count of arenas as glibc reads one: decimal digits, at least one arena
// (the least the setting takes); none for anything else, which glibc passes over.
std::optional<unsigned long> arena_count(std::string_view value) {
  if (value.empty() || value.size() > 9) return std::nullopt;
  unsigned long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

bool arenas_held_to_two(std::optional<std::string_view> malloc_arena_max, std::optional<std::string_view> tunables) {
  constexpr std::string_view kTunable = "glibc.malloc.arena_max=";
  std::optional<unsigned long> count;
  // glibc takes the tunable over MALLOC_ARENA_MAX, and of several, the last it can read.
  for (std::string_view rest = tunables.value_or(""); !rest.empty();) {
    const auto end = rest.find(':');
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.substr(0, kTunable.size()) != kTunable) continue;
    if (auto n = arena_count(item.substr(kTunable.size()))) count = n;
  }
  if (!count && malloc_arena_max) count = arena_count(*malloc_arena_max);
  return count && *count <= 2;
}

LibraryStartsHeld::LibraryStartsHeld() { g_holding_starts.store(1, std::memory_order_release); }

LibraryStartsHeld::~LibraryStartsHeld() {
  g_holding_starts.store(0, std::memory_order_release);
  ::syscall(SYS_futex, &g_holding_starts, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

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

#if defined(__x86_64__) || defined(__aarch64__)
namespace {

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#else
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#endif

// A thread the library begins while it starts, held until the start is done.
struct HeldStart {
  void* (*body)(void*);
  void* arg;
};

// Runs on the new thread: nothing of it allocates before the wait, since a
// thread's first allocation is what takes a descriptor (g_holding_starts).
void* held_body(void* v) {
  const HeldStart held = *static_cast<HeldStart*>(v);
  // A bound, should the start ever wait for a thread it began: it then goes
  // on as it did without the hold.
  for (int turn = 0; turn < 100 && g_holding_starts.load(std::memory_order_acquire) != 0; ++turn) {
    const timespec slice{0, 100'000'000};
    ::syscall(SYS_futex, &g_holding_starts, FUTEX_WAIT_PRIVATE, 1, &slice, nullptr, 0);
  }
  std::free(v);
  return held.body(held.arg);
}

// The entries of the library's objects that lead to pthread_create lead here.
int watched_start(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  HeldStart* held = nullptr;
  if (g_holding_starts.load(std::memory_order_acquire) != 0)
    held = static_cast<HeldStart*>(std::malloc(sizeof(HeldStart)));
  int r = 0;
  if (held) {
    *held = {body, arg};
    r = ::pthread_create(thread, attr, &held_body, held);
    if (r != 0) std::free(held);
  } else {
    r = ::pthread_create(thread, attr, body, arg);
  }
  if (r != 0) fail_library(r);
  return r;
}

// What the loader found of one object: its dynamic symbols and relocations.
struct Dynamic {
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* relocations[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
};

Dynamic read_dynamic(const ElfW(Dyn)* d, ElfW(Addr) base) {
  // The loader has moved most addresses of the dynamic section by the
  // object's base; one it left as in the file (the vDSO's) is below it.
  auto at = [base](ElfW(Addr) a) { return a < base ? a + base : a; };
  Dynamic out;
  for (; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: out.symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: out.names = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_JMPREL: out.relocations[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: out.sizes[0] = d->d_un.d_val; break;
      case DT_RELA: out.relocations[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: out.sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  return out;
}

// Whether `address` lies in one of the object's loaded segments with `flag`.
bool in_segment(const dl_phdr_info& info, std::uintptr_t address, ElfW(Word) flag) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& ph = info.dlpi_phdr[i];
    const std::uintptr_t start = info.dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && (ph.p_flags & flag) && address >= start && address - start < ph.p_memsz) return true;
  }
  return false;
}

// Points one entry at watched_start, but only while it leads to
// pthread_create: bound to it, or not bound yet (then it holds the object's
// own way into the loader's binding, which would bind it to pthread_create).
// Anything else there is someone else's, and stays. The page keeps the
// protection it had: the loader made read-only only the whole pages below
// the end of the object's region to protect after relocation, never the
// page that region ends inside, which it shares with writable data.
bool watch_entry(const dl_phdr_info& info, void** entry, std::uintptr_t locked, std::uintptr_t locked_end,
                 std::uintptr_t page) {
  const auto at = reinterpret_cast<std::uintptr_t>(entry);
  if (!in_segment(info, at, PF_W)) return false;
  auto leads_to_start = [&info](void* v) {
    return v == reinterpret_cast<void*>(&::pthread_create) ||
           in_segment(info, reinterpret_cast<std::uintptr_t>(v), PF_X);
  };
  void* found = __atomic_load_n(entry, __ATOMIC_ACQUIRE);
  if (!leads_to_start(found)) return false;
  void* const first = reinterpret_cast<void*>(at & ~(page - 1));
  const bool read_only = at >= locked && at < locked_end;
  if (read_only && ::mprotect(first, page, PROT_READ | PROT_WRITE) != 0) return false;
  bool watched = false;
  // A lazy binding of the entry on another thread may come first.
  while (!watched && leads_to_start(found))
    watched = __atomic_compare_exchange_n(entry, &found, reinterpret_cast<void*>(&watched_start), false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  if (read_only) ::mprotect(first, page, PROT_READ);
  return watched;
}

// The objects to watch, and how many entries were.
struct Search {
  std::span<const void* const> functions;
  int count = 0;
};

// Watches the entries for pthread_create of one object that holds one of the
// functions searched for. Never this object's own: watched_start reaches
// pthread_create through them, and would call itself.
int watch_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  auto holds = [info](const void* function) {
    return in_segment(*info, reinterpret_cast<std::uintptr_t>(function), PF_X);
  };
  if (holds(reinterpret_cast<const void*>(&watched_start)) ||
      std::none_of(search.functions.begin(), search.functions.end(), holds))
    return 0;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dynamic = nullptr;
  ElfW(Addr) relro = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) relro = base + ph.p_vaddr, relro_end = relro + ph.p_memsz;
  }
  if (!dynamic) return 0;
  const Dynamic d = read_dynamic(dynamic, base);
  if (!d.symbols || !d.names) return 0;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t locked = relro & ~(page - 1), locked_end = relro_end & ~(page - 1);
  for (int t = 0; t < 2; ++t) {
    for (std::size_t i = 0; d.relocations[t] && i < d.sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = d.relocations[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != kJumpSlot && type != kGlobDat) continue;
      if (std::string_view(d.names + d.symbols[ELF64_R_SYM(r.r_info)].st_name) != "pthread_create") continue;
      if (watch_entry(*info, reinterpret_cast<void**>(base + r.r_offset), locked, locked_end, page))
        ++search.count;
    }
  }
  return 0;
}

}  // namespace

int watch_thread_starts_of(std::span<const void* const> functions) {
  Search search{functions};
  ::dl_iterate_phdr(&watch_object, &search);
  return search.count;
}
#else
int watch_thread_starts_of(std::span<const void* const>) { return 0; }
#endif

int watch_thread_starts() {
  // process life: none, made once; the watched entries are the library's,
  // and a child of fork inherits them with it
  // at first use: as the library starts, which a forked child never does (the runtime refuses its calls)
  static const int watched = [] {
    // The library's functions as this module's own references resolve: the
    // object of gpr_log (libgpr) starts the threads, that of grpc_init
    // (libgrpc) might in another build. Any other copy in the process is
    // someone else's, whose failed start says nothing of ours.
    const void* const functions[] = {reinterpret_cast<const void*>(&::grpc_init),
                                     reinterpret_cast<const void*>(&::gpr_log)};
    return watch_thread_starts_of(functions);
  }();
  return watched;
}

namespace {

// The descriptors that the library's start and a first connection hold at
// once, as strace shows them with gRPC 1.51 on Linux: the start keeps four
// (an epoll set and an eventfd for each of its two pollers: the I/O
// manager's, and the default event engine's, which the start makes and
// keeps, see start_library), each probed first, on the starting thread, with
// one it closes before it makes the next; then the connection takes its
// socket. A name to resolve takes no more:
// c-ares opens its files and sockets one at a time and closes each before
// the connection's socket is made. With one fewer, the connection finds no
// socket (a scheduler's waits for ever, a name is not resolved) or a poller
// no descriptor (the library aborts). The threads the start begins open
// /sys/devices/system/cpu/online for a moment as they first allocate, once
// the pollers are made (g_holding_starts); one that finds no descriptor
// there is answered from elsewhere by the C library.
constexpr int kLibraryStartDescriptors = 5;

// The library ends the process when a poller finds no descriptor: before
// its start, the process must have those it takes. Opened and closed at once:
// the count that is free cannot be read any other way (the limit says
// nothing of the descriptors open below it). The refusal's text when they
// are not there.
std::optional<std::string> missing_start_descriptors() {
  int held[kLibraryStartDescriptors];
  int n = 0, error = 0;
  for (; n < kLibraryStartDescriptors; ++n) {
    held[n] = ::eventfd(0, EFD_CLOEXEC);
    if (held[n] < 0) {
      error = errno;
      break;
    }
  }
  for (int i = 0; i < n; ++i) ::close(held[i]);
  // Any other refusal is the library's to meet: only these end it.
  if (error != EMFILE && error != ENFILE) return std::nullopt;
  return "gRPC cannot start: its start and a first connection need " + std::to_string(kLibraryStartDescriptors) +
         " free file descriptors, and the process has " + std::to_string(n) + ": " +
         contract_utils::os_error_text(error) +
         "\nHint: close some of the process's open files, or raise its limit (ulimit -n), and try again";
}

// OpenSSL frees its state in an exit handler that it registers as it is
// first set up, and holds that no other thread uses it from then on. The
// library's threads never end: a connection attempt of theirs (a
// reconnection after its back-off, one after a peer went away) may come at
// any moment of the exit, and each begins its handshake at once. One begun
// during that handler reads the locks it freed (a SEGV as the process
// ends); one begun after it gets no TLS at all, and the library then starts
// that connection in plain text. So the process's first set-up of OpenSSL,
// made as the program is loaded, before anything of ours or of the
// libraries we use can make it, asks for no exit handler: its state lasts
// as long as the library's threads, until the process is gone. Where
// something else set OpenSSL up first (the interpreter's ssl module
// imported before this module), its handler stays: the process's exit
// then races the library's threads as it did.
// process life: none, OpenSSL's own set-up, made once as the program is
// loaded; a child of fork inherits it with the rest of OpenSSL
[[maybe_unused]] const bool g_tls_kept_at_load = (::OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr), true);

// process life: none, the library's default engine, made as the library
// starts and never given back (see start_library); a child of fork inherits
// it with the library
constinit std::shared_ptr<grpc_event_engine::experimental::EventEngine>* g_default_engine = nullptr;

}  // namespace

std::optional<std::string> start_library() {
  // process life: none, a mark that only ever turns on; a child of fork inherits it with the library it marks
  static constinit std::atomic<bool> started{false};
  if (started.load(std::memory_order_acquire)) return std::nullopt;
  if (auto missing = missing_start_descriptors()) return missing;
  // process life: none, made once, as the library lives for the process
  // at first use: it starts the library, which a forked child never does (the runtime refuses its calls)
  static const bool once = [] {
    watch_thread_starts();
    g_arenas_held.store(arenas_held_to_two(log_env::env::var("MALLOC_ARENA_MAX"), log_env::env::var("GLIBC_TUNABLES")));
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      void* p = ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) g_reserve.store(p);
    }
    // Never given back: the last release of the library tears it down, and
    // once one of its threads did not start, that waits for ever for the
    // thread to end.
    LibraryStartsHeld held;
    ::grpc_init();
    // The default event engine lives as long as a channel holds it: the
    // library makes one with a channel made while none is alive, and the
    // last channel's end destroys it. One made again later takes two
    // descriptors for its poller that no check counted (the count is met
    // once, here), and with none left the library ends the process. So the
    // start makes it, here, within the count, and keeps it for the process,
    // as it keeps the library.
    g_default_engine = new std::shared_ptr<grpc_event_engine::experimental::EventEngine>(
        grpc_event_engine::experimental::GetDefaultEventEngine());
    return true;
  }();
  (void)once;
  started.store(true, std::memory_order_release);
  return std::nullopt;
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

}  // namespace grpc_transport::detail
