// A stand-in for one of the gRPC library's objects, as the watch of its
// thread starts meets them: a shared object that starts threads through
// pthread_create and, unless built without it, defines one of the library's
// own functions, as every copy of the library does. The test loads it in a
// child process; nothing links it.
#include <pthread.h>

#ifdef OZ_DEFINES_GRPC
// Where a module bound to this copy finds the library; never called.
void gpr_log(void) {}
#endif

// Written after the watch is in place. In the layout of tail.ld it shares
// the page of the last entries that the loader relocates before the
// object's read-only-after-relocation region ends.
__attribute__((section(".fixture_tail"))) int fixture_data = 1;

static void* body(void* arg) { return arg; }

// What pthread_create answered; a thread that started is joined.
int fixture_start_thread(void) {
  pthread_t thread;
  const int r = pthread_create(&thread, 0, body, 0);
  if (r == 0) pthread_join(thread, 0);
  return r;
}

int fixture_write(int add) {
  fixture_data += add;
  return fixture_data;
}
