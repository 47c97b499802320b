/*
 * Turns the text of six query settings into enum values. Each parse function holds its own table
 * of names and hands it to one shared lookup, along with a written list of the names it accepts. A
 * refusal comes back as text in the result beside an empty value, not as an exception.
 */
#include "ostrel_zurud/query_settings/values.hpp"

#include <array>

namespace ostrel_zurud::query_settings {
namespace {

// Compares the whole text exactly, so `gpu` is found while `GPU` or `gpu ` with a trailing space
// is refused.
template <class E, std::size_t N>
Choice<E> match(std::string_view text, const std::array<std::pair<std::string_view, E>, N>& table,
                std::string_view listed) {
  for (const auto& [name, value] : table)
    if (name == text) return {value, {}};
  // `parse_planner("fast")` gives: expected one of {'auto', 'naive', 'miso'}, got fast. `listed`
  // is not built from the table, so a name added to a table has to be added to its list as well.
  return {std::nullopt, "expected one of {" + std::string(listed) + "}, got " + std::string(text)};
}

}  // namespace

Choice<Engine> parse_engine(std::string_view text) {
  // The size must equal the number of rows: a larger one compiles, and its spare rows would have
  // an empty name that an empty text matches.
  static constexpr std::array<std::pair<std::string_view, Engine>, 4> kTable{{
      {"auto", Engine::Auto}, {"in-memory", Engine::InMemory}, {"streaming", Engine::Streaming}, {"gpu", Engine::Gpu}}};
  return match(text, kTable, "'auto', 'in-memory', 'streaming', 'gpu'");
}

Choice<ExecuteUntil> parse_execute_until(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, ExecuteUntil>, 3> kTable{
      {{"ir", ExecuteUntil::Ir}, {"physical", ExecuteUntil::Physical}, {"execute", ExecuteUntil::Execute}}};
  // This list starts with `execute`, the table's last row; the order shapes the message alone.
  return match(text, kTable, "'execute', 'ir', 'physical'");
}

Choice<SingleWorkerOps> parse_single_worker_ops(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, SingleWorkerOps>, 3> kTable{
      {{"auto", SingleWorkerOps::Auto}, {"allow", SingleWorkerOps::Allow}, {"forbid", SingleWorkerOps::Forbid}}};
  return match(text, kTable, "'auto', 'allow', 'forbid'");
}

Choice<Planner> parse_planner(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Planner>, 3> kTable{
      {{"auto", Planner::Auto}, {"naive", Planner::Naive}, {"miso", Planner::Miso}}};
  return match(text, kTable, "'auto', 'naive', 'miso'");
}

Choice<ShuffleFormat> parse_shuffle_format(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, ShuffleFormat>, 3> kTable{
      {{"auto", ShuffleFormat::Auto}, {"ipc", ShuffleFormat::Ipc}, {"parquet", ShuffleFormat::Parquet}}};
  return match(text, kTable, "'auto', 'ipc', 'parquet'");
}

Choice<ShuffleCompression> parse_shuffle_compression(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, ShuffleCompression>, 4> kTable{
      {{"auto", ShuffleCompression::Auto},
       {"lz4", ShuffleCompression::Lz4},
       {"zstd", ShuffleCompression::Zstd},
       {"uncompressed", ShuffleCompression::Uncompressed}}};
  return match(text, kTable, "'auto', 'lz4', 'zstd', 'uncompressed'");
}

}  // namespace ostrel_zurud::query_settings
