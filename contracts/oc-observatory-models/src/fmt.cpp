/*
 * Writes plan text through sinks that can be stacked: the indenting and the escaping writer each
 * change the text they are given and pass it to an inner sink. Every helper reports failure
 * through its WriteResult, and OZ_TRY stops at the first failed write, so output already sent
 * stays sent. The list, pair and partitioning helpers build their text from such writes and work
 * with any sink.
 */
#include "oc_observatory_models/fmt.hpp"

#include <algorithm>
#include <array>

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace oc_observatory_models::fmt {

// Encodes c as one to four UTF-8 bytes and sends them in a single write. For example 0xE9 is below
// 0x800 and becomes 0xC3 0xA9. Expects a Unicode scalar value.
WriteResult TextSink::write_char(char32_t c) {
  char buf[4];
  std::size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c), n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xc0 | (c >> 6)), buf[1] = static_cast<char>(0x80 | (c & 0x3f)), n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xe0 | (c >> 12)), buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    buf[2] = static_cast<char>(0x80 | (c & 0x3f)), n = 3;
  } else {
    buf[0] = static_cast<char>(0xf0 | (c >> 18)), buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f)), buf[3] = static_cast<char>(0x80 | (c & 0x3f)), n = 4;
  }
  return write_str(std::string_view(buf, n));
}

namespace {
WriteResult spaces(TextSink& out, std::size_t n) {
  static constexpr auto kSpaces = [] {
    std::array<char, IndentWriter::kMaxIndent> s{};
    s.fill(' ');
    return s;
  }();
  // Clipping keeps the view inside kSpaces, which holds exactly kMaxIndent characters.
  n = std::min(n, IndentWriter::kMaxIndent);
  if (n == 0) return {};
  return out.write_str(std::string_view(kSpaces.data(), n));
}
}  // namespace

// Cuts the text after each newline and indents each piece that starts a line. Only the first piece
// can continue an open line. With width 2, level 1 and a fresh line, "a\nb" gives "  a\n" and "
// b".
WriteResult IndentWriter::pieces(std::string_view text) {
  bool first = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto piece = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(piece.size());
    // The level is capped before the multiplication to keep the product small; spaces then caps
    // the result.
    if (!(first && !at_line_start_)) OZ_TRY(spaces(inner_, std::size_t{width_} * std::min(level_, IndentWriter::kMaxIndent)));
    OZ_TRY(inner_.write_str(piece));
    at_line_start_ = piece.back() == '\n';
    first = false;
  }
  return {};
}

// A level change since the last write ends an open line first, even when the text is empty.
WriteResult IndentWriter::write_str(std::string_view text) {
  const bool differed = level_ != previous_level_;
  previous_level_ = level_;
  if (differed && !at_line_start_) {
    OZ_TRY(inner_.write_str("\n"));
    at_line_start_ = true;
  }
  return pieces(text);
}

// Sends unescaped runs whole and replaces single bytes between them; a newline becomes \l, the DOT
// mark for a left-aligned line.
WriteResult DotEscapeWriter::write_str(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* rep = c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\l" : nullptr;
    if (!rep) continue;
    if (i > start) OZ_TRY(inner_.write_str(text.substr(start, i - start)));
    OZ_TRY(inner_.write_str(rep));
    start = i + 1;
  }
  if (start < text.size()) OZ_TRY(inner_.write_str(text.substr(start)));
  return {};
}

std::string quoted(std::string_view text) { return contract_utils::quote_debug(text); }

WriteResult write_list(TextSink& out, const StringList& items) {
  OZ_TRY(out.write_str("["));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) OZ_TRY(out.write_str(", "));
    OZ_TRY(out.write_str(items[i]));
  }
  return out.write_str("]");
}

WriteResult write_quoted_list(TextSink& out, const StringList& items) {
  OZ_TRY(out.write_str("["));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) OZ_TRY(out.write_str(", "));
    OZ_TRY(out.write_str(quoted(items[i])));
  }
  return out.write_str("]");
}

// With limit 2, three items give "[a, b, ..]" while two give "[a, b]".
WriteResult write_truncated_list(TextSink& out, const StringList& items, std::size_t limit) {
  OZ_TRY(out.write_str("["));
  const std::size_t n = std::min(items.size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) OZ_TRY(out.write_str(", "));
    OZ_TRY(out.write_str(items[i]));
  }
  return out.write_str(items.size() > limit ? ", ..]" : "]");
}

WriteResult write_bool_list(TextSink& out, const std::vector<bool>& items) {
  OZ_TRY(out.write_str("["));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) OZ_TRY(out.write_str(", "));
    OZ_TRY(out.write_str(items[i] ? "true" : "false"));
  }
  return out.write_str("]");
}

WriteResult write_pair(TextSink& out, std::int64_t offset, std::uint64_t len) {
  OZ_TRY(out.write_str("("));
  OZ_TRY(out.write_str(std::to_string(offset)));
  OZ_TRY(out.write_str(", "));
  OZ_TRY(out.write_str(std::to_string(len)));
  return out.write_str(")");
}

WriteResult write_partitioning(TextSink& out, const PartitioningModel& p) {
  if (p.kind == PartitioningModel::Kind::Hash) {
    OZ_TRY(out.write_str("Hash "));
    return out.write_str(p.by);
  }
  return out.write_str(p.name());
}

}  // namespace oc_observatory_models::fmt
