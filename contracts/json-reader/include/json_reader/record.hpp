#pragma once
// Records read from a field table. A table names the record, lists its fields
// in declaration order (key, aliases, presence, decoder) and says whether the
// positional array form is accepted. The rules are the same for every record:
//
// - object form: keys matched byte for byte; unknown keys skipped whatever
//   their value; a known key met twice fails with "duplicate field `k`" before
//   its second value is looked at; after the closing brace, the fields not seen
//   are settled in declaration order (optional: none; defaulted: its default;
//   required: "missing field `k`");
// - array form: the fields in declaration order, every one present (a
//   defaulted field may be cut off); a shorter array fails with "invalid length
//   n, expected struct R with k elements", a longer one with "trailing
//   characters";
// - any other value: "invalid type: …, expected struct R".
//
// Merged and flattened records read their own keys at once and set every other
// key aside with its value uncaptured; their parts are then read from that
// buffer by the same tables (`PartReader`), with the buffered enum rules.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract_utils/try.hpp"
#include "json_reader/reader.hpp"

namespace json_reader {

enum class Presence { Required, Optional, Defaulted };

template <class T>
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  std::function<Status(Reader&, T&)> read;
  std::function<void(T&)> fill_default;  // Presence::Defaulted only
  std::vector<std::string_view> aliases;
};

template <class T>
struct RecordSpec {
  std::string expecting;  // "struct WorkspaceModel"
  std::vector<Field<T>> fields;
  bool positional = true;

  // -1 when the key names no field.
  int find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) return static_cast<int>(i);
      for (auto a : fields[i].aliases)
        if (a == key) return static_cast<int>(i);
    }
    return -1;
  }
};

namespace detail {

template <class M, class F>
Status assign(Reader& r, M& target, F& read) {
  target = OZ_TRY(read(r));
  return {};
}

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t found, std::string_view expecting, std::size_t count);

}  // namespace detail

// A required field: `read(Reader&)` gives a `Result<M>` stored in `member`.
template <class T, class M, class F>
Field<T> required(std::string_view key, M T::*member, F read) {
  return Field<T>{key, Presence::Required, [member, read](Reader& r, T& t) mutable { return detail::assign(r, t.*member, read); }, {}, {}};
}

// An optional field: null and absence give none; other values go to `read`.
template <class T, class M, class F>
Field<T> optional(std::string_view key, std::optional<M> T::*member, F read) {
  return Field<T>{key, Presence::Optional,
                  [member, read](Reader& r, T& t) mutable -> Status {
                    if (r.peek() == Token::Null) {
                      t.*member = std::nullopt;
                      return r.parse_null();
                    }
                    t.*member = OZ_TRY(read(r));
                    return {};
                  },
                  {}, {}};
}

// A field that takes `fallback` when absent; null is handed to `read`.
template <class T, class M, class F>
Field<T> defaulted(std::string_view key, M T::*member, F read, M fallback) {
  return Field<T>{key, Presence::Defaulted, [member, read](Reader& r, T& t) mutable { return detail::assign(r, t.*member, read); },
                  [member, fallback](T& t) { t.*member = fallback; }, {}};
}

template <class T>
Field<T> with_aliases(Field<T> f, std::vector<std::string_view> aliases) {
  f.aliases = std::move(aliases);
  return f;
}

// Settles the fields not seen; `line` and `column` are where the record ended.
template <class T>
Status settle(const RecordSpec<T>& spec, const std::vector<bool>& seen, T& rec, std::size_t line, std::size_t column) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (seen[i]) continue;
    const auto& f = spec.fields[i];
    if (f.presence == Presence::Required) return tl::unexpected(Error{detail::missing_field(f.key), line, column});
    if (f.presence == Presence::Defaulted) f.fill_default(rec);
  }
  return {};
}

template <class T>
Result<T> read_record_object(Reader& r, const RecordSpec<T>& spec) {
  OZ_TRY(r.begin_object());
  T rec{};
  std::vector<bool> seen(spec.fields.size(), false);
  for (;;) {
    auto key = OZ_TRY(r.next_key());
    if (!key) break;
    const int idx = spec.find(*key);
    if (idx < 0) {
      OZ_TRY(r.skip_value());
      continue;
    }
    if (seen[idx]) return tl::unexpected(r.error(detail::duplicate_field(spec.fields[idx].key)));
    seen[idx] = true;
    OZ_TRY(spec.fields[idx].read(r, rec));
  }
  OZ_TRY(settle(spec, seen, rec, r.line(), r.column()));
  return rec;
}

template <class T>
Result<T> read_record_array(Reader& r, const RecordSpec<T>& spec) {
  OZ_TRY(r.begin_array());
  T rec{};
  bool ended = false;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const auto& f = spec.fields[i];
    if (!ended) {
      auto more = OZ_TRY(r.next_element());
      ended = !more;
    }
    if (ended) {
      if (f.presence == Presence::Defaulted) {
        f.fill_default(rec);
        continue;
      }
      return tl::unexpected(r.error(detail::invalid_length(i, spec.expecting, spec.fields.size())));
    }
    OZ_TRY(f.read(r, rec));
  }
  if (!ended) {
    auto more = OZ_TRY(r.next_element());
    if (more) return tl::unexpected(r.peek_error("trailing characters"));
  }
  return rec;
}

template <class T>
Result<T> read_record(Reader& r, const RecordSpec<T>& spec) {
  switch (r.peek()) {
    case Token::BeginObject: return read_record_object(r, spec);
    case Token::BeginArray:
      if (spec.positional) return read_record_array(r, spec);
      [[fallthrough]];
    default: return tl::unexpected(r.invalid_type(spec.expecting));
  }
}

// One key of a merged or flattened object, set aside with its value.
struct BufferedEntry {
  std::string key;
  Captured value;
  bool taken = false;
};

// Reads the parts of a merged record from the entries set aside.
class PartReader {
 public:
  PartReader(const Reader& origin, std::vector<BufferedEntry>& buffer, std::size_t end_line, std::size_t end_column)
      : origin_(origin), buffer_(buffer), end_line_(end_line), end_column_(end_column) {}

  // Takes the entries whose keys the part knows, in buffer order, and reads
  // them by the part's table; the rest stay for the next part.
  template <class P>
  Result<P> read(const RecordSpec<P>& spec) {
    P rec{};
    std::vector<bool> seen(spec.fields.size(), false);
    for (auto& entry : buffer_) {
      if (entry.taken) continue;
      const int idx = spec.find(entry.key);
      if (idx < 0) continue;
      entry.taken = true;
      Reader value = origin_.replay(entry.value);
      if (seen[idx]) return tl::unexpected(Error{detail::duplicate_field(spec.fields[idx].key), entry.value.line, entry.value.column});
      seen[idx] = true;
      OZ_TRY(spec.fields[idx].read(value, rec));
    }
    OZ_TRY(settle(spec, seen, rec, end_line_, end_column_));
    return rec;
  }

 private:
  const Reader& origin_;
  std::vector<BufferedEntry>& buffer_;
  std::size_t end_line_;
  std::size_t end_column_;
};

// A record whose JSON object also holds the keys of other records beside its
// own (`own`). The value must be an object. Own keys are read as they come;
// the rest are captured, then `read_parts(PartReader&, T&)` fills the parts.
template <class T, class PartsFn>
Result<T> read_merged(Reader& r, const RecordSpec<T>& own, PartsFn&& read_parts) {
  if (r.peek() != Token::BeginObject) return tl::unexpected(r.invalid_type(own.expecting));
  OZ_TRY(r.begin_object());
  T rec{};
  std::vector<bool> seen(own.fields.size(), false);
  std::vector<BufferedEntry> buffer;
  for (;;) {
    auto key = OZ_TRY(r.next_key());
    if (!key) break;
    const int idx = own.find(*key);
    if (idx < 0) {
      auto value = OZ_TRY(r.capture());
      buffer.push_back(BufferedEntry{std::move(*key), value, false});
      continue;
    }
    if (seen[idx]) return tl::unexpected(r.error(detail::duplicate_field(own.fields[idx].key)));
    seen[idx] = true;
    OZ_TRY(own.fields[idx].read(r, rec));
  }
  OZ_TRY(settle(own, seen, rec, r.line(), r.column()));
  PartReader parts(r, buffer, r.line(), r.column());
  OZ_TRY(read_parts(parts, rec));
  return rec;
}

}  // namespace json_reader
