// _oz_unwind_probe: C++ frames that throw a std::bad_alloc, let it through
// and stop it at a noexcept boundary, so that a test sees what the crash
// probe says of each way an uncaught exception can take between two objects:
// a second copy of this object, loaded from another file, plays the module.
// Links nothing of the module's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>

namespace {

// Gives the frame that holds one a cleanup, which the unwinding runs and
// then resumes from, as most frames of a library do.
struct Cleanup {
  ~Cleanup() { asm volatile(""); }
};

[[gnu::noinline]] void throw_bad_alloc() {
  Cleanup cleanup;
  throw std::bad_alloc();
}

[[gnu::noinline]] void stop_at_noexcept() noexcept { throw_bad_alloc(); }

[[gnu::noinline]] PyObject* call_through(PyObject* f) {
  Cleanup cleanup;
  return PyObject_CallNoArgs(f);
}

[[gnu::noinline]] PyObject* call_stopping(PyObject* f) noexcept {
  Cleanup cleanup;
  return PyObject_CallNoArgs(f);
}

// stop_inside(): a throw that a noexcept function of this object stops.
PyObject* stop_inside(PyObject*, PyObject*) {
  stop_at_noexcept();
  Py_RETURN_NONE;
}

// throw_out(): a throw that leaves this object into its caller's frames.
PyObject* throw_out(PyObject*, PyObject*) {
  throw_bad_alloc();
  Py_RETURN_NONE;
}

// call(f): calls f from a frame that lets an exception through.
PyObject* call(PyObject*, PyObject* f) { return call_through(f); }

// call_noexcept(f): calls f from a noexcept frame, which stops one.
PyObject* call_noexcept(PyObject*, PyObject* f) { return call_stopping(f); }

// process life: none, the probe's definition, which the interpreter keeps
PyMethodDef kMethods[] = {
    {"stop_inside", &stop_inside, METH_NOARGS, nullptr},
    {"throw_out", &throw_out, METH_NOARGS, nullptr},
    {"call", &call, METH_O, nullptr},
    {"call_noexcept", &call_noexcept, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// process life: none, the probe's definition, which the interpreter keeps
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_oz_unwind_probe", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__oz_unwind_probe(void) {
  return PyModule_Create(&kModule);
}
