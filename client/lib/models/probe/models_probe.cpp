// _oz_models_probe: a test-only extension (never installed) that wraps
// records read by the component readers (JSON texts, protobuf bytes) and a
// few records built here with extreme values, in the very classes of the
// module under test, which it adopts at import.

#include <cstdint>
#include <limits>
#include <string>

#include "api_models/compute.hpp"
#include "json_reader/reader.hpp"
#include "ostrel_zurud/models/classes.hpp"
#include "ostrel_zurud/models/convert.hpp"
#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/method.hpp"

namespace {

using namespace ostrel_zurud;
using py::PyResult;
using py::Ref;
namespace am = api_models;
namespace ccp = client_core::client_control_plane;

// R is deduced from the reader passed in, so this one body serves each JSON kind. The decoded
// record goes through the generic to_value overload, which copies it and wraps the copy in the
// model class of R. A text the reader rejects becomes a ValueError carrying the reader's own
// message.
template <class R>
PyResult<Ref> read_as(std::string_view text, json_reader::Result<R> (*read)(json_reader::Reader&)) {
  auto record = json_reader::decode(text, read);
  if (!record) return py::value_error(record.error().text());
  return models::to_value(*record);
}

// record(kind, text): the record of that kind read from the JSON text.
PyResult<Ref> probe_record(std::string k, std::string text_value) {
  const std::string* text = &text_value;
  if (k == "compute") return read_as(*text, &am::read_compute);
  if (k == "termination") return read_as(*text, &am::read_termination);
  if (k == "endpoint") return read_as(*text, &am::read_cluster_endpoint);
  if (k == "node") return read_as(*text, &am::read_cluster_node);
  if (k == "public_info") return read_as(*text, &ccp::read_compute_cluster_public_info);
  if (k == "manifest") return read_as(*text, &am::read_manifest);
  if (k == "cluster_defaults") return read_as(*text, &am::read_workspace_cluster_defaults);
  if (k == "workspace") return read_as(*text, &am::read_workspace);
  if (k == "workspace_with_url") return read_as(*text, &am::read_workspace_with_url);
  if (k == "setup_url") return read_as(*text, &ccp::read_workspace_setup_url);
  if (k == "delete_workspace") return read_as(*text, &am::read_delete_workspace);
  if (k == "aws_connection") return read_as(*text, &ccp::read_workspace_aws_connection);
  if (k == "aws_stack") return read_as(*text, &ccp::read_workspace_aws_stack);
  if (k == "organization") return read_as(*text, &am::read_organization);
  if (k == "user") return read_as(*text, &am::read_user);
  if (k == "api_token") return read_as(*text, &ccp::read_workspace_api_token);
  if (k == "api_token_with_name") return read_as(*text, &ccp::read_workspace_api_token_with_name);
  // Uses the reader that also covers state timing and result, so this kind yields that fuller
  // record and not a bare QueryModel.
  if (k == "query") return read_as(*text, &am::read_query_with_state_timing_and_result);
  return py::value_error("unknown kind " + k);
}

// query_info(data, status=None, with_info=True): a QueryInfoPy made from an
// encoded GetQueryResultResponse, with the message's status number unless
// given (-1: none, as from the control plane), and without its compute
// information when with_info is false.
PyResult<Ref> probe_query_info(py::ByteString data, std::optional<std::int32_t> status_given, PyObject* with_info) {
  auto message = protos_client_compute::GetQueryResultResponse::decode(std::string_view(data.bytes));
  if (!message) return py::value_error(message.error().text());
  // A given status wins even when it is 0; only None falls back to the message's number. The -1
  // test below looks at the outcome, so a message that itself carries -1 also ends up without a
  // status.
  const std::int32_t number = status_given.value_or(message->query_status);
  std::optional<protos_common::QueryStatus> status;
  if (number != -1) status = protos_common::decode_query_status(number);
  auto info = std::move(message->compute_info);
  // A null with_info keeps the compute information, as does a true value.
  if (with_info && PyObject_IsTrue(with_info) == 0) info.reset();
  // An absent query_result is replaced by a default-constructed one, so such a message still gives
  // a QueryInfo. Both parts are moved out of the message, which is not read again afterwards.
  return models::into_py(models::QueryInfo::from_query_result(
      std::move(message->query_result).value_or(protos_client_compute::QueryResult{}), std::move(info), status));
}

am::observatory::QueryDetailModel full_detail() {
  using json_reader::DateTime;
  am::observatory::QueryDetailModel d;
  // The parse result is dereferenced unchecked, so this literal has to stay a well-formed UUID.
  d.id = *contract_utils::Uuid::parse("0190a6f2-3c4d-7e8f-9a0b-1c2d3e4f5a6b");
  d.user.name = "ada";
  d.status = am::QueryStatusCodeModel::Success;
  d.request_time = DateTime::from_civil(2024, 5, 1, 12, 0, 0);
  // The last argument is in nanoseconds: 500'000'000 makes this 12:00:01.5, which Python sees as
  // microsecond 500000.
  d.start_time = DateTime::from_civil(2024, 5, 1, 12, 0, 1, 500'000'000);
  d.end_time = DateTime::from_civil(2024, 5, 1, 12, 0, 9);
  // Filled by position. Each time present lies as many tenths of a second after 12:00:00 as its
  // place in the list (1, 2, 4, 6), so two swapped fields would show; the third and fifth are
  // empty.
  d.query_plan_timing = {DateTime::from_civil(2024, 5, 1, 12, 0, 0, 100'000'000),
                         DateTime::from_civil(2024, 5, 1, 12, 0, 0, 200'000'000), std::nullopt,
                         DateTime::from_civil(2024, 5, 1, 12, 0, 0, 400'000'000), std::nullopt,
                         DateTime::from_civil(2024, 5, 1, 12, 0, 0, 600'000'000)};
  // 4294967295 is widened through the unsigned overload, so it has to arrive in Python as that
  // number and not as -1.
  d.total_num_stages = std::numeric_limits<std::uint32_t>::max();
  d.failed_stage = 0;
  d.in_progress_stages = {std::numeric_limits<std::uint32_t>::max(), 0};
  d.finished_stages = {7};
  d.total_bytes_shuffled = std::numeric_limits<std::int64_t>::min();
  d.total_node_time_ns = -1;
  d.percentage_time_shuffling = 100.0;
  // 18446744073709551615 does not fit a signed 64-bit integer, so it comes through intact only by
  // way of the std::uint64_t overload.
  d.total_num_files = std::numeric_limits<std::uint64_t>::max();
  d.original_num_files = 0;
  d.total_rows_read = std::numeric_limits<std::int64_t>::max();
  d.total_bytes_read = 1;  // held, never shown
  d.errors = std::vector<std::string>{"first", "second"};
  d.engine = am::observatory::QueryDetailEngineModel::Streaming;
  d.query_type = am::QueryTypeModel::Distributed;
  d.output_location = "s3://bucket/out/";
  d.output_files = -2;
  d.output_rows = -3;
  return d;
}

// sample(kind): a record built here, for the classes that no reader fills.
PyResult<Ref> probe_sample(std::string k) {
  using protos_client_compute::PlanFormat;
  if (k == "detail") return models::into_py(full_detail());
  if (k == "empty_detail") return models::into_py(am::observatory::QueryDetailModel{});
  if (k == "empty_errors_detail") {
    am::observatory::QueryDetailModel d;
    // Engages the optional with an empty vector, which converts to an empty list; in
    // "empty_detail" the optional stays unset and converts to None.
    d.errors.emplace();
    return models::into_py(std::move(d));
  }
  if (k == "dot_plans") return models::into_py(models::QueryPlans{PlanFormat::Dot, "ir text", std::nullopt});
  if (k == "explain_plans") return models::into_py(models::QueryPlans{PlanFormat::Explain, std::nullopt, "phys text"});
  if (k == "versions") return models::into_py(protos_client_compute::ComputeVersions{"2.1.0", "1.30.0", "abc123"});
  // The zero for ram_gb is a value that is present, so it reads as 0 and not None. The others sit
  // at the edges: the largest unsigned cpus, the smallest storage (-2147483648) and a negative
  // cluster size.
  if (k == "default_specs")
    return models::into_py(models::DefaultComputeSpecs{"m7i.large", std::numeric_limits<std::uint32_t>::max(), 0,
                                                        std::numeric_limits<std::int32_t>::min(), -1});
  // Of the 123456789 nanoseconds the conversion keeps microsecond 123456 and cuts off the last
  // 789.
  if (k == "status")
    return models::into_py(models::StatusModel{json_reader::DateTime::from_civil(2024, 5, 1, 12, 30, 15, 123456789),
                                               am::QueryStatusCodeModel::Failed});
  return py::value_error("unknown kind " + k);
}

// datetime(seconds, nanos): the conversion of one instant.
PyResult<Ref> probe_datetime(PyObject* seconds_obj, PyObject* nanos_obj) {
  const long long seconds = PyLong_AsLongLong(seconds_obj);
  const unsigned long nanos = PyLong_AsUnsignedLong(nanos_obj);
  // -1 is both a legal number of seconds and the error return of PyLong_AsLongLong, so only the
  // pending exception tells them apart. One check after both calls covers either argument.
  if (PyErr_Occurred()) return py::fetched();
  return models::to_value(json_reader::DateTime{seconds, static_cast<std::uint32_t>(nanos)});
}

// extract(kind, value): one enumeration argument extraction, given back as int
// (or list of int); the note names the argument.
PyResult<Ref> probe_extract(std::string kind, PyObject* value) {
  if (kind == "mode") {
    auto v = OZ_TRY(py::extract<am::DBClusterModeModel>(value, "mode"));
    // The cast selects the integer overload; passing the enumeration itself would give back its
    // variant object.
    return models::to_value(static_cast<std::uint32_t>(v));
  }
  if (kind == "cpu_architectures") {
    auto v = OZ_TRY(py::extract<std::vector<am::DBCPUArchitectureModel>>(value, "cpu_architectures"));
    // The vector becomes a list whose items go through the enumeration overload, so each is the
    // cached variant object of its class.
    return models::to_value(v);
  }
  return py::value_error("unknown kind " + kind);
}

// A model class with one settable attribute, for the setter frame of a
// property row.
struct Note {
  std::string text;
};

void set_text(Note& note, std::string text) { note.text = std::move(text); }

models::ModelClass<Note>& note_class() {
  // Made on the first call and never deleted. The spec inside holds pointers to the object itself
  // and to its registry, so it must stay at one address for as long as the type lives. No
  // constructor row is given, so Python code gets a Note only through note().
  static auto* cls = new models::ModelClass<Note>(
      models::ClassDesc<Note>{"Note", nullptr, {py::property<&models::field<&Note::text>, &set_text>("text")}});
  return *cls;
}

// note(text): a new Note.
PyResult<Ref> probe_note(std::string text) { return note_class().wrap(Note{std::move(text)}); }

// Argument names pair by position with the C++ parameters of each function, so a parameter added
// or moved there needs the same change here.
const py::Row kFunctions[] = {
    py::function<&probe_record>("record", {"kind", "text"}),
    py::function<&probe_query_info>("query_info", {"data", py::opt("status"), py::opt("with_info", "True")}),
    py::function<&probe_sample>("sample", {"kind"}),
    py::function<&probe_datetime>("datetime", {"seconds", "nanos"}),
    py::function<&probe_extract>("extract", {"kind", "value"}),
    py::function<&probe_note>("note", {"text"}),
};

// Objects made here must be of the module's very classes.
int probe_exec(PyObject* module) {
  Ref oz = Ref::steal(PyImport_ImportModule("ostrel_zurud"));
  if (!oz) return -1;
  // Adoption has to come before any conversion: a class whose cell is still empty would make a
  // second type of its own on first use, and its objects would fail isinstance checks against the
  // module's class.
  for (const auto& c : models::classes()) {
    Ref type = Ref::steal(PyObject_GetAttrString(oz.get(), c.name));
    if (!type) return -1;
    if (auto r = c.adopt(reinterpret_cast<PyTypeObject*>(type.get())); !r) {
      // A nonzero return from an exec function must leave a Python exception set, so the held
      // error is put back first.
      std::move(r.error()).restore();
      return -1;
    }
  }
  if (auto r = models::init_conversions(); !r) {
    std::move(r.error()).restore();
    return -1;
  }
  if (auto r = py::add_functions(module, kFunctions); !r) {
    std::move(r.error()).restore();
    return -1;
  }
  return 0;
}

int probe_exec_entry(PyObject* m) { return py::module_exec<&probe_exec>(m); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec_entry)}, {0, nullptr}};
// Multi-phase initialisation needs a size that is not negative; 0 means no per-module state. The
// method table is null because probe_exec adds the functions.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_oz_models_probe", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

// The import system finds this symbol by name, "PyInit_" followed by the module's name, hence the
// double underscore. It returns just the definition; probe_exec runs later, once the module object
// exists.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__oz_models_probe(void) {
  return PyModuleDef_Init(&kModule);
}
