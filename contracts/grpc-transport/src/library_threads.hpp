#pragma once
// The watch of the gRPC library's thread starts (library_threads.cpp).
// The library starts threads of its own and never tells when one could not
// start: a call whose completions that thread would run, and the library's
// tear-down, then wait for ever. So the entries through which the library's
// own objects reach pthread_create are pointed at a watch of ours. It only
// observes: every start goes on to pthread_create, whose answer the library
// gets unchanged, and every page keeps the protection it had. The first start
// that fails marks the library failed for the process's life, ends every
// listed wait at once, and every later channel and call of this component
// fails at once with that text.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <grpc/event_engine/event_engine.h>
#include <grpcpp/channel.h>

namespace grpc_event_engine::experimental {
// The library's default event engine, shared by its channels (libgrpc
// exports it; its declaration is not among the installed headers).
std::shared_ptr<EventEngine> GetDefaultEventEngine();
}  // namespace grpc_event_engine::experimental

namespace grpc_transport::detail {

// Where the watch is built: it reads the relocations of x86-64 and AArch64
// only. Elsewhere a thread of the library that cannot start goes unseen, and
// the calls that needed it wait for ever.
#if defined(__x86_64__) || defined(__aarch64__)
inline constexpr bool kThreadStartsWatched = true;
#else
inline constexpr bool kThreadStartsWatched = false;
#endif

// Puts the watch on the objects that this module's gRPC is, once: those in
// which the module's own references to the library's functions resolve,
// whatever their files are called (a wheel may bundle a renamed copy), and
// no other copy that the process holds; later calls only count. The number
// of entries it watches: none where it is not built, or where the library is
// linked into this module itself, and then a start that fails goes unseen.
int watch_thread_starts();

// Puts the watch on the objects loaded now that hold one of `functions`,
// never on the object that holds the watch itself (its own start reaches
// pthread_create through those entries). The number of entries it watched.
int watch_thread_starts_of(std::span<const void* const> functions);

// The one way to the library's start, before anything else of the
// library's (its credentials, channels and completion queues): once the
// process has the descriptors that the start and a first connection take
// (the library ends the process when its pollers find none), puts the watch
// in place and starts the library, which lives for the process from then on,
// and so does its default event engine.
// None once it has started; else the refusal's text, and the library is left
// unstarted for a later call.
std::optional<std::string> start_library();

// While one lives, a thread the library begins waits to run its own code
// until it ends (10 s at most, should anything wait for that thread): the
// library's start holds them so until its pollers are made. One at a time.
class LibraryStartsHeld {
 public:
  LibraryStartsHeld();
  ~LibraryStartsHeld();
  LibraryStartsHeld(const LibraryStartsHeld&) = delete;
  LibraryStartsHeld& operator=(const LibraryStartsHeld&) = delete;
};

// Once a thread of the library could not start, what calls give (which
// start, why, and that only a new process can make gRPC calls); none while
// every start did.
std::optional<std::string> library_failure();
// The longest that text may be.
inline constexpr std::size_t kLibraryFailureTextBytes = 512;

// Whether glibc's malloc arenas are held to two or fewer by these values of
// MALLOC_ARENA_MAX and GLIBC_TUNABLES (its glibc.malloc.arena_max), as glibc
// reads them: where they are, the failure's text does not advise it.
bool arenas_held_to_two(std::optional<std::string_view> malloc_arena_max, std::optional<std::string_view> tunables);

// Marks the library failed as a start that failed with `error` does.
void fail_library(int error) noexcept;

// A wait on the library that a failed start ends: while listed, its
// library_failed runs once, on the thread whose start failed, with the
// list's lock held (so it must not block, nor list or unlist a wait). A wait
// is unlisted before its object goes.
class LibraryWait {
 public:
  virtual void library_failed(std::string_view why) noexcept = 0;

 protected:
  ~LibraryWait() = default;

 private:
  friend bool list_wait(LibraryWait&);
  friend void unlist_wait(LibraryWait&);
  friend void fail_library(int) noexcept;
  LibraryWait* prev_ = nullptr;
  LibraryWait* next_ = nullptr;
  bool listed_ = false;
};
// False, and nothing listed, once the library has failed.
bool list_wait(LibraryWait& wait);
// Nothing when it is no longer listed (the failure took it).
void unlist_wait(LibraryWait& wait);

// The library's channel as the transport holds it: once the library has
// failed, its last holder keeps it for the process instead of tearing it
// down (which would wait for the channel's completion threads, themselves
// waiting for work that a thread which never started holds).
std::shared_ptr<grpc::Channel> kept_on_failure(std::shared_ptr<grpc::Channel> channel);

}  // namespace grpc_transport::detail
