#pragma once
// The early return of a failed result (`tl::expected`), for every component.
//
// OZ_TRY(expr): the value of the result, or a return of its error from the
// enclosing function: `auto x = OZ_TRY(expr);`, or `OZ_TRY(expr);` for a
// result without a value (or one not needed). A statement expression, which
// GCC and clang both provide.
//
// In a coroutine, OZ_CO_TRY(var, expr) and OZ_CO_CHECK(expr) do the same with
// co_return. They are statements, not expressions (GCC 12 and co_await,
// below), as the awaited call is what they usually hold. OZ_CO_TRY declares
// `var` as the result itself (`var->field`, `*var`); OZ_CO_CHECK drops the
// value.
//
// OZ_TRY_MAP(expr, fn), OZ_CO_TRY_MAP(var, expr, fn) and
// OZ_CO_CHECK_MAP(expr, fn) return fn(error) instead of the error itself, for
// an error the enclosing function converts. `fn` is written where the call
// goes, so it may name an overload set or a static member
// (`ClientError::http_transport`), which map_error cannot take without a
// lambda around it.
//
// GCC 12 and co_await. The wheel is built with GCC 12, whose coroutines get
// three shapes wrong; code that awaits keeps clear of them, and the places
// shaped by them point here:
// - a co_await inside a statement expression stops the compiler (an internal
//   compiler error);
// - the temporaries of a co_await expression are destroyed twice: an argument
//   built inside the awaited call, an aggregate, a lambda's captures. Awaited
//   calls take named values (or values of trivially destructible types)
//   only, and an operation whose call would build such temporaries is made
//   apart, as a named value, then awaited (`co_await std::move(op)`); a
//   function that only starts an asynchronous operation (`async_initiate`)
//   is a plain function returning the awaitable, not a coroutine;
// - a co_await inside a conditional expression mishandles the temporaries
//   around it: an `if` with two assignments instead.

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

#define OZ_TRY_MAP(expr, fn)                                              \
  ({                                                                      \
    auto oz_try_ = (expr);                                                \
    if (!oz_try_) return tl::unexpected(fn(std::move(oz_try_.error())));  \
    ::contract_utils::detail::take_value(std::move(oz_try_));             \
  })

#define OZ_CO_TRY_MAP(var, expr, fn) \
  auto var = (expr);                 \
  if (!var) co_return tl::unexpected(fn(std::move(var.error())))

#define OZ_CO_CHECK_MAP(expr, fn)                                                \
  do {                                                                           \
    auto oz_try_ = (expr);                                                       \
    if (!oz_try_) co_return tl::unexpected(fn(std::move(oz_try_.error())));      \
  } while (0)
