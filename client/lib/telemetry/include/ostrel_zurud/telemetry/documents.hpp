#pragma once
// The plan documents of a query's plan upload, and the upload itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "client_core/client_control_plane/api.hpp"
#include "client_core/uuid.hpp"
#include "json_reader/datetime.hpp"

namespace ostrel_zurud::zurud_export {

// Why a plan has no document: the failure and its causes, outermost first.
struct DocumentError {
  std::string message;
  std::vector<std::string> causes;
  // The message, then each cause, joined by ": ".
  std::string text() const;
};

// The document of the IR plan bytes, or why there is none.
tl::expected<nlohmann::json, DocumentError> ir_document(std::string_view ir_plan);
// The document of the physical plan bytes: null for a nil plan.
tl::expected<nlohmann::json, DocumentError> phys_document(std::string_view phys_plan);

// What a Planned message's failure begins with.
inline constexpr std::string_view kSubmitPlanFailure = "failed to submit plan: ";

// Both documents, then one update_query with them; an unreadable plan is
// logged and sent as null. Fails only when the request does
// ("failed to submit plan: ...").
asio::awaitable<tl::expected<void, std::string>> submit_plan(client_core::client_control_plane::ControlPlaneApi& client,
                                                             client_core::Uuid workspace_id,
                                                             client_core::Uuid query_id,
                                                             json_reader::DateTime timestamp,
                                                             const std::string& ir_plan,
                                                             const std::optional<std::string>& phys_plan);

// The ClientError's text followed by its causes, joined by ": ".
std::string alternate_text(const client_core::ClientError& e);

}  // namespace ostrel_zurud::zurud_export
