#pragma once
// The members of a plain record struct by position, for conversions that
// carry fields from one record kind to another by name.

#include <cstddef>
#include <tuple>
#include <utility>

namespace oc_observatory_models {

namespace member_detail {
// Stands for any member in an aggregate initialisation.
struct AnyMember {
  template <class T>
  operator T() const;  // NOLINT: implicit on purpose; only ever named in unevaluated code
};
template <class T, std::size_t... I>
constexpr bool takes(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}
}  // namespace member_detail

// How many members the aggregate T has (its largest brace initialisation).
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (member_detail::takes<T>(std::make_index_sequence<N + 1>{})) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

// References to the members of an aggregate of N fields, by position.
template <std::size_t N, class T>
auto members(T& t) {
  // clang-format off
  if constexpr (N == 0) { return std::tuple<>{}; }
  else if constexpr (N == 1) { auto& [a] = t; return std::tie(a); }
  else if constexpr (N == 2) { auto& [a, b] = t; return std::tie(a, b); }
  else if constexpr (N == 3) { auto& [a, b, c] = t; return std::tie(a, b, c); }
  else if constexpr (N == 4) { auto& [a, b, c, d] = t; return std::tie(a, b, c, d); }
  else if constexpr (N == 5) { auto& [a, b, c, d, e] = t; return std::tie(a, b, c, d, e); }
  else if constexpr (N == 6) { auto& [a, b, c, d, e, f] = t; return std::tie(a, b, c, d, e, f); }
  else if constexpr (N == 7) { auto& [a, b, c, d, e, f, g] = t; return std::tie(a, b, c, d, e, f, g); }
  else if constexpr (N == 8) { auto& [a, b, c, d, e, f, g, h] = t; return std::tie(a, b, c, d, e, f, g, h); }
  else if constexpr (N == 9) { auto& [a, b, c, d, e, f, g, h, i] = t; return std::tie(a, b, c, d, e, f, g, h, i); }
  else if constexpr (N == 10) {
    auto& [a, b, c, d, e, f, g, h, i, j] = t; return std::tie(a, b, c, d, e, f, g, h, i, j);
  } else if constexpr (N == 11) {
    auto& [a, b, c, d, e, f, g, h, i, j, l] = t; return std::tie(a, b, c, d, e, f, g, h, i, j, l);
  } else if constexpr (N == 12) {
    auto& [a, b, c, d, e, f, g, h, i, j, l, m] = t; return std::tie(a, b, c, d, e, f, g, h, i, j, l, m);
  } else if constexpr (N == 13) {
    auto& [a, b, c, d, e, f, g, h, i, j, l, m, n] = t; return std::tie(a, b, c, d, e, f, g, h, i, j, l, m, n);
  } else {
    static_assert(N == 14, "no kind has more than 14 fields");
    auto& [a, b, c, d, e, f, g, h, i, j, l, m, n, o] = t;
    return std::tie(a, b, c, d, e, f, g, h, i, j, l, m, n, o);
  }
  // clang-format on
}

}  // namespace oc_observatory_models
