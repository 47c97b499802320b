#include "contract_utils/terminal.hpp"

#include <cerrno>
#include <mutex>

#include "process_life/process_life.hpp"

namespace contract_utils {
namespace {

// The child makes the lock anew: a write in progress at the fork is a
// thread's the child does not have, and the order it kept is gone with it.
struct Console {
  process_life::Mutex mu;
};
Console& console() {
  // process life: the console output
  static Console* const made = [] {
    auto* c = new Console;
    // process life: the console output
    process_life::renew_in_child(process_life::Row::console_output, c->mu);
    return c;
  }();
  return *made;
}
// Made as the program is loaded, so that no fork can come while it is half
// made, and no first write makes it under another lock.
[[maybe_unused]] Console& g_console_at_load = console();

}  // namespace

int write_to_terminal(std::FILE* stream, std::string_view text) {
  return process_life::blocking("a write to a terminal or a pipe", [&] {
    std::lock_guard lock(console().mu);
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0) return 0;
    const int e = errno ? errno : EIO;
    std::clearerr(stream);
    return e;
  });
}

}  // namespace contract_utils
