/*
 * Checks next_hop() against a table of statuses and methods, with and without a Location: which
 * answers are followed, with which method, and whether the body is dropped.
 */
#include "ostrel_backend_client/redirect.hpp"

#include <gtest/gtest.h>

namespace ostrel_backend_client::transport {
namespace {

using http_service::Method;

TEST(NextHop, FollowsRedirectsWithALocationAndPicksTheMethod) {
  struct Case {
    std::uint16_t status;
    Method method;
    bool location;
    std::optional<Method> next;  // none: the answer is the response
    // True for a GET after a 303 as well, although its method stays the same.
    bool drops_body;
  } cases[] = {
      {200, Method::Get, true, std::nullopt, false},
      {304, Method::Get, true, std::nullopt, false},
      {300, Method::Get, true, std::nullopt, false},
      {301, Method::Get, false, std::nullopt, false},
      {301, Method::Get, true, Method::Get, false},
      {301, Method::Post, true, Method::Get, true},
      {301, Method::Put, true, Method::Put, false},
      {302, Method::Post, true, Method::Get, true},
      {302, Method::Delete, true, Method::Delete, false},
      {303, Method::Post, true, Method::Get, true},
      {303, Method::Put, true, Method::Get, true},
      {303, Method::Get, true, Method::Get, true},
      {303, Method::Head, true, Method::Head, false},
      {307, Method::Post, true, Method::Post, false},
      {308, Method::Patch, true, Method::Patch, false},
      {308, Method::Post, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Only the presence of a Location matters to next_hop(), so one fixed path serves all rows.
    auto hop = next_hop(c.status, c.method, c.location ? std::optional<std::string_view>("/next") : std::nullopt);
    const std::string name = std::to_string(c.status) + " " + std::string(http_service::method_name(c.method));
    // Must be an ASSERT: past it, a hop means that c.next holds a value too, so reading it below
    // is valid.
    ASSERT_EQ(hop.has_value(), c.next.has_value()) << name;
    if (!hop) continue;
    EXPECT_EQ(hop->method, *c.next) << name;
    EXPECT_EQ(hop->drops_body, c.drops_body) << name;
  }
}

}  // namespace
}  // namespace ostrel_backend_client::transport
