#pragma once
// A test's body run in a forked child, for a case that may hang or crash the
// process it runs in, or must find the process as a fork leaves it.
//
// The child's standard output and standard error go to a pipe that the test
// drains while it waits (a chatty child never blocks on it), and come back
// with how the child ended. The bound only tells a hang: a child still
// running at the bound, counted from its fork, is killed and the test fails
// saying so, so it is long enough for a loaded machine. The child ends with
// _exit once the body returns: no exit handler and no leak check of a copy of
// the test's process.
//
// The body's expectations (EXPECT_*, ASSERT_* in a body that returns void)
// are caught on every thread of the child and written to its standard error;
// a failed one, or an exception out of the body, ends the child with 1.
// Otherwise its exit code is the body's (an int body) or 0.
//
//   EXPECT_EQ(oz_test::in_child([] { return lock.try_lock() ? 0 : 1; }), oz_test::Exited{0});
//
// A fork copies the memory of every thread but not the threads: a lock that
// another thread held at the fork stays held in the child for ever. The
// sanitizers' allocator has no fork handler, so a child forked while another
// thread of the process was inside it waits for ever at its first
// allocation, whatever the code under test does. The fork therefore comes by
// default at a moment when every other thread of the process (the test's,
// the runtime's workers, a library's) is blocked in the kernel, and the child
// runs its body only once the parent has seen that none of them ran across
// the fork; until such a moment comes, the fork waits, within the bound. A
// test forks from one thread only: two threads that fork at once are each
// the other's thread inside the allocator.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace oz_test {

inline constexpr std::chrono::seconds kChildBound{60};

struct ChildEnd {
  enum class Way { exited, signalled, hung, not_started };
  Way way = Way::not_started;
  int code = 0;        // the exit code, the signal, or the errno of the fork that failed
  std::string output;  // what the child wrote to its standard output and error

  std::optional<int> exit_code() const { return way == Way::exited ? std::optional<int>(code) : std::nullopt; }
  std::optional<int> signal() const { return way == Way::signalled ? std::optional<int>(code) : std::nullopt; }
  bool hung() const { return way == Way::hung; }
};

// What a test expects of a child's end, compared with EXPECT_EQ so that a
// failure prints how the child ended and what it wrote.
struct Exited {
  int code;
};
inline bool operator==(const ChildEnd& end, const Exited& want) { return end.exit_code() == want.code; }
std::ostream& operator<<(std::ostream& os, const ChildEnd& end);
std::ostream& operator<<(std::ostream& os, const Exited& want);

// What the fork may find the process's other threads doing.
enum class Others {
  // Each blocked in the kernel (a wait, a sleep, a read), and none of them
  // running from before the fork until after it.
  blocked,
  // Whatever the case left them doing: for a fork that must meet a thread
  // of the case's at a step (a holder of a lock that the fork waits for).
  // The case parks each such thread where it allocates nothing while the
  // fork can come.
  as_they_are,
};

// Waits, up to `bound`, until every other thread of the process rests:
// blocked in the kernel at two looks 10 ms apart, none having run between
// them (the runtime's workers done with what the case's last call left
// them). Whether they did.
bool others_at_rest(std::chrono::seconds bound = kChildBound);

// A child that runs beside the test until it is waited for: several at once
// from the test's one thread, or one that the test reads or signals while it
// runs. One not waited for is killed and reaped with its object.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  // Reads what the child writes until its output holds `text` (a line of a
  // handshake): false when the child ended, or the bound passed, first.
  bool wait_for_output(std::string_view text);
  // Sends it `signal`; false when it has ended already or never started.
  bool kill(int signal);
  // How it ended and all it wrote. A child still running at the bound is
  // killed, and the test fails saying so.
  ChildEnd wait();

 private:
  friend Child start_child_impl(const std::function<int()>& body, std::chrono::seconds bound, Others others);
  Child(pid_t pid, int output_fd, std::chrono::seconds bound, std::chrono::steady_clock::time_point forked);
  explicit Child(int error) : error_(error) {}
  // Reads what the pipe holds now; reaps the child once it has ended.
  void poll_once(int timeout_ms);

  pid_t pid_ = -1;      // -1 once reaped, or when it never started
  int output_fd_ = -1;  // -1 once closed
  std::string output_;
  std::chrono::seconds bound_{0};
  std::chrono::steady_clock::time_point deadline_{};
  std::optional<ChildEnd> end_;
  int error_ = 0;  // why there is no child
};

namespace detail {
int exit_code_of(const std::function<int()>& body);

template <class Body>
std::function<int()> as_int_body(Body& body) {
  return [&body]() -> int {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      return 0;
    } else {
      return static_cast<int>(body());
    }
  };
}
}  // namespace detail

Child start_child_impl(const std::function<int()>& body, std::chrono::seconds bound, Others others);

// Runs `body` here with its expectations caught, as the child does, and
// gives the exit code that tells its outcome; what it printed is flushed.
// For a child that something else made (gtest's death tests) and that ends
// with _exit.
template <class Body>
int exit_code_of(Body&& body) {
  return detail::exit_code_of(detail::as_int_body(body));
}

// Starts `body` in a forked child, bounded by `bound` from its fork. The body
// runs in the child alone, before this returns there: what it refers to
// needs to outlive only this call.
template <class Body>
Child start_child(Body&& body, std::chrono::seconds bound = kChildBound, Others others = Others::blocked) {
  return start_child_impl(detail::as_int_body(body), bound, others);
}

// Runs `body` in a forked child, bounded by `bound`, and gives its end.
template <class Body>
ChildEnd in_child(Body&& body, std::chrono::seconds bound = kChildBound, Others others = Others::blocked) {
  return start_child(body, bound, others).wait();
}

}  // namespace oz_test
