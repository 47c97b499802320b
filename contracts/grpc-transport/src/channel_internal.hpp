#pragma once
// Shared between the channel makers of this component only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <tl/expected.hpp>

#include "protos_common/rpc.hpp"

namespace grpc_transport::detail {

// The call service over a library channel.
// Completions of calls that name no executor of their own run on `executor`.
protos_common::rpc::ServicePtr wrap_channel(std::shared_ptr<grpc::Channel> channel, asio::any_io_executor executor);

// The library's threads (library_threads.cpp). The library starts threads
// of its own and never tells when one could not start: a call whose
// completions that thread would run, and the library's tear-down, then wait
// for ever. So every thread start of the library goes through a watch of
// ours; the first that fails marks the library failed for the process's
// life, ends every listed wait at once, and every later channel and call
// fails at once with that text.

// Puts the watch in place, then starts the library, which lives for the
// process from then on; once is enough, later calls only count. Comes before
// anything else of the library's (its credentials, channels and completion
// queues). The number of the library's references to the thread start it
// redirected: none where the library was built into another object than its
// own, and then a start that fails goes unseen.
int start_library();

// Once a thread of the library could not start, what calls give (which
// start, why, under which address-space limit); none while every start did.
std::optional<std::string> library_failure();
// The longest that text may be.
inline constexpr std::size_t kLibraryFailureTextBytes = 320;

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

// start_library, once the process has the descriptors the library's start
// takes (the library ends the process when its pollers find none; channel.cpp):
// else the error's text, and the library is left unstarted for a later call.
std::optional<std::string> start_library_with_descriptors();

#ifdef OZ_GRPC_TRANSPORT_TESTING
// The C++ tests' way to a failed start: every later start of the library
// fails as if the process had no room for it.
void refuse_library_thread_starts_for_testing(bool refuse);
#endif

// The state of the library channel under a service wrap_channel or
// make_channel built, read without asking it to connect; nothing for a
// service of another kind.
std::optional<grpc_connectivity_state> connectivity(const protos_common::rpc::Service& service);

}  // namespace grpc_transport::detail
