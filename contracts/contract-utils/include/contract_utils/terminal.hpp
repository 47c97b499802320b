#pragma once
// The one way the process writes to a terminal or a pipe: its warnings, its
// log lines, the command line's output and the import's notice.

#include <cstdio>
#include <string_view>

namespace contract_utils {

// Writes `text` whole to `stream` (stdout or stderr) and flushes it. The
// write may block for as long as the stream's reader pleases, so it runs as
// a blocking step (process_life::blocking): without the interpreter lock and
// outside every lock a fork takes. It holds the console output's lock, which
// keeps what the process's threads write whole and in order, and which a
// fork does not wait for. Gives 0, or the errno of a write that did not go
// out whole (the stream's error is cleared again, for the next write).
int write_to_terminal(std::FILE* stream, std::string_view text);

}  // namespace contract_utils
