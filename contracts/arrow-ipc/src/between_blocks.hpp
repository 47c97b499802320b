#pragma once
// A watch on the decompression's work between the blocks of a frame, which
// the C++ tests hold a dropped read's work to. Only their build can set it:
// elsewhere a call aborts, and the module carries none.

#include <atomic>

namespace arrow_ipc::detail {

// While set, called on the thread that decodes a frame block by block, before
// each block, with the flag that stops the work of a read that was dropped.
void set_between_blocks(void (*hook)(const std::atomic<bool>& dropped));

}  // namespace arrow_ipc::detail
