#pragma once
// A test's body run in a forked child, for a case that may hang or crash the
// process it runs in, or must find the process as a fork leaves it.
//
// The child's standard output and standard error go to a pipe that the test
// drains while it waits (a chatty child never blocks on it), and come back
// with how the child ended. The bound only tells a hang: a child still
// running at the bound is killed and the test fails saying so, so it is long
// enough for a loaded machine. The child ends with _exit once the body
// returns: no exit handler and no leak check of a copy of the test's process.
//
// The body's expectations (EXPECT_*, ASSERT_* in a body that returns void)
// are caught on every thread of the child and written to its standard error;
// a failed one, or an exception out of the body, ends the child with 1.
// Otherwise its exit code is the body's (an int body) or 0.
//
//   EXPECT_EQ(oz_test::in_child([] { return lock.try_lock() ? 0 : 1; }), oz_test::Exited{0});

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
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

namespace detail {
int exit_code_of(const std::function<int()>& body);
ChildEnd in_child(const std::function<int()>& body, std::chrono::seconds bound);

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

// Runs `body` here with its expectations caught, as the child does, and
// gives the exit code that tells its outcome; what it printed is flushed.
// For a child that something else made (gtest's death tests) and that ends
// with _exit.
template <class Body>
int exit_code_of(Body&& body) {
  return detail::exit_code_of(detail::as_int_body(body));
}

// Runs `body` in a forked child, bounded by `bound`.
template <class Body>
ChildEnd in_child(Body&& body, std::chrono::seconds bound = kChildBound) {
  return detail::in_child(detail::as_int_body(body), bound);
}

}  // namespace oz_test
