#pragma once
// For as long as it lives, every thread started without attributes asks for
// a stack that no address space holds, so the system refuses it as it does
// under an address-space limit: the road of a thread start that fails, for
// the code that must handle one.

#include <pthread.h>

#include <cstddef>

namespace oz_test {

class NoRoomForThreads {
 public:
  NoRoomForThreads() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    ::pthread_attr_getstacksize(&attr, &before_);
    ::pthread_attr_setstacksize(&attr, std::size_t{1} << 52);
    ok_ = ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
  }
  ~NoRoomForThreads() {
    if (!ok_) return;
    pthread_attr_t attr;
    ::pthread_getattr_default_np(&attr);
    ::pthread_attr_setstacksize(&attr, before_);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
  NoRoomForThreads(const NoRoomForThreads&) = delete;
  NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;

  // Whether the default could be changed (the test cannot go on without).
  bool ok() const { return ok_; }

 private:
  std::size_t before_ = 0;
  bool ok_ = false;
};

}  // namespace oz_test
