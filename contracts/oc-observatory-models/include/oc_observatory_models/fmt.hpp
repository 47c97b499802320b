#pragma once
// Text sinks and the small value forms shared by the plan text and the DOT
// graph. Every write returns success or the sink's failure; renderers stop at
// the first failure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "oc_observatory_models/plan_values.hpp"

namespace oc_observatory_models::fmt {

struct SinkError {
  std::string message;
  const std::string& text() const { return message; }
};
using WriteResult = tl::expected<void, SinkError>;

class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual WriteResult write_str(std::string_view text) = 0;
  WriteResult write_char(char32_t c);
};

class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  WriteResult write_str(std::string_view text) override {
    out_.append(text);
    return {};
  }

 private:
  std::string& out_;
};

// Indents the lines it starts by width x level spaces; a level change while a
// line is open starts a new line. Indentation is capped at kMaxIndent columns
// so that very deep plans give output linear in their node count.
class IndentWriter final : public TextSink {
 public:
  static constexpr std::size_t kMaxIndent = 1024;
  explicit IndentWriter(TextSink& inner, unsigned width = 2) : inner_(inner), width_(width) {}
  WriteResult write_str(std::string_view text) override;
  void set_level(std::size_t level) {
    previous_level_ = level_;
    level_ = level;
  }
  std::size_t level() const { return level_; }

 private:
  WriteResult pieces(std::string_view text);
  TextSink& inner_;
  std::size_t level_ = 0;
  unsigned width_;
  std::size_t previous_level_ = 0;
  bool at_line_start_ = true;
};

// Escapes for a double-quoted DOT string: backslash, double quote, and line
// feed (as the left-justified break \l).
class DotEscapeWriter final : public TextSink {
 public:
  explicit DotEscapeWriter(TextSink& inner) : inner_(inner) {}
  WriteResult write_str(std::string_view text) override;

 private:
  TextSink& inner_;
};

WriteResult write_list(TextSink& out, const StringList& items);
WriteResult write_quoted_list(TextSink& out, const StringList& items);
WriteResult write_truncated_list(TextSink& out, const StringList& items, std::size_t limit = 4);
WriteResult write_bool_list(TextSink& out, const std::vector<bool>& items);
WriteResult write_pair(TextSink& out, std::int64_t offset, std::uint64_t len);
WriteResult write_partitioning(TextSink& out, const PartitioningModel& p);
// The quoted text form: double quotes, escapes for \\ \" \t \r \n \0, other
// non-printable characters as \u{hex}.
std::string quoted(std::string_view text);

}  // namespace oc_observatory_models::fmt
