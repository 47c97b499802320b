#pragma once
// What the files of the binding layer share and no other component sees: the
// per-thread entry count, the probes into the interpreter (its finalization,
// whether this thread holds its lock) and the process's end at the boundary.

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

// Reports an uncaught panic at the boundary and aborts (entry.cpp).
[[noreturn]] void abort_at_boundary();

}  // namespace ostrel_zurud::py::detail
