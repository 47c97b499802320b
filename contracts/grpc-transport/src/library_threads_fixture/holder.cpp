// A stand-in for an object that holds the watch of thread starts and is the
// object the watch is asked to take, as the module would be with the library
// linked into it. It starts threads through object.c's functions; the test
// loads it in a child process, nothing links it.
#include "library_threads.hpp"

extern "C" int fixture_watch_itself() {
  const void* const own[] = {reinterpret_cast<const void*>(&fixture_watch_itself)};
  return grpc_transport::detail::watch_thread_starts_of(own);
}
