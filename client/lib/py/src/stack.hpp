#pragma once
// The C stack an entry may still use. The interpreter bounds its own nesting
// by a count, and up to 3.11 that count is all that bounds C calls too; a
// level of re-entry into the module (an __index__ or __iter__ that calls in
// again) costs about four times the C stack of one of the interpreter's own
// levels, and a thread may have been started with a small stack. So the
// entries also look at the stack that is left.

#include <cstddef>

namespace ostrel_zurud::py::detail {

// What an entry needs below its own frame, the interpreter's frames to the
// next entry included: the deepest call measured (reading a config.toml
// nested as deep as its parser goes, about 20 KiB) with room to spare, or
// a dozen levels of re-entry (about 2.5 KiB each). A thread started with
// 40 KiB or more has that much left at its first entry. Measured on the
// release build, which is how the module is built, installed and tested
// (the sanitizer tree builds no module; its frames are several times larger).
inline constexpr std::size_t kEntryStackNeed = 32 * 1024;

// Where an entry stands in the RecursionError that refuses it, after
// "maximum recursion depth exceeded": the same text whether the
// interpreter's count or the stack that is left refuses it.
inline constexpr const char* kEntryWhere = " while calling a Python object";

// True when this thread has at least kEntryStackNeed of C stack left below
// the caller; else false with the interpreter's RecursionError set. A thread
// whose stack cannot be measured, or that runs on a stack of its own making
// (outside its bounds), is not refused. The bounds are measured on a thread's
// first entry, and the initial thread's once more before a refusal or below
// them when the stack limit was raised since (resource.setrlimit): its stack
// grows up to the limit in force. Where the process's maps cannot be read (an
// empty /proc), the initial thread's stack is taken to reach from where it
// starts down to the limit, at most 64 MiB, however far it may really grow.
bool enough_stack_for_entry();

}  // namespace ostrel_zurud::py::detail
