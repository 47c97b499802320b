#pragma once
// The two borderless tables every listing and details command prints, and
// the texts of the values in their cells.
//
// Columns are as wide as their widest cell in display columns, cells are
// left-aligned with one space of padding on each side, nothing is cut or
// wrapped. A cell holding line breaks spans several lines; its row's other
// cells stay on the first. Every cell line is escaped for the terminal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"

namespace client_cli {

class Table {
 public:
  // A list table: a header row of column titles, then one row per record.
  static Table list(std::vector<std::string> titles);
  // A detail table: (label, value) rows, no header.
  static Table detail();

  Table& row(std::vector<std::string> cells);
  Table& row(std::string label, std::string value) { return row(std::vector<std::string>{std::move(label), std::move(value)}); }
  bool empty() const { return rows_.empty(); }

  // The lines joined by line feeds, without a final one.
  std::string render() const;

 private:
  std::optional<std::vector<std::string>> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Cell texts.
std::string uuid_text(const contract_utils::Uuid& id);
// "2025-03-01 14:05:09.120 UTC": fraction only when not zero, 3, 6 or 9 digits.
std::string time_text(const json_reader::DateTime& t);
std::string yes_no(bool b);
std::string optional_text(const std::optional<std::string>& s);

}  // namespace client_cli
