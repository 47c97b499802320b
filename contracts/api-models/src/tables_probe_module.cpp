// Test-only extension: reads a JSON null with every REST record's reader, on
// threads of its own, so that a test can fork while they run and read again
// in the child.
//
//   start_readers(threads: int) -> None  starts the threads, each from its own
//                                        place in the list, and returns once all run
//   read_every_record() -> int           the same on this thread: how many readers ran
//   join() -> None                       waits for the threads
//
// A null is what no record reads: each reader goes as far as its record's
// table, then fails at once.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <thread>
#include <vector>

#include "api_models/compute.hpp"
#include "api_models/compute_requests.hpp"
#include "api_models/manifest.hpp"
#include "api_models/observatory/query_detail.hpp"
#include "api_models/organization.hpp"
#include "api_models/query.hpp"
#include "api_models/result.hpp"
#include "api_models/user.hpp"
#include "api_models/workspace.hpp"

namespace {

template <auto Read>
void read_null() {
  static_cast<void>(json_reader::decode("null", Read));
}

namespace am = api_models;

constexpr void (*kReaders[])() = {
    read_null<am::read_pagination_info>,
    read_null<am::read_workspace_page>,
    read_null<am::read_organization_page>,
    read_null<am::read_query_page>,
    read_null<am::read_compute_page>,
    read_null<am::read_cluster_node_page>,
    read_null<am::read_workspace>,
    read_null<am::read_delete_workspace>,
    read_null<am::read_workspace_with_url>,
    read_null<am::read_workspace_deployment>,
    read_null<am::read_workspace_state>,
    read_null<am::read_aws_connection_status>,
    read_null<am::read_organization>,
    read_null<am::read_user>,
    read_null<am::read_query_with_state_timing>,
    read_null<am::read_query_with_state_timing_and_result>,
    read_null<am::read_query_status_code>,
    read_null<am::read_query_type>,
    read_null<am::observatory::read_query_detail>,
    read_null<am::read_result>,
    read_null<am::read_compute>,
    read_null<am::read_compute_list>,
    read_null<am::read_termination>,
    read_null<am::read_termination_reason>,
    read_null<am::read_cluster_endpoint>,
    read_null<am::read_cluster_node>,
    read_null<am::read_cluster_node_list>,
    read_null<am::read_cluster_mode>,
    read_null<am::read_cluster_deployment>,
    read_null<am::read_compute_status>,
    read_null<am::read_connection_status>,
    read_null<am::read_log_level>,
    read_null<am::read_cpu_architecture>,
    read_null<am::read_instance_specs>,
    read_null<am::read_workspace_cluster_defaults>,
    read_null<am::read_manifest>,
};
constexpr std::size_t kCount = std::size(kReaders);

void read_from(std::size_t first) {
  for (std::size_t i = 0; i < kCount; ++i) kReaders[(first + i) % kCount]();
}

std::vector<std::thread> g_threads;
std::atomic<long> g_running{0};

PyObject* start_readers(PyObject*, PyObject* arg) {
  const long n = PyLong_AsLong(arg);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  g_running.store(0);
  for (long t = 0; t < n; ++t)
    g_threads.emplace_back([t, n] {
      g_running.fetch_add(1);
      read_from(static_cast<std::size_t>(t) * kCount / static_cast<std::size_t>(n));
    });
  while (g_running.load() < n) std::this_thread::yield();
  Py_RETURN_NONE;
}

PyObject* read_every_record(PyObject*, PyObject*) {
  read_from(0);
  return PyLong_FromSize_t(kCount);
}

PyObject* join(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  for (std::thread& t : g_threads) t.join();
  Py_END_ALLOW_THREADS
  g_threads.clear();
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"start_readers", start_readers, METH_O, "Starts threads that read a null with every record's reader."},
    {"read_every_record", read_every_record, METH_NOARGS, "Reads a null with every record's reader here."},
    {"join", join, METH_NOARGS, "Waits for the readers' threads."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_oz_tables_probe", "Test-only driver of the REST records' readers.", -1, kMethods,
    nullptr,               nullptr,            nullptr,                                       nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__oz_tables_probe() { return PyModule_Create(&kModule); }
