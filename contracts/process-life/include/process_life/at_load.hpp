#pragma once
// OZ_AT_LOAD(value): an object that a function keeps for the process, made
// as the program is loaded (why: process_life.hpp, "Made as the program is
// loaded"). It gives a const reference to one object for each place it is
// written (for each instantiation, in a template), made from `value` once:
//
//   const RecordSpec<W>& spec = OZ_AT_LOAD(RecordSpec<W>{"struct WorkspaceModel", {...}});
//   return *OZ_AT_LOAD(process_life::new_with_fork_lock(Row::config, &Global::mu));  // a cell
//
// `value` is made with nothing of the call around it: it names types,
// functions and constants, never the function's parameters or locals. It
// may be made before the objects of namespace scope that an initialiser
// makes, this file's and the others': it reads none of those (a constant is
// there before anything runs; what an accessor makes is made when asked).

#include <type_traits>

namespace process_life::detail {

template <class Make>
struct AtLoad {
  using Value = std::remove_cvref_t<std::invoke_result_t<Make>>;
  static const Value& get() {
    // Made by the first call, which `made` below makes as the program is
    // loaded, unless an initialiser that runs before it asks first.
    // at first use: the first use is the load's
    static const Value value = Make{}();
    static_cast<void>(&made);  // instantiates `made`, and with it its initialiser
    return value;
  }
  // A static member of a template: initialised as the program (or the
  // library that holds it) is loaded, in no order with the others.
  static inline const bool made = (static_cast<void>(get()), true);
};

template <class Make>
const auto& at_load(Make) {
  return AtLoad<Make>::get();
}

}  // namespace process_life::detail

// Each lambda is a type of its own: one object for each place, and for each
// instantiation of a template that holds it.
#define OZ_AT_LOAD(...) (::process_life::detail::at_load([] { return __VA_ARGS__; }))
