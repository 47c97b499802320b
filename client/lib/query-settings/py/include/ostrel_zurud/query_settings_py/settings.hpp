#pragma once
// The query-settings classes of the module: PyNumWorkers, PyShuffleOpts,
// PyLineageContext, PyQuerySettings, and serialize_query_settings.

#include <span>

#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/query_settings/values.hpp"

namespace ostrel_zurud::query_settings_py {

py::PyResult<PyTypeObject*> py_num_workers_type();
py::PyResult<PyTypeObject*> py_shuffle_opts_type();
py::PyResult<PyTypeObject*> py_lineage_context_type();
py::PyResult<PyTypeObject*> py_query_settings_type();

const py::Row& serialize_query_settings_row();

// The query-settings classes, by name.
std::span<const py::ClassEntry> classes();

}  // namespace ostrel_zurud::query_settings_py

namespace ostrel_zurud::py {

// Copies of the values the classes hold (settings, lineage_context,
// shuffle_opts, n_workers).
template <>
struct Arg<query_settings::QuerySettingsValue> {
  static PyResult<query_settings::QuerySettingsValue> from(PyObject* obj);
};
template <>
struct Arg<query_settings::LineageContextValue> {
  static PyResult<query_settings::LineageContextValue> from(PyObject* obj);
};
template <>
struct Arg<query_settings::ShuffleOpts> {
  static PyResult<query_settings::ShuffleOpts> from(PyObject* obj);
};
template <>
struct Arg<query_settings::NumWorkers> {
  static PyResult<query_settings::NumWorkers> from(PyObject* obj);
};
// The seven attributes of a distributed-settings object, read in order (its
// shuffle options come from their own argument).
template <>
struct Arg<query_settings::DistributedSettingsValue> {
  static PyResult<query_settings::DistributedSettingsValue> from(PyObject* obj);
};

}  // namespace ostrel_zurud::py
