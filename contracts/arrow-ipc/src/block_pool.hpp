#pragma once
// The pool of large blocks behind Buffer::allocate_for_overwrite.

#include <cstddef>

namespace arrow_ipc::detail {

// Bytes of released blocks held for reuse (see Buffer::allocate_for_overwrite).
size_t idle_block_bytes();

}  // namespace arrow_ipc::detail
