#pragma once
// What the files of the binding layer share and no other component sees: the
// per-thread entry count, the probes into the interpreter (its finalization,
// whether this thread holds its lock), the exception a handler raised in a
// blocking step and the process's end at the boundary.

#include "client_core/error.hpp"

namespace ostrel_zurud::py::detail {

// This thread's count of nested entries that hold the interpreter lock
// (gil_held); defined in lock.cpp. constinit: the other files read it
// directly, with no per-access initialization check.
extern thread_local constinit long t_gil_count;

// Looks up the interpreter's finalization probes; run as the module's exec
// begins (lock.cpp).
void resolve_finalization_probe();
// Whether this thread really holds the interpreter lock: the entry count
// alone cannot tell for a thread that the finalizing interpreter ends.
bool really_holds_lock();

// The exception a signal handler raised during a blocking step of this
// thread's call (a warning or a log line it wrote, which can raise nothing
// itself), taken once: the boundary raises it as the call's result, and a
// signal check of the same call gives it first (lock.cpp).
client_core::PyErrBox take_raised_in_step();

// Reports an uncaught panic at the boundary and aborts (entry.cpp).
[[noreturn]] void abort_at_boundary();

}  // namespace ostrel_zurud::py::detail
