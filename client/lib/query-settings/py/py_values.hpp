#pragma once
// Extractors and conversions the scheduler client's Python frames share:
// strict bools, unsigned integers, UUIDs, byte strings. Every failure
// carries the note naming the argument.

#include <cstdint>
#include <optional>
#include <string>

#include "contract_utils/uuid.hpp"
#include "oz_py/args.hpp"
#include "oz_py/core.hpp"

namespace ostrel_zurud::scheduler_py {

using py::PyResult;
using py::Ref;

// A Python bool (or numpy's boolean scalar); an int is refused.
PyResult<bool> extract_bool(PyObject* obj, const char* name);
PyResult<std::optional<bool>> extract_optional_bool(PyObject* obj, const char* name);
// Through the index protocol; negative or too large is OverflowError.
PyResult<std::uint32_t> extract_u32(PyObject* obj, const char* name);
PyResult<std::uint64_t> extract_u64(PyObject* obj, const char* name);
// uuid.UUID as the binding layer reads it.
using py::extract_optional_uuid;
using py::extract_uuid;
PyResult<Ref> uuid_to_py(const contract_utils::Uuid& id);
// bytes as they are, else any sequence of ints 0..255; a str is refused.
PyResult<std::string> extract_bytes(PyObject* obj, const char* name);
// TypeError "'X' object is not an instance of '<cls>'" unless obj is one.
PyResult<void> expect_instance(PyObject* obj, PyTypeObject* type, const char* cls, const char* name);

}  // namespace ostrel_zurud::scheduler_py
