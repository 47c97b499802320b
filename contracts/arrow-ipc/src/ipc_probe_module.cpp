// Test-only extension: drives the IPC reader from Python so that pyarrow can
// produce the inputs and check the exported streams.
//
//   decode_schema(data: bytes) -> PyCapsule "arrow_schema"
//   read_messages([(header: bytes, body: bytes), ...]) -> PyCapsule "arrow_array_stream"
//   read_stream(data: bytes) -> PyCapsule "arrow_array_stream"
//   drain(capsule) -> [(code, last_error or None, batch length or -1), ...]
//   checksummed_frame(codec: str, data: bytes) -> bytes
//
// Bodies are not copied: the buffers hold references to the bytes objects.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <lz4frame.h>
#include <zstd.h>

#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "arrow_ipc/c_export.hpp"
#include "arrow_ipc/decoder.hpp"
#include "arrow_ipc/readers.hpp"

namespace {

using arrow_ipc::Buffer;

// Drops its reference under the interpreter lock, from whichever thread the
// consumer releases the data on.
struct PyRef {
  PyObject* object;
  ~PyRef() {
    // PyGILState_Ensure works whether or not this thread already holds the lock, and Release puts
    // back the state it found. The decref has to sit between the two because it may free the bytes
    // object.
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(object);
    PyGILState_Release(state);
  }
};

// Returns false with a Python exception set, and writes `out` only on success. The buffer points
// into the bytes object's own storage, so it stays readable just as long as the reference taken
// here.
bool bytes_buffer(PyObject* object, Buffer* out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!PyBytes_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes");
    return false;
  }
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
  // This is the reference that ~PyRef gives back.
  Py_INCREF(object);
  // The shared_ptr remembers that it was built from a PyRef*, so the last copy to go runs ~PyRef
  // even though the pointer type is void.
  std::shared_ptr<const void> owner(new PyRef{object});
  *out = Buffer(std::move(owner), reinterpret_cast<const uint8_t*>(data), size);
  return true;
}

// The capsule owns the struct. A consumer that moved the stream out leaves `release` null, and
// then only the struct itself is left to free.
void stream_capsule_destructor(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!stream) {
    // A destructor has no caller to report to, so the exception from the failed lookup must not
    // stay set.
    PyErr_Clear();
    return;
  }
  if (stream->release) stream->release(stream);
  delete stream;
}

void schema_capsule_destructor(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (!schema) {
    PyErr_Clear();
    return;
  }
  if (schema->release) schema->release(schema);
  delete schema;
}

PyObject* raise(const arrow_ipc::Error& error) {
  // PyErr_SetString copies the text, so the temporary string may die at the end of this statement.
  // The null result lets callers write `return raise(...)`.
  PyErr_SetString(PyExc_ValueError, error.text().c_str());
  return nullptr;
}

// Takes over the reader: it moves into the exported stream, and the stream belongs to the capsule
// once that exists.
PyObject* stream_capsule(std::unique_ptr<arrow_ipc::RecordBatchReader> reader) {
  auto* stream = new ArrowArrayStream;
  arrow_ipc::export_stream(std::move(reader), stream);
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", stream_capsule_destructor);
  if (!capsule) {
    // Without a capsule its destructor never runs, so the stream is released and freed here. The
    // null capsule is still returned, with the exception PyCapsule_New set.
    stream->release(stream);
    delete stream;
  }
  return capsule;
}

PyObject* decode_schema(PyObject*, PyObject* arg) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "decode_schema() expects bytes");
    return nullptr;
  }
  if (PyBytes_AsStringAndSize(arg, &data, &size) < 0) return nullptr;
  // The span borrows the bytes of `arg`, which the caller keeps alive during the call, so no
  // reference is taken as bytes_buffer does.
  auto schema = arrow_ipc::decode_encapsulated_schema(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)));
  if (!schema) return raise(schema.error());
  auto* c_schema = new ArrowSchema;
  arrow_ipc::export_schema(**schema, c_schema);
  PyObject* capsule = PyCapsule_New(c_schema, "arrow_schema", schema_capsule_destructor);
  if (!capsule) {
    c_schema->release(c_schema);
    delete c_schema;
  }
  return capsule;
}

// The (header, body) pairs of a sequence.
bool message_list(PyObject* arg, std::vector<arrow_ipc::IpcMessage>* messages) {
  Py_ssize_t n = PySequence_Size(arg);
  if (n < 0) return false;
  messages->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // GetItem gives a new reference, while the "OO" below only borrows header and body from the
    // tuple. Both buffers must therefore hold their own references before `item` is dropped.
    PyObject* item = PySequence_GetItem(arg, i);
    if (!item) return false;
    PyObject* header = nullptr;
    PyObject* body = nullptr;
    // The order of the && chain matters: the header step appends the message and the body step
    // fills that same element. A failure may leave a half-filled message in the vector, which
    // read_messages discards with the rest.
    bool ok = PyArg_ParseTuple(item, "OO", &header, &body) && bytes_buffer(header, &messages->emplace_back().header) &&
              bytes_buffer(body, &messages->back().body);
    Py_DECREF(item);
    if (!ok) return false;
  }
  return true;
}

PyObject* read_messages(PyObject*, PyObject* arg) {
  std::vector<arrow_ipc::IpcMessage> messages;
  if (!message_list(arg, &messages)) return nullptr;
  std::unique_ptr<arrow_ipc::RecordBatchReader> reader;
  {
    auto opened = arrow_ipc::open_message_reader(std::move(messages));
    if (!opened) return raise(opened.error());
    reader = std::move(*opened);
  }
  return stream_capsule(std::move(reader));
}

PyObject* read_stream(PyObject*, PyObject* arg) {
  Buffer data;
  if (!bytes_buffer(arg, &data)) return nullptr;
  std::unique_ptr<arrow_ipc::RecordBatchReader> reader;
  {
    auto opened = arrow_ipc::open_stream_reader(std::move(data));
    if (!opened) return raise(opened.error());
    reader = std::move(*opened);
  }
  return stream_capsule(std::move(reader));
}

// Consumes the batches but leaves the stream itself to the capsule's destructor. Batches of 3 and
// 0 rows give [(0, None, 3), (0, None, 0)]: the end is an array with a null release, not an empty
// batch, and an error is recorded without stopping the loop.
PyObject* drain(PyObject*, PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!stream) return nullptr;
  if (!stream->release) {
    PyErr_SetString(PyExc_ValueError, "the stream was already released");
    return nullptr;
  }
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  // A bound keeps a stream whose errors never end from looping forever.
  for (int i = 0; i < 100000; ++i) {
    // Left uninitialised for get_next to fill. After an error its contents mean nothing, which is
    // why the code is tested before `array.release`.
    ArrowArray array;
    int code = stream->get_next(stream, &array);
    PyObject* item;
    if (code != 0) {
      const char* text = stream->get_last_error(stream);
      // "s" turns a null text into None and copies any other, so the entry outlives the next call
      // on the stream.
      item = Py_BuildValue("(isi)", code, text, -1);
    } else if (!array.release) {
      break;
    } else {
      item = Py_BuildValue("(iOL)", 0, Py_None, static_cast<long long>(array.length));
      array.release(&array);
    }
    if (!item || PyList_Append(out, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(out);
      return nullptr;
    }
    // PyList_Append took a reference of its own, so this one is given up.
    Py_DECREF(item);
  }
  return out;
}

// One frame of `data` ("zstd" or "lz4") that declares a checksum of its
// content, as another library's writer may make it: pyarrow's declare none.
PyObject* checksummed_frame(PyObject*, PyObject* args) {
  // "y#" writes a Py_ssize_t length, which relies on PY_SSIZE_T_CLEAN being defined before
  // Python.h. Both pointers borrow from `args`.
  const char* codec = nullptr;
  const char* data = nullptr;
  Py_ssize_t n = 0;
  if (!PyArg_ParseTuple(args, "sy#", &codec, &data, &n)) return nullptr;
  const size_t size = static_cast<size_t>(n);
  std::vector<char> out;
  size_t written = 0;
  const char* failed = nullptr;
  if (std::string_view(codec) == "zstd") {
    out.resize(ZSTD_compressBound(size));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) return PyErr_NoMemory();
    // The checksum is a context parameter, hence ZSTD_compress2, which honours the parameters set
    // on the context.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    written = ZSTD_compress2(cctx, out.data(), out.size(), data, size);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(written)) failed = ZSTD_getErrorName(written);
  } else if (std::string_view(codec) == "lz4") {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    // The bound depends on the preferences, so the compressing call must get the same ones.
    out.resize(LZ4F_compressFrameBound(size, &prefs));
    written = LZ4F_compressFrame(out.data(), out.size(), data, size, &prefs);
    if (LZ4F_isError(written)) failed = LZ4F_getErrorName(written);
  } else {
    failed = "expected the codec zstd or lz4";
  }
  if (failed) {
    PyErr_SetString(PyExc_ValueError, failed);
    return nullptr;
  }
  // `out` was sized for the worst case; only the first `written` bytes are the frame.
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(written));
}

PyMethodDef kMethods[] = {
    {"decode_schema", decode_schema, METH_O, "Decode an encapsulated Schema message into an arrow_schema capsule."},
    {"read_messages", read_messages, METH_O, "Read (header, body) message pairs as an arrow_array_stream capsule."},
    {"read_stream", read_stream, METH_O, "Read a contiguous IPC stream as an arrow_array_stream capsule."},
    {"drain", drain, METH_O, "Call get_next until the end; list of (code, last_error, length)."},
    {"checksummed_frame", checksummed_frame, METH_VARARGS,
     "One zstd or lz4 frame of the bytes that declares a checksum."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_oz_ipc_probe", "Test-only driver of the Arrow IPC reader.", -1, kMethods,
    nullptr,               nullptr,         nullptr,                                    nullptr,
};

}  // namespace

// The import system looks for PyInit_ followed by the module name, and that name starts with an
// underscore, hence two in a row.
PyMODINIT_FUNC PyInit__oz_ipc_probe() { return PyModule_Create(&kModule); }
