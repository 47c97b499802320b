/*
 * Exports schemas, arrays and whole readers through Arrow's C data and stream interfaces, sharing
 * the decoded buffers instead of copying them. Each exported struct points into a heap-allocated
 * private part that owns its strings, pointer lists and child structs, and its release callback
 * frees that part and clears `release`. Streams are built on the schema and batch exports, and an
 * array stays usable after its batch, reader and stream are gone. The stream callbacks turn errors
 * into codes and keep the text for the consumer to ask for.
 */
#include "arrow_ipc/c_export.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "layout.hpp"
#include "process_life/at_load.hpp"

namespace arrow_ipc {
namespace {

// ---------------------------------------------------------------- schemas

struct SchemaPrivate {
  std::string format;
  std::string name;
  std::string metadata;  // the C interface's binary encoding, empty for none
  std::vector<ArrowSchema*> children;
};

// The consumer may have moved a child out, which leaves its `release` null. The contents then
// belong to the consumer, but the child struct itself was allocated here and is still deleted. A
// second call finds `release` null and does nothing.
void release_schema(ArrowSchema* schema) {
  if (!schema || !schema->release) return;
  auto* p = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : p->children) {
    if (child->release) child->release(child);
    delete child;
  }
  if (schema->dictionary) {
    if (schema->dictionary->release) schema->dictionary->release(schema->dictionary);
    delete schema->dictionary;
  }
  delete p;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

// Writes a count, then each key and value behind its length, as int32_t in native byte order with
// no terminators. {{"k", "v"}} takes 4 + 4 + 1 + 4 + 1 = 14 bytes.
std::string encode_metadata(const KeyValueMetadata& metadata) {
  std::string out;
  if (metadata.empty()) return out;
  auto put = [&out](int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(static_cast<int32_t>(metadata.size()));
  for (const auto& [key, value] : metadata) {
    put(static_cast<int32_t>(key.size()));
    out += key;
    put(static_cast<int32_t>(value.size()));
    out += value;
  }
  return out;
}

// A null `name` is exported as null, while an empty one is exported as an empty string.
// `dictionary` is left null for export_field to fill in afterwards.
void fill_schema(ArrowSchema* out, std::string format, const std::string* name, const KeyValueMetadata& metadata,
                 int64_t flags, const std::vector<Field>& children) {
  auto* p = new SchemaPrivate;
  p->format = std::move(format);
  if (name) p->name = *name;
  p->metadata = encode_metadata(metadata);
  p->children.reserve(children.size());
  for (const Field& child : children) {
    auto* c = new ArrowSchema;
    export_field(child, c);
    p->children.push_back(c);
  }
  // These pointers lead into `p`, so they are taken once its strings and child list are final; a
  // later change to either could move the text.
  out->format = p->format.c_str();
  out->name = name ? p->name.c_str() : nullptr;
  out->metadata = p->metadata.empty() ? nullptr : p->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<int64_t>(p->children.size());
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = p;
}

// ---------------------------------------------------------------- arrays

struct ArrayPrivate {
  ArrayPtr data;  // keeps every buffer alive
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
};

// Deleting the private part drops this array's share of the data. Children hold shares of their
// own, so a child moved out survives its parent.
void release_array(ArrowArray* array) {
  if (!array || !array->release) return;
  auto* p = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : p->children) {
    if (child->release) child->release(child);
    delete child;
  }
  if (array->dictionary) {
    if (array->dictionary->release) array->dictionary->release(array->dictionary);
    delete array->dictionary;
  }
  delete p;
  array->release = nullptr;
  array->private_data = nullptr;
}

// `values` marks the dictionary values of a dictionary-encoded field, which
// are laid out by the field's value type.
bool has_validity(const Field& field, bool values) {
  if (field.dictionary && !values) return true;
  return detail::traits_of(field.type.id).validity;
}

// A dictionary-encoded field is exported in two passes over the same Field: first the indices,
// then with `values` set the dictionary, which is where the value type and its children apply.
void export_field_array(const Field& field, const ArrayPtr& data, ArrowArray* out, bool values = false) {
  bool indices = field.dictionary && !values;
  auto* p = new ArrayPrivate;
  p->data = data;
  bool validity = has_validity(field, values);
  p->buffers.reserve(data->buffers.size());
  for (size_t i = 0; i < data->buffers.size(); ++i) {
    const Buffer& b = data->buffers[i];
    if (i == 0 && validity) {
      // Without nulls the bitmap is not needed, whatever the peer sent.
      p->buffers.push_back(data->null_count > 0 ? b.data() : nullptr);
    } else {
      // Empty buffers get a real pointer; an empty offsets buffer becomes
      // the single zero offset the C interface requires.
      p->buffers.push_back(b.empty() ? Buffer::zeros() : b.data());
    }
  }
  if (!indices) {  // the children of indices are those of the dictionary values
    p->children.reserve(data->children.size());
    for (size_t i = 0; i < data->children.size(); ++i) {
      auto* c = new ArrowArray;
      // Children are matched to the type's by position, so the data must not have more of them
      // than the type.
      export_field_array(field.type.children[i], data->children[i], c);
      p->children.push_back(c);
    }
  }
  out->length = data->length;
  out->null_count = data->null_count;
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(p->buffers.size());
  out->n_children = static_cast<int64_t>(p->children.size());
  out->buffers = p->buffers.empty() ? nullptr : p->buffers.data();
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = p;
  if (indices && data->dictionary) {
    out->dictionary = new ArrowArray;
    // `values` keeps this call from taking the index path again.
    export_field_array(field, data->dictionary, out->dictionary, true);
  }
}

// ---------------------------------------------------------------- streams

struct StreamPrivate {
  std::unique_ptr<RecordBatchReader> reader;
  // The last error's text: `message`, or a fixed text where there was no
  // memory to make one. A failed allocation here would leave the callback
  // into the consumer's C frames, which end the process on it.
  std::string message;
  const char* last_error = nullptr;

  // `last_error` points into `message`, so a text handed out earlier is good only until the next
  // failure or the release of the stream.
  int fail(int code, std::string text) {
    message = std::move(text);
    last_error = message.empty() ? nullptr : message.c_str();
    return code;
  }
  // Takes a string literal and allocates nothing, as memory has just run out.
  int fail_for_memory(const char* text) {
    last_error = text;
    return 12;  // ENOMEM
  }
};

// The consumer reads the error as a C string, which would end at the first NUL byte.
std::string escape_nul(const std::string& text) {
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  for (char c : text) {
    if (c == '\0') out += "\\x00";  // as quote_debug writes it
    else out += c;
  }
  return out;
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* p = static_cast<StreamPrivate*>(stream->private_data);
  try {
    SchemaPtr schema = p->reader->schema();
    if (!schema) {
      if (auto e = p->reader->schema_error()) return p->fail(e->errno_code(), escape_nul(e->text()));
      return p->fail(22, "Invalid argument error: the stream has no schema");
    }
    export_schema(*schema, out);
    return 0;
  } catch (const std::bad_alloc&) {
    return p->fail_for_memory("Memory error: out of memory while exporting the schema");
  }
}

// Fills `out` with a batch or, at the end, with zeros; on an error it returns the code and leaves
// `out` alone. A success does not clear the text of an earlier error.
int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* p = static_cast<StreamPrivate*>(stream->private_data);
  try {
    auto next = p->reader->next();
    if (!next) return p->fail(next.error().errno_code(), escape_nul(next.error().text()));
    if (!*next) {
      std::memset(out, 0, sizeof *out);  // the end: a released array
      return 0;
    }
    export_record_batch(**next, out);
    return 0;
  } catch (const std::bad_alloc&) {
    return p->fail_for_memory("Memory error: out of memory while exporting a batch");
  }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  return static_cast<StreamPrivate*>(stream->private_data)->last_error;
}

void stream_release(ArrowArrayStream* stream) {
  if (!stream || !stream->release) return;
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
  stream->private_data = nullptr;
}

}  // namespace

// For a dictionary-encoded field the outer schema describes the indices and carries the name,
// metadata and nullability, and the attached one describes the values, with no name and always
// nullable. A utf8 column with int8 indices gives "c" outside and "u" inside.
void export_field(const Field& field, ArrowSchema* out) {
  int64_t flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
  if (field.type.id == TypeId::Map && field.type.keys_sorted) flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  if (!field.dictionary) {
    fill_schema(out, format_string(field.type), &field.name, field.metadata, flags, field.type.children);
    return;
  }
  if (field.dictionary->ordered) flags |= ARROW_FLAG_DICTIONARY_ORDERED;
  flags &= ~int64_t{ARROW_FLAG_MAP_KEYS_SORTED};  // belongs to the values
  fill_schema(out, format_string(field.dictionary->index_type), &field.name, field.metadata, flags, {});
  auto* dict = new ArrowSchema;
  int64_t value_flags = ARROW_FLAG_NULLABLE;
  if (field.type.id == TypeId::Map && field.type.keys_sorted) value_flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  fill_schema(dict, format_string(field.type), nullptr, {}, value_flags, field.type.children);
  out->dictionary = dict;
}

void export_schema(const Schema& schema, ArrowSchema* out) {
  fill_schema(out, "+s", &OZ_AT_LOAD(std::string()), schema.metadata, 0, schema.fields);
}

void export_array(const Field& field, const ArrayPtr& array, ArrowArray* out) {
  export_field_array(field, array, out);
}

// The batch becomes a struct array without nulls. Its one buffer is the absent validity bitmap,
// and its own `data` stays empty since the columns' arrays hold the shares.
void export_record_batch(const RecordBatch& batch, ArrowArray* out) {
  auto* p = new ArrayPrivate;
  p->buffers.push_back(nullptr);
  p->children.reserve(batch.columns.size());
  for (size_t i = 0; i < batch.columns.size(); ++i) {
    auto* c = new ArrowArray;
    export_field_array(batch.schema->fields[i], batch.columns[i], c);
    p->children.push_back(c);
  }
  out->length = batch.length;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = 1;
  out->n_children = static_cast<int64_t>(p->children.size());
  out->buffers = p->buffers.data();
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = p;
}

void export_stream(std::unique_ptr<RecordBatchReader> reader, ArrowArrayStream* out) {
  auto* p = new StreamPrivate;
  p->reader = std::move(reader);
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = stream_release;
  out->private_data = p;
}

}  // namespace arrow_ipc
