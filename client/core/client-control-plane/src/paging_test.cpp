// The page walk of every listing: one token step, pages 1..total_pages with
// limit 1000 and offset 0, all-or-nothing results, a hard bound.

#include <gtest/gtest.h>

#include "client_core/log.hpp"
#include "oz_test/control_plane_doubles.hpp"

namespace client_core::client_control_plane {
namespace {

using namespace testing;

// Answers page n of a listing with the workspace named "w<n>" and the given total.
void serve_pages(FakeHttpService& http, long long total_pages, std::optional<int> failing_page = std::nullopt,
                 bool empty_first = false) {
  // Captures by value, because the handler runs long after this function's parameters are gone.
  http.set_fallback([=](const http_service::Request& r) {
    const auto at = r.url.find("page=");
    // Parsing stops at the first character that isn't a digit, so "page=12&limit=1000" gives 12.
    // Each URL served here must therefore contain "page=" followed by a number.
    const int page = std::stoi(r.url.substr(at + 5));
    // The failure is decided before the other cases, so a page chosen to fail never returns
    // records.
    if (failing_page && page == *failing_page) return Answer{500, "broken"};
    if (empty_first && page == 1) return Answer{200, page_json({}, total_pages)};
    return Answer{200, page_json({workspace_json("w" + std::to_string(page))}, total_pages)};
  });
}

std::vector<std::string> names(const std::vector<api_models::WorkspaceModel>& l) {
  std::vector<std::string> out;
  for (auto& w : l) out.push_back(w.name);
  return out;
}

TEST(Paging, WalksUntilTheReportedLastPage) {
  struct Case {
    long long total_pages;
    std::size_t requests;
  };
  // The total is known only once page 1 has been read, so totals of 0 and -4 still cost one
  // request and return its record. Twelve pages bring in two-digit numbers and show that the
  // records stay in numeric order, with "w10" after "w9".
  for (const auto& c : std::vector<Case>{{1, 1}, {0, 1}, {-4, 1}, {3, 3}, {12, 12}}) {
    SCOPED_TRACE(c.total_pages);
    Rig rig;
    serve_pages(*rig.http, c.total_pages);
    auto r = run(rig.client->list_workspaces(std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = rig.http->requests();
    ASSERT_EQ(reqs.size(), c.requests);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      // The index counts from 0 and the pages from 1.
      EXPECT_EQ(target_of(reqs[i]), "/api/v1/workspace?page=" + std::to_string(i + 1) + "&limit=1000&offset=0");
      want.push_back("w" + std::to_string(i + 1));
    }
    EXPECT_EQ(names(*r), want);
    // However many pages are read, the token step runs once for the whole listing.
    EXPECT_EQ(rig.sign_in->steps.load(), 1);
  }
}

TEST(Paging, AnEmptyPageDoesNotEndTheWalk) {
  Rig rig;
  // Page 1 is empty but reports two pages. The walk goes by the reported total, so the record on
  // page 2 must still be found.
  serve_pages(*rig.http, 2, std::nullopt, /*empty_first=*/true);
  auto r = run(rig.client->list_workspaces(std::nullopt, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"w2"});
}

TEST(Paging, AFailingPageFailsTheWholeListing) {
  Rig rig;
  // Page 2 of 5 fails. The record already read from page 1 must not be returned as a partial
  // result.
  serve_pages(*rig.http, 5, 2);
  auto r = run(rig.client->list_workspaces("x", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::StatusError);
  EXPECT_EQ(r.error().status_error().status, 500);
  // Two requests mean that the 500 was not tried again and that pages 3 to 5 were never asked for.
  EXPECT_EQ(rig.http->requests().size(), 2u);
  for (auto& req : rig.http->requests()) EXPECT_NE(req.url.find("&name=x"), std::string::npos);
}

TEST(Paging, MalformedPagesFail) {
  // One body lacks the pagination block, one has a fractional page total, and one has sound
  // pagination but an entry without its fields.
  for (std::string body : {std::string(R"({"result":[]})"),
                           std::string(R"({"pagination":{"page":1,"limit":1,"amount":0,"total_pages":1.5,"total_count":0},"result":[]})"),
                           page_json({"{}"})}) {
    SCOPED_TRACE(body);
    Rig rig;
    rig.http->push({200, body});
    auto r = run(rig.client->list_compute_clusters(id(kWs), std::nullopt));
    ASSERT_FALSE(r);
    // The HTTP status was 200, so an unreadable body is reported as a transport failure and not as
    // a status error.
    EXPECT_EQ(r.error().kind(), ClientError::Kind::HttpTransportError);
  }
}

TEST(Paging, EachPageCarriesTheBearerCurrentWhenItStarts) {
  // While page 1 is answered another operation's token step installs a newer
  // bearer; the listing's later pages go out with it.
  Rig rig;
  // The raw pointer stays valid because the rig outlives the listing, which has finished when run
  // returns.
  backend::BackendClient* shared = &rig.client->backend();
  rig.http->set_fallback([shared](const http_service::Request& r) {
    const int page = std::stoi(r.url.substr(r.url.find("page=") + 5));
    // Installed before the answer to page 1 is handed back, and so before the request for page 2
    // is built.
    if (page == 1) shared->set_token("Bearer token-B");
    return Answer{200, page_json({workspace_json("w" + std::to_string(page))}, 3)};
  });
  ASSERT_TRUE(run(rig.client->list_workspaces(std::nullopt, std::nullopt)));
  const auto reqs = rig.http->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(header(reqs[0], "authorization"), "Bearer token-A");
  // A bearer remembered at the start of the listing would show up here as "Bearer token-A".
  EXPECT_EQ(header(reqs[1], "authorization"), "Bearer token-B");
  EXPECT_EQ(header(reqs[2], "authorization"), "Bearer token-B");
  EXPECT_EQ(rig.sign_in->steps.load(), 1) << "the token step still runs once";
}

TEST(Paging, MoreThanTheBoundFailsInsteadOfTruncating) {
  Rig rig;
  // One page over the limit, so a check that is off by one would let this total through.
  serve_pages(*rig.http, kMaxPages + 1);
  auto r = run(rig.client->list_workspaces(std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "The control plane reported 10001 pages for this listing; more than 10000 pages are not read");
  // The total is judged as soon as page 1 reports it, so a listing that is too long costs one
  // request, not ten thousand.
  EXPECT_EQ(rig.http->requests().size(), 1u);
}

TEST(Paging, QueryFiltersRepeatOnEveryPageAndOnlyTheQueryPartIsKept) {
  Rig rig;
  rig.http->push({200, page_json({query_json("11111111-1111-4111-8111-111111111111")}, 2)});
  rig.http->push({200, page_json({query_json("22222222-2222-4222-8222-222222222222")}, 2)});
  // Only the second filter is set; the unset one must add nothing to the query string, as the
  // target below shows.
  auto r = run(rig.client->list_queries(id(kWs), {std::nullopt, id(kUser)}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  // Results keep the order of the pages they came from.
  EXPECT_EQ((*r)[0].id.to_string(), "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ((*r)[1].id.to_string(), "22222222-2222-4222-8222-222222222222");
  auto reqs = rig.http->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(target_of(reqs[1]), "/api/v1/workspace/" + std::string(kWs) +
                                    "/query?page=2&limit=1000&offset=0&order=request_time,asc&user_id=" + kUser);
}

TEST(Paging, StatusFilterForms) {
  struct Case {
    std::optional<std::vector<api_models::ComputeStatusModel>> statuses;
    std::string query;
  };
  using S = api_models::ComputeStatusModel;
  // No filter and an empty filter are different requests: the first leaves the parameter out, the
  // second sends it with an empty value. Repeated statuses are sent as given, without removing
  // duplicates.
  const std::vector<Case> table = {{std::nullopt, "?page=1&limit=1000&offset=0"},
                                   {std::vector<S>{}, "?status=&page=1&limit=1000&offset=0"},
                                   {std::vector<S>{S::Failed, S::Failed}, "?status=Failed,Failed&page=1&limit=1000&offset=0"}};
  for (const auto& c : table) {
    Rig rig;
    rig.http->push({200, page_json({})});
    ASSERT_TRUE(run(rig.client->list_compute_clusters(id(kWs), c.statuses)));
    EXPECT_EQ(target_of(rig.http->requests().at(0)), "/api/v1/workspace/" + std::string(kWs) + "/compute" + c.query);
  }
}

TEST(Paging, TheListingRunsInItsSpanAndEveryPageUnderIt) {
  auto spans = std::make_shared<http_service::CaptureSpanSink>();
  // The sink is process-wide, so it also sees the single operation further down.
  http_service::set_span_sink(spans);
  Rig rig;
  rig.http->push({200, page_json({}, 2)});
  rig.http->push({200, page_json({}, 2)});
  rig.http->push({200, organization_json()});
  ASSERT_TRUE(run(rig.client->list_organizations(std::nullopt)));
  // Read now, because the next operation runs a token step of its own and would overwrite it.
  const auto step_parent = rig.sign_in->last_parent;
  ASSERT_TRUE(run(rig.client->get_organization(id(kOrg))));
  // Uninstalled before the spans are checked, so that a failing check below doesn't leave the sink
  // in place for other tests.
  http_service::set_span_sink(nullptr);
  auto all = spans->spans();
  // Exactly one span: the two pages share the listing's span, and the single operation after it
  // adds none.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "paginated_request");
  EXPECT_EQ(all[0].target, "client_core::client_control_plane");
  EXPECT_EQ(all[0].level, log::Level::Info);
  const auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Requests 0 and 1 are the listing's pages; request 2 is the organization lookup.
  for (int page = 0; page < 2; ++page) {
    EXPECT_EQ(requests[page].parent_span.span_id, all[0].context.span_id) << "page " << page + 1;
    EXPECT_EQ(requests[page].parent_span.trace_id, all[0].context.trace_id) << "page " << page + 1;
  }
  EXPECT_FALSE(requests[2].parent_span.valid()) << "an operation outside a listing has no parent";
  EXPECT_EQ(step_parent.span_id, all[0].context.span_id) << "the token step runs under the listing";
}

}  // namespace
}  // namespace client_core::client_control_plane
