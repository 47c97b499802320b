#pragma once
// The settings and metadata of a submitted query as the scheduler and the
// control plane read them. Pure conversions; none can fail.

#include <optional>
#include <string>
#include <vector>

#include "ostrel_zurud/query_settings/values.hpp"
#include "protos_common/messages.hpp"

namespace ostrel_zurud::query_settings {

// Presence follows the value: optional parts that are present are written
// even when 0 or false; the distributed group replaces the empty single
// group; the engine and the other choices get their wire numbers.
protos_common::QuerySettings to_query_settings(QuerySettingsValue v);

// parent_run_id becomes its 36-character lower-case text.
protos_common::LineageContext to_lineage_context(LineageContextValue v);

// The bytes of a QueryMetadata: one label entry per text in order (an empty
// text gives an empty entry), the execution id when present (empty
// included), the lineage when present. Empty when there is nothing.
std::string encode_query_metadata(const std::vector<std::string>& labels,
                                  const std::optional<std::string>& execution_id,
                                  const std::optional<protos_common::LineageContext>& lineage);

}  // namespace ostrel_zurud::query_settings
