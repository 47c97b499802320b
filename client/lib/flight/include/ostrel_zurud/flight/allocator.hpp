#pragma once
// The allocator's thresholds that keep the memory the transport receives
// into mapped between messages (allocator.cpp).

#include <functional>

namespace ostrel_zurud::flight {

// Keeps the memory the transport receives into mapped between messages
// (glibc's allocator thresholds); once per process, and never where the
// environment sets them itself (see allocator.cpp). The first DoGet calls it.
void keep_receive_memory();
// True when `getenv` shows the allocator's thresholds set by the environment.
bool malloc_thresholds_from_environment(const std::function<const char*(const char*)>& getenv);

}  // namespace ostrel_zurud::flight
