#pragma once
// The early return of a failed result (`tl::expected`), for every component.
//
// OZ_TRY(expr): the value of the result, or a return of its error from the
// enclosing function: `auto x = OZ_TRY(expr);`, or `OZ_TRY(expr);` for a
// result without a value (or one not needed). A statement expression, which
// GCC and clang both provide.
//
// In a coroutine, OZ_CO_TRY(var, expr) and OZ_CO_CHECK(expr) do the same with
// co_return. They are statements, not expressions: GCC 12 stops with an
// internal compiler error on a co_await inside a statement expression, and
// the awaited call is what they usually hold. OZ_CO_TRY declares `var` as the
// result itself (`var->field`, `*var`); OZ_CO_CHECK drops the value.

#include <utility>

#include <tl/expected.hpp>

namespace contract_utils::detail {

template <class T, class E>
T take_value(tl::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void take_value(tl::expected<void, E>&&) {}

}  // namespace contract_utils::detail

#define OZ_TRY(expr)                                                 \
  ({                                                                 \
    auto oz_try_ = (expr);                                           \
    if (!oz_try_) return tl::unexpected(std::move(oz_try_.error())); \
    ::contract_utils::detail::take_value(std::move(oz_try_));        \
  })

#define OZ_CO_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) co_return tl::unexpected(std::move(var.error()))

#define OZ_CO_CHECK(expr)                                                 \
  do {                                                                    \
    auto oz_try_ = (expr);                                                \
    if (!oz_try_) co_return tl::unexpected(std::move(oz_try_.error()));   \
  } while (0)
