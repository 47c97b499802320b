#pragma once
// The counters of one physical-plan node, as the host library samples them
// and as the update report carries them: the plan records read them from
// MessagePack, the report writes them as JSON, both under these names.

#include <cstdint>

namespace api_models {

struct NodeCounters {
  std::uint64_t phys_node_key = 0;
  std::uint64_t total_polls = 0;
  std::uint64_t total_stolen_polls = 0;
  std::uint64_t total_poll_time_ns = 0;
  std::uint64_t max_poll_time_ns = 0;
  std::uint64_t total_state_updates = 0;
  std::uint64_t total_state_update_time_ns = 0;
  std::uint64_t max_state_update_time_ns = 0;
  std::uint64_t morsels_sent = 0;
  std::uint64_t rows_sent = 0;
  std::uint64_t largest_morsel_sent = 0;
  std::uint64_t morsels_received = 0;
  std::uint64_t rows_received = 0;
  std::uint64_t largest_morsel_received = 0;
  std::uint64_t io_total_active_ns = 0;
  std::uint64_t io_total_bytes_requested = 0;
  std::uint64_t io_total_bytes_received = 0;
  std::uint64_t io_total_bytes_sent = 0;
  std::uint64_t total_time_ns = 0;
  friend bool operator==(const NodeCounters&, const NodeCounters&) = default;
};

}  // namespace api_models
