// _oz_crash_probe: install() makes a SIGSEGV or SIGABRT write, before the
// process ends with it, where it came from, as an object and its nearest
// exported symbol: the instruction that faulted ("SIGSEGV at
// <object>(<symbol>+0x<offset>)"), the first caller of abort that is not the
// C or C++ runtime ("SIGABRT from ...": for an uncaught exception, the code
// that threw it). Given the path of the module's object, a SIGABRT also says
// whether any frame of its stack lies in that object, which tells a
// library's own thread from code the module called or let an exception
// through; and, for the abort of an exception that nothing caught, which
// frame stopped it (a noexcept boundary, or none: it left the whole stack)
// and whether it passed through a frame of the module's object on the way,
// which tells a library's exception that its own boundary ended under a
// call of the module from one that left or entered a frame of ours. A test
// can then tell a library's own failure near an address-space limit (a known
// fault, which the README names) from any other crash. Links nothing of the
// module's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The C++ runtime's personality routine, which the unwinder asks of each
// frame whether it catches an exception, stops it (a noexcept boundary) or
// lets it through.
extern "C" _Unwind_Reason_Code __gxx_personality_v0(int version, _Unwind_Action actions,
                                                    _Unwind_Exception_Class exception_class,
                                                    _Unwind_Exception* exception, _Unwind_Context* context);

namespace {

// process life: none, a test probe's signal stack: the installing thread's,
// so that a fault of that thread's own stack is reported too
alignas(16) char g_alt_stack[1 << 16];

// The module's object, as its file: the loader may reach it by another path.
struct ModuleObject {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
// process life: none, a test probe's record, set by install() before its
// handler can run
ModuleObject g_module;

// How deep a stack the handler walks; one deeper is not known whole.
constexpr int kFrames = 256;

void put(const char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0) {
    const ssize_t w = ::write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void put_hex(std::uintptr_t v) {
  char buf[2 + 2 * sizeof v + 1];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  put(p);
}

void put_place(void* pc) {
  Dl_info info{};
  if (pc == nullptr || ::dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return put("an unknown place\n");
  put(info.dli_fname);
  put("(");
  if (info.dli_sname != nullptr) put(info.dli_sname);
  put("+");
  put_hex(reinterpret_cast<std::uintptr_t>(pc) -
          reinterpret_cast<std::uintptr_t>(info.dli_sname != nullptr ? info.dli_saddr : info.dli_fbase));
  put(")\n");
}

// The C library, the C++ runtime and its unwinder, and this probe.
bool in_a_runtime(void* pc) {
  static const char* const kRuntimes[] = {"/libc.so", "/libstdc++.so", "/libgcc_s.so", "/ld-linux"};
  Dl_info info{}, self{};
  if (::dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return false;
  if (::dladdr(reinterpret_cast<void*>(&put), &self) != 0 && info.dli_fbase == self.dli_fbase) return true;
  for (const char* name : kRuntimes)
    if (std::strstr(info.dli_fname, name) != nullptr) return true;
  return false;
}

bool in_an_object(void* pc, const char* name) {
  Dl_info info{};
  return ::dladdr(pc, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, name) != nullptr;
}

void* fault_pc(void* context) {
  [[maybe_unused]] auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

// Whether `pc` lies in the module's object. stat(2) allocates nothing, as
// the handler must not under a memory limit.
bool in_the_module(void* pc) {
  Dl_info info{};
  if (::dladdr(pc, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return false;
  struct stat st {};
  return ::stat(info.dli_fname, &st) == 0 && st.st_dev == g_module.dev && st.st_ino == g_module.ino;
}

// Whether any of the frames lies in the module's object, the first that does.
void put_module_frames(void* const* frames, int n) {
  if (!g_module.known) return;
  for (int i = 0; i < n; ++i) {
    if (in_the_module(frames[i])) {
      put("a frame of the module's object on the stack: ");
      return put_place(frames[i]);
    }
  }
  if (n == kFrames) return put("a stack deeper than the frames walked: the module's object may be on it\n");
  put("no frame of the module's object on the stack\n");
}

// The way of an exception that nothing caught, from the frame it was last
// in (`from`, where it was thrown, or where a cleanup of the unwinding ran
// and resumed it) to the frame that stopped it: the frames between are still
// on the stack, as the unwinder leaves them when it ends the process. Those
// it had left before (above `from`) are gone: a frame of the module's among
// them, a callback of ours that let the exception out into a library's code,
// is not seen.
struct Way {
  void* from = nullptr;
  bool reached = false;
  void* module_frame = nullptr;  // the first frame of the module's object on the way
  void* stopped_at = nullptr;    // the frame that stopped it, null for none
  // Asked about in place of the exception itself, which is the C++
  // runtime's: a foreign exception, which only catch (...) takes, and which
  // the personality routine reads without writing to it. The exception
  // ended the process, so no handler before the frame that stopped it
  // matched it: the first frame that takes this one is that frame.
  _Unwind_Exception foreign{};
};

_Unwind_Reason_Code follow(_Unwind_Context* context, void* arg) {
  auto* way = static_cast<Way*>(arg);
  auto* pc = reinterpret_cast<void*>(_Unwind_GetIP(context));
  if (!way->reached) {
    if (pc != way->from) return _URC_NO_REASON;
    way->reached = true;
  }
  if (pc == nullptr) return _URC_END_OF_STACK;
  if (way->module_frame == nullptr && in_the_module(pc)) way->module_frame = pc;
  // The C library's frames are C, whose cleanups name the C personality
  // routine, which lets every exception through.
  if (in_an_object(pc, "/libc.so") || in_an_object(pc, "/ld-linux")) return _URC_NO_REASON;
  if (__gxx_personality_v0(1, _UA_SEARCH_PHASE, way->foreign.exception_class, &way->foreign, context) ==
      _URC_HANDLER_FOUND) {
    way->stopped_at = pc;
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

// For an abort that the C++ runtime made while it held an exception (one
// that nothing caught): which frame stopped it, and whether it passed
// through a frame of the module's object. `from` is the first frame outside
// the runtimes.
void put_way_of_the_exception(void* from) {
  // Asked only on a stack that went through the C++ runtime, where this
  // thread's exception record exists: making it allocates.
  if (abi::__cxa_current_exception_type() == nullptr) return;
  Way way;
  way.from = from;
  std::memcpy(&way.foreign.exception_class, "OZPROBE", 8);
  ::_Unwind_Backtrace(&follow, &way);
  if (!way.reached) return;
  if (way.stopped_at != nullptr) {
    put("the exception was stopped at ");
    put_place(way.stopped_at);
  } else {
    put("no frame on the stack stopped the exception\n");
  }
  if (!g_module.known) return;
  if (way.module_frame == nullptr) return put("the exception passed through no frame of the module's object\n");
  put("the exception passed through a frame of the module's object: ");
  put_place(way.module_frame);
}

// Runs once for each signal (SA_RESETHAND): returning from a fault runs
// the faulting instruction again, and abort raises its signal again, which
// ends the process with that signal as before.
void on_signal(int signal, siginfo_t*, void* context) {
  if (signal == SIGSEGV) {
    put("SIGSEGV at ");
    return put_place(fault_pc(context));
  }
  void* frames[kFrames];
  const int n = ::backtrace(frames, kFrames);
  int i = 0;
  bool through_the_cxx_runtime = false;
  for (; i < n && in_a_runtime(frames[i]); ++i) through_the_cxx_runtime |= in_an_object(frames[i], "/libstdc++.so");
  if (i < n) {
    put("SIGABRT from ");
    put_place(frames[i]);
  } else {
    put("SIGABRT from the runtimes alone\n");
  }
  put_module_frames(frames, n);
  if (i < n && through_the_cxx_runtime) put_way_of_the_exception(frames[i]);
}

// install(module_object=None): from now on, the first SIGSEGV and the first
// SIGABRT of any thread are reported; a SIGABRT also says whether the module
// whose object's path is given (loaded or not yet) has a frame on its stack.
PyObject* install(PyObject*, PyObject* args) {
  PyObject* path = nullptr;  // bytes, from PyUnicode_FSConverter
  if (!PyArg_ParseTuple(args, "|O&", &PyUnicode_FSConverter, &path)) return nullptr;
  if (path != nullptr) {
    struct stat st {};
    const int r = ::stat(PyBytes_AsString(path), &st);
    Py_DECREF(path);
    if (r != 0) return PyErr_SetFromErrno(PyExc_OSError);
    g_module.dev = st.st_dev;
    g_module.ino = st.st_ino;
    g_module.known = true;
  }
  void* frames[1];
  ::backtrace(frames, 1);  // loads the unwinder now, not in the handler
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  struct sigaction action {};
  action.sa_sigaction = &on_signal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (::sigaltstack(&alt, nullptr) != 0 || ::sigaction(SIGSEGV, &action, nullptr) != 0 ||
      ::sigaction(SIGABRT, &action, nullptr) != 0)
    return PyErr_SetFromErrno(PyExc_OSError);
  Py_RETURN_NONE;
}

// process life: none, the probe's definition, which the interpreter keeps
PyMethodDef kMethods[] = {
    {"install", &install, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// process life: none, the probe's definition, which the interpreter keeps
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_oz_crash_probe", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__oz_crash_probe(void) {
  return PyModule_Create(&kModule);
}
