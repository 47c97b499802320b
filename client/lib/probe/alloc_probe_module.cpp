// _oz_alloc_probe: makes chosen allocations of the interpreter fail, as a
// process out of memory meets them, so that a test can fail each allocation
// point of an import in turn. Links nothing of the module's: importing it
// imports nothing else.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>

// The interpreter's allocator hooks are outside the limited API; their
// layout has stood unchanged since 3.5.
extern "C" {
struct OzMemAllocator {
  void* ctx;
  void* (*malloc)(void* ctx, std::size_t size);
  void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
  void* (*realloc)(void* ctx, void* ptr, std::size_t new_size);
  void (*free)(void* ctx, void* ptr);
};
void PyMem_GetAllocator(int domain, OzMemAllocator* allocator);
void PyMem_SetAllocator(int domain, OzMemAllocator* allocator);
}

namespace {

constexpr int kDomains = 3;  // raw, mem, obj

// process life: none, a test probe's hooks, set and taken back under the interpreter lock
OzMemAllocator g_original[kDomains];
// process life: none, a test probe's hooks
bool g_hooked = false;
// process life: none, counters of a test probe
std::atomic<long> g_seen{0}, g_fail_from{0}, g_fail_until{0};
// process life: none, a test probe's switch: allocations this large fail (0: none)
std::atomic<std::size_t> g_fail_from_size{0};

bool fails(std::size_t size) {
  const long n = g_seen.fetch_add(1);
  const std::size_t large = g_fail_from_size.load();
  return (n >= g_fail_from.load() && n < g_fail_until.load()) || (large != 0 && size >= large);
}

void* hooked_malloc(void* ctx, std::size_t size) {
  const auto* o = static_cast<OzMemAllocator*>(ctx);
  return fails(size) ? nullptr : o->malloc(o->ctx, size);
}
void* hooked_calloc(void* ctx, std::size_t nelem, std::size_t elsize) {
  const auto* o = static_cast<OzMemAllocator*>(ctx);
  return fails(nelem * elsize) ? nullptr : o->calloc(o->ctx, nelem, elsize);
}
void* hooked_realloc(void* ctx, void* ptr, std::size_t size) {
  const auto* o = static_cast<OzMemAllocator*>(ctx);
  return fails(size) ? nullptr : o->realloc(o->ctx, ptr, size);
}
void hooked_free(void* ctx, void* ptr) {
  const auto* o = static_cast<OzMemAllocator*>(ctx);
  o->free(o->ctx, ptr);
}

void hook() {
  if (!g_hooked) {
    for (int d = 0; d < kDomains; ++d) {
      PyMem_GetAllocator(d, &g_original[d]);
      OzMemAllocator hook{&g_original[d], &hooked_malloc, &hooked_calloc, &hooked_realloc, &hooked_free};
      PyMem_SetAllocator(d, &hook);
    }
    g_hooked = true;
  }
}

// fail_allocations(after, count): from now on, the interpreter's allocations
// after the first `after` fail, `count` of them (-1: every one), and then
// succeed again. Counting starts afresh.
PyObject* fail_allocations(PyObject*, PyObject* args) {
  long after = 0, count = 1;
  if (!PyArg_ParseTuple(args, "l|l", &after, &count)) return nullptr;
  g_seen.store(0);
  g_fail_from.store(after);
  g_fail_until.store(count < 0 ? LONG_MAX : after + count);
  hook();
  Py_RETURN_NONE;
}

// fail_large_allocations(size): from now on, every allocation of the
// interpreter of at least `size` bytes fails.
PyObject* fail_large_allocations(PyObject*, PyObject* args) {
  Py_ssize_t size = 0;
  if (!PyArg_ParseTuple(args, "n", &size)) return nullptr;
  if (size <= 0) {
    PyErr_SetString(PyExc_ValueError, "the size must be positive");
    return nullptr;
  }
  g_fail_from_size.store(static_cast<std::size_t>(size));
  hook();
  Py_RETURN_NONE;
}

// stop() -> the number of allocations since fail_allocations; none fails
// from now on. The hooks stay: memory they let through is freed through them.
PyObject* stop(PyObject*, PyObject*) {
  g_fail_until.store(0);
  g_fail_from_size.store(0);
  return PyLong_FromLong(g_seen.load());
}

// count() -> the number of allocations since fail_allocations, which go on.
PyObject* count(PyObject*, PyObject*) { return PyLong_FromLong(g_seen.load()); }

// process life: none, the probe's definition, which the interpreter keeps
PyMethodDef kMethods[] = {
    {"fail_allocations", &fail_allocations, METH_VARARGS, nullptr},
    {"fail_large_allocations", &fail_large_allocations, METH_VARARGS, nullptr},
    {"count", &count, METH_NOARGS, nullptr},
    {"stop", &stop, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// process life: none, the probe's definition, which the interpreter keeps
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_oz_alloc_probe", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__oz_alloc_probe(void) {
  return PyModule_Create(&kModule);
}
