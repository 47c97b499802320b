// _oz_new_probe: makes chosen C++ allocations (operator new) of one loaded
// object's code fail with std::bad_alloc, as a process out of memory meets
// them, so that a test can fail each allocation point of a call in turn. It
// replaces operator new for every object that binds it after the probe is
// loaded with RTLD_GLOBAL (sys.setdlopenflags), before them; an allocation
// counts as the object's where the first frame above operator new outside
// this probe and the C++ runtime (whose out-of-line string and container code
// allocates for its callers) lies in that object. Links nothing of the
// module's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

// An object's mapped range, the lowest and the highest address its loadable
// segments take.
struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool holds(const void* p) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= begin && a < end;
  }
};

// process life: none, a test probe's ranges, set by fail_allocations before it arms the count
Range g_object, g_self, g_cxx_runtime;
// process life: none, counters of a test probe
std::atomic<bool> g_armed{false};
// process life: none, a test probe's switch: only the allocations of the thread that armed it count
std::atomic<bool> g_one_thread{false};
// process life: none, a test probe's record of the thread that armed it
std::atomic<pthread_t> g_thread{};
// process life: none, counters of a test probe
std::atomic<long> g_seen{0}, g_fail_from{0}, g_fail_until{0};

// How many frames above operator new are looked at for the caller.
constexpr int kFrames = 8;

bool counts(const void* frame) { return !g_self.holds(frame) && !g_cxx_runtime.holds(frame); }

bool fails() {
  if (!g_armed.load(std::memory_order_acquire)) return false;
  if (g_one_thread.load() && !::pthread_equal(::pthread_self(), g_thread.load())) return false;
  void* frames[kFrames];
  const int n = ::backtrace(frames, kFrames);
  int i = 0;
  while (i < n && !counts(frames[i])) ++i;
  if (i == n || !g_object.holds(frames[i])) return false;
  const long k = g_seen.fetch_add(1);
  return k >= g_fail_from.load() && k < g_fail_until.load();
}

template <class Real, class... Args>
void* allocate(const char* name, Args... args) {
  // process life: none, the C++ runtime's operator, found once
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
  if (real == nullptr || fails()) throw std::bad_alloc();
  return real(args...);
}

struct Object {
  const void* inside = nullptr;  // an address in it, or
  dev_t dev = 0;                 // its file
  ino_t ino = 0;
  Range range;
  bool found = false;
};

int find_object(dl_phdr_info* info, std::size_t, void* arg) {
  auto* o = static_cast<Object*>(arg);
  Range r{UINTPTR_MAX, 0};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    if (begin < r.begin) r.begin = begin;
    if (begin + ph.p_memsz > r.end) r.end = begin + ph.p_memsz;
  }
  if (o->inside != nullptr) {
    if (!r.holds(o->inside)) return 0;
  } else {
    struct stat st {};
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0' || ::stat(info->dlpi_name, &st) != 0 ||
        st.st_dev != o->dev || st.st_ino != o->ino)
      return 0;
  }
  o->range = r;
  o->found = true;
  return 1;
}

bool range_of(const void* inside, Range& out) {
  Object o;
  o.inside = inside;
  ::dl_iterate_phdr(&find_object, &o);
  out = o.range;
  return o.found;
}

// fail_allocations(path, first, count, this_thread=False): from now on the
// allocations of the loaded object whose file is `path` (of this thread
// alone, with this_thread) are counted from 0, and those numbered first to
// first + count - 1 fail.
PyObject* fail_allocations(PyObject*, PyObject* args) {
  PyObject* path = nullptr;  // bytes, from PyUnicode_FSConverter
  long first = 0, count = 0;
  int this_thread = 0;
  if (!PyArg_ParseTuple(args, "O&ll|p", &PyUnicode_FSConverter, &path, &first, &count, &this_thread)) return nullptr;
  struct stat st {};
  const int r = ::stat(PyBytes_AsString(path), &st);
  Py_DECREF(path);
  if (r != 0) return PyErr_SetFromErrno(PyExc_OSError);
  Object o;
  o.dev = st.st_dev;
  o.ino = st.st_ino;
  ::dl_iterate_phdr(&find_object, &o);
  if (!o.found) {
    PyErr_SetString(PyExc_ValueError, "that object is not loaded");
    return nullptr;
  }
  if (!range_of(reinterpret_cast<const void*>(&fails), g_self) ||
      !range_of(reinterpret_cast<const void*>(&typeid(std::bad_alloc)), g_cxx_runtime)) {
    PyErr_SetString(PyExc_RuntimeError, "the probe's or the C++ runtime's object was not found");
    return nullptr;
  }
  void* frames[1];
  ::backtrace(frames, 1);  // loads the unwinder now, not inside an allocation
  g_armed.store(false);
  g_object = o.range;
  g_one_thread.store(this_thread != 0);
  g_thread.store(::pthread_self());
  g_seen.store(0);
  g_fail_from.store(first);
  g_fail_until.store(first + count);
  g_armed.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

// stop() -> the number of the object's allocations since fail_allocations;
// none fails any more.
PyObject* stop(PyObject*, PyObject*) {
  g_armed.store(false);
  return PyLong_FromLong(g_seen.load());
}

// process life: none, the probe's definition, which the interpreter keeps
PyMethodDef kMethods[] = {
    {"fail_allocations", &fail_allocations, METH_VARARGS, nullptr},
    {"stop", &stop, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// process life: none, the probe's definition, which the interpreter keeps
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_oz_new_probe", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The replaced operators, for every object that binds them after this one.
// Their delete is the C++ runtime's: what they return is its allocation.
__attribute__((visibility("default"))) void* operator new(std::size_t n) {
  return allocate<void* (*)(std::size_t)>("_Znwm", n);
}
__attribute__((visibility("default"))) void* operator new[](std::size_t n) {
  return allocate<void* (*)(std::size_t)>("_Znam", n);
}
__attribute__((visibility("default"))) void* operator new(std::size_t n, std::align_val_t a) {
  return allocate<void* (*)(std::size_t, std::align_val_t)>("_ZnwmSt11align_val_t", n, a);
}
__attribute__((visibility("default"))) void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate<void* (*)(std::size_t, std::align_val_t)>("_ZnamSt11align_val_t", n, a);
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__oz_new_probe(void) {
  return PyModule_Create(&kModule);
}
