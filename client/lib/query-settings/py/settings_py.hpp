#pragma once
// The query-settings classes of the module: PyNumWorkers, PyShuffleOpts,
// PyLineageContext, PyQuerySettings, and serialize_query_settings.

#include "oz_py/core.hpp"
#include "query_settings/values.hpp"

namespace ostrel_zurud::scheduler_py {

py::PyResult<PyTypeObject*> py_num_workers_type();
py::PyResult<PyTypeObject*> py_shuffle_opts_type();
py::PyResult<PyTypeObject*> py_lineage_context_type();
py::PyResult<PyTypeObject*> py_query_settings_type();

// Copies of the held values; TypeError (with the note) for another class.
py::PyResult<query_settings::QuerySettingsValue> extract_settings(PyObject* obj, const char* name = "settings");
py::PyResult<std::optional<query_settings::LineageContextValue>> extract_lineage_context(
    PyObject* obj, const char* name = "lineage_context");

PyMethodDef* serialize_query_settings_def();

}  // namespace ostrel_zurud::scheduler_py
