/*
 * Walks an exported Arrow array side by side with its schema and stops the process at the first
 * broken promise. walk checks the rules common to all layouts, then the validity bitmap, then
 * either the dictionary indices or the buffers that the format string calls for, and last the
 * children by recursion. Memory is touched through read, which adds each byte to sink_, or through
 * value, which loads a typed element.
 */
#include "oz_test/export_consumer.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace oz_test {
namespace {

// Traps instead of using assert, so the checks also hold in builds with NDEBUG.
void require(bool ok) {
  if (!ok) __builtin_trap();
}

// memcpy keeps the load valid for unaligned buffers. The index counts in units of T, which lets
// walk address the parts of a larger record.
template <class T>
T value(const void* buffer, int64_t i) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(buffer) + i * static_cast<int64_t>(sizeof(T)), sizeof v);
  return v;
}

// Gives the bytes per value, or 0 where values have no fixed byte width, which sends walk on to
// its other branches. Booleans are packed as bits and handled before this is asked.
int64_t fixed_width(const char* f) {
  switch (f[0]) {
    case 'c': case 'C': return 1;
    case 's': case 'S': case 'e': return 2;
    case 'i': case 'I': case 'f': return 4;
    case 'l': case 'L': case 'g': return 8;
    case 'w': return std::strtoll(f + 2, nullptr, 10);
    case 'd': {
      // "d:10,2" has a single comma, so both searches meet and the width is the default 128 bits,
      // 16 bytes. "d:10,2,256" has two, and 256 / 8 gives 32.
      const char* last = std::strrchr(f, ',');
      const char* first = std::strchr(f, ',');
      return last != first ? std::strtoll(last + 1, nullptr, 10) / 8 : 16;
    }
    case 't':
      if (f[1] == 'd') return f[2] == 'D' ? 4 : 8;
      if (f[1] == 't') return (f[2] == 's' || f[2] == 'm') ? 4 : 8;
      if (f[1] == 's' || f[1] == 'D') return 8;
      if (f[1] == 'i') return f[2] == 'M' ? 4 : f[2] == 'D' ? 8 : 16;
      return 0;
    default: return 0;
  }
}

}  // namespace

void ExportConsumer::read(const void* buffer, int64_t byte) {
  require(buffer != nullptr);
  sink_ += static_cast<const uint8_t*>(buffer)[byte];
}

// Value i lies between entries i and i + 1, so length + 1 offsets are read. With `data` null only
// order and limit are checked, which is what lists need.
template <class T>
void ExportConsumer::offsets(const ArrowArray* a, int64_t limit_bytes, const void* data) {
  for (int64_t i = 0; i < a->length; ++i) {
    T begin = value<T>(a->buffers[1], i), end = value<T>(a->buffers[1], i + 1);
    require(0 <= begin && begin <= end && end <= limit_bytes);
    if (data && end > begin) {
      read(data, begin);
      read(data, end - 1);
    }
  }
}

void ExportConsumer::walk(const ArrowSchema* schema, const ArrowArray* a) {
  // The rest of the method indexes from 0 and never adds a->offset, so a non-zero offset must be
  // refused here.
  require(a->offset == 0 && a->length >= 0 && schema->n_children == a->n_children);
  const char* f = schema->format;
  // Unions and run-end encoded arrays have no validity bitmap, so buffers[0] must not be read as
  // one.
  bool union_or_ree = f[0] == '+' && (f[1] == 'u' || f[1] == 'r');
  if (a->null_count > 0 && f[0] != 'n' && !union_or_ree) {
    read(a->buffers[0], (a->length - 1) / 8);
    // Consumers trust the null count: it must be the bitmap's.
    const auto* bits = static_cast<const uint8_t*>(a->buffers[0]);
    int64_t nulls = 0;
    // A set bit means valid, lowest bit first, so the cleared bits are counted.
    for (int64_t i = 0; i < a->length; ++i) nulls += !((bits[i / 8] >> (i % 8)) & 1);
    require(nulls == a->null_count);
  }
  if (schema->dictionary) {
    require(a->dictionary != nullptr);
    int64_t w = fixed_width(f), n = a->dictionary->length;
    for (int64_t i = 0; i < a->length; ++i) {
      // The index under a null slot may hold anything, so it is not checked.
      if (a->null_count > 0 && !((static_cast<const uint8_t*>(a->buffers[0])[i / 8] >> (i % 8)) & 1)) continue;
      int64_t index = w == 1 ? value<int8_t>(a->buffers[1], i)
                      : w == 2 ? value<int16_t>(a->buffers[1], i)
                      : w == 4 ? value<int32_t>(a->buffers[1], i)
                               : value<int64_t>(a->buffers[1], i);
      // Upper-case formats are unsigned but were loaded as signed. For 'C', the byte 200 loads as
      // -56, and masking with 0xFF brings back 200. At 8 bytes the mask changes nothing, so an
      // index above INT64_MAX stays negative and fails the range check.
      if (f[0] >= 'A' && f[0] <= 'Z') index &= (w == 8 ? -1 : (int64_t{1} << (8 * w)) - 1);
      require(0 <= index && index < n);
    }
    walk(schema->dictionary, a->dictionary);
    return;
  }
  if (f[0] == 'b') {
    if (a->length > 0) read(a->buffers[1], (a->length - 1) / 8);
  } else if (int64_t w = fixed_width(f); w > 0) {
    if (a->length > 0) read(a->buffers[1], a->length * w - 1);
  } else if (f[0] == 'z' || f[0] == 'u' || f[0] == 'Z' || f[0] == 'U') {
    read(a->buffers[1], 0);
    // The interface does not carry the size of the data buffer, so there is no limit to pass;
    // touching the range ends is what reveals a short buffer.
    if (f[0] == 'z' || f[0] == 'u') offsets<int32_t>(a, INT64_MAX, a->buffers[2]);
    else offsets<int64_t>(a, INT64_MAX, a->buffers[2]);
  } else if (f[0] == 'v') {
    // Besides the data buffers there are the validity bitmap, the views and, at the end, the list
    // of data buffer sizes.
    int64_t n_data = a->n_buffers - 3;
    for (int64_t i = 0; i < a->length; ++i) {
      // A view is 16 bytes, read here as four int32 slots. View 2 has its size in slot 8, its
      // buffer index in slot 10 and its offset in slot 11.
      int32_t size = value<int32_t>(a->buffers[1], 4 * i);
      require(size >= 0);
      // Up to 12 bytes are stored inside the view itself, so there is no index or offset to
      // follow.
      if (size <= 12) continue;
      int32_t index = value<int32_t>(a->buffers[1], 4 * i + 2), off = value<int32_t>(a->buffers[1], 4 * i + 3);
      require(0 <= index && index < n_data && off >= 0);
      require(off + int64_t{size} <= value<int64_t>(a->buffers[a->n_buffers - 1], index));
      read(a->buffers[2 + index], off + size - 1);
    }
  } else if (f[0] == '+') {
    switch (f[1]) {
      case 'l': case 'm':
        if (a->length > 0 || a->buffers[1]) read(a->buffers[1], 0);
        offsets<int32_t>(a, a->children[0]->length, nullptr);
        if (f[1] == 'm') {
          // pyarrow aborts on a null among the entries or keys, wherever it lies.
          const ArrowArray* entries = a->children[0];
          const ArrowArray* keys = entries->children[0];
          // An array of null type has no bitmap and consists of nulls only, so as map keys it is
          // acceptable only when empty.
          const bool null_type = std::strcmp(schema->children[0]->children[0]->format, "n") == 0 &&
                                 !schema->children[0]->children[0]->dictionary;
          require(entries->null_count == 0 && keys->null_count == 0 && !(null_type && keys->length > 0));
        }
        break;
      case 'L':
        read(a->buffers[1], 0);
        offsets<int64_t>(a, a->children[0]->length, nullptr);
        break;
      case 'v':
        // Offsets of list views need not rise, so each offset and size pair is checked on its own.
        for (int64_t i = 0; i < a->length; ++i) {
          int64_t off = f[2] == 'l' ? value<int32_t>(a->buffers[1], i) : value<int64_t>(a->buffers[1], i);
          int64_t size = f[2] == 'l' ? value<int32_t>(a->buffers[2], i) : value<int64_t>(a->buffers[2], i);
          require(off >= 0 && size >= 0 && off + size <= a->children[0]->length);
        }
        break;
      case 'w':
        require(a->children[0]->length >= a->length * std::strtoll(f + 3, nullptr, 10));
        break;
      case 's':
        for (int64_t c = 0; c < a->n_children; ++c) require(a->children[c]->length >= a->length);
        break;
      case 'u': {
        // Maps a type id to its child's position, with -1 for ids not declared. "+ud:0,5" sends id
        // 0 to child 0 and id 5 to child 1.
        int8_t child_of[128];
        std::memset(child_of, -1, sizeof child_of);
        const char* p = f + 4;
        for (int8_t c = 0; *p; ++c) {
          child_of[std::strtol(p, const_cast<char**>(&p), 10)] = c;
          if (*p == ',') ++p;
        }
        for (int64_t i = 0; i < a->length; ++i) {
          int8_t id = value<int8_t>(a->buffers[0], i);
          // The sign is tested first, since a negative id would index before the table.
          require(id >= 0 && child_of[id] >= 0);
          int64_t child_length = a->children[child_of[id]]->length;
          // Dense unions name the child's row through an offset; sparse ones use the row number
          // itself.
          if (f[2] == 'd') {
            int32_t off = value<int32_t>(a->buffers[1], i);
            require(off >= 0 && off < child_length);
          } else {
            require(i < child_length);
          }
        }
        break;
      }
      case 'r': {
        const ArrowArray* ends = a->children[0];
        require(ends->null_count == 0 && a->children[1]->length >= ends->length);
        if (a->length > 0) {
          require(ends->length > 0);
          const char* ef = schema->children[0]->format;
          int64_t last = ef[0] == 's' ? value<int16_t>(ends->buffers[1], ends->length - 1)
                         : ef[0] == 'i' ? value<int32_t>(ends->buffers[1], ends->length - 1)
                                        : value<int64_t>(ends->buffers[1], ends->length - 1);
          // Run ends are cumulative, so the last one must reach the array's length: ends 3 and 5
          // cover at most 5 rows.
          require(last >= a->length);
        }
        break;
      }
      default:
        break;
    }
  }
  for (int64_t c = 0; c < a->n_children; ++c) walk(schema->children[c], a->children[c]);
}

}  // namespace oz_test
