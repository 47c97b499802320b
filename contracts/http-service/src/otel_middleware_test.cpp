/*
 * Sends requests through OtelMiddleware over a fake HTTP service and checks the span that reaches
 * a capturing sink. A typical test queues an answer or a failure on the fake, calls run(), then
 * reads the span from sink_ and, where propagation matters, the headers the fake received. Sink
 * and propagator are process-wide settings, so the fixture installs the sink before a test and
 * clears both afterwards; tests that replace them midway rely on that cleanup.
 */
#include "http_service/otel_middleware.hpp"

#include <gtest/gtest.h>

#include "oz_test/fake_http_service.hpp"
#include "oz_test/test_io.hpp"

namespace http_service {
namespace {

using oz_test::Answer;
using oz_test::FakeHttpService;

// Folds three states into one string, so a single EXPECT_EQ can tell a field missing from the
// record ("<absent>") from one declared but never given a value ("<empty>").
std::string field(const SpanRecord& s, std::string_view name) {
  const auto* f = s.field(name);
  if (!f) return "<absent>";
  return f->has_value() ? **f : "<empty>";
}

class OtelTest : public ::testing::Test {
 protected:
  void SetUp() override { set_span_sink(sink_); }
  // Both settings outlive the fixture; one left in place would leak into the next test of the same
  // process.
  void TearDown() override {
    set_span_sink(nullptr);
    set_text_map_propagator(nullptr);
  }

  Outcome run(Request r) {
    // Service and request are parameters, not captures: the coroutine frame keeps its own copies
    // of parameters, while captures would live in the lambda object and dangle if it went first.
    auto work = [](std::shared_ptr<HttpService> s, Request r) -> asio::awaitable<Outcome> {
      co_return co_await s->send(std::move(r));
    };
    return oz_test::run(work(mw_, std::move(r)));
  }

  std::shared_ptr<CaptureSpanSink> sink_ = std::make_shared<CaptureSpanSink>();
  std::shared_ptr<FakeHttpService> fake_ = std::make_shared<FakeHttpService>();
  // Must stay declared after fake_, since members are initialised in declaration order and this
  // one is built from it.
  std::shared_ptr<OtelMiddleware> mw_ = std::make_shared<OtelMiddleware>(fake_);
};

TEST_F(OtelTest, RecordsTheRequestFieldsOfAGetWithAQuery) {
  fake_->push(Answer{200, "{}"});
  Request r;
  r.url = "https://api.example.test/api/v1/workspace?page=1&limit=1000";
  ASSERT_TRUE(run(r));
  auto spans = sink_->spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.name, "http_request");
  EXPECT_EQ(s.target, "http_otel");
  EXPECT_EQ(s.level, log_env::log::Level::Info);
  EXPECT_EQ(field(s, "otel.kind"), "client");
  EXPECT_EQ(field(s, "otel.name"), "GET /api/v1/workspace");
  EXPECT_EQ(field(s, "http.request.method"), "GET");
  EXPECT_EQ(field(s, "url.full"), r.url);
  EXPECT_EQ(field(s, "url.scheme"), "https");
  EXPECT_EQ(field(s, "url.path"), "/api/v1/workspace");
  EXPECT_EQ(field(s, "url.query"), "page=1&limit=1000");
  EXPECT_EQ(field(s, "server.address"), "api.example.test");
  // The URL names no port, so 443 has to come from the https scheme.
  EXPECT_EQ(field(s, "server.port"), "443");
  // Absent, not empty: this field is not even declared on the span, unlike error.type below.
  EXPECT_EQ(field(s, "peer.service"), "<absent>");
  EXPECT_EQ(field(s, "http.response.status_code"), "200");
  EXPECT_EQ(field(s, "error.type"), "<empty>");
  EXPECT_EQ(s.status, SpanStatus::Unset);
  // The declared order of the fields is part of the span's shape.
  std::vector<std::string> names;
  for (const auto& f : s.fields) names.push_back(f.name);
  // The whole list is compared, so an extra field fails too. Span::record appends names it does
  // not find, so an undeclared field would show up at the end.
  EXPECT_EQ(names, (std::vector<std::string>{"otel.kind", "otel.name", "http.request.method", "url.full", "url.scheme",
                                             "url.path", "url.query", "server.address", "server.port",
                                             "http.response.status_code", "error.type", "exception.message"}));
}

TEST_F(OtelTest, UrlPartsWithoutQueryOrWithExplicitPort) {
  // "<absent>" stands for an empty optional. The rows cover a missing path read as "/", a bare "?"
  // that gives an empty query and not an absent one, and a bracketed IPv6 host whose inner colons
  // must not be taken for the port, with the fragment left out of the query.
  struct Case {
    std::string url, scheme, path, port, query;
  } cases[] = {
      {"http://127.0.0.1:8080/x", "http", "/x", "8080", "<absent>"},
      {"https://h.test", "https", "/", "443", "<absent>"},
      {"http://h.test/a?", "http", "/a", "80", ""},
      {"https://[::1]:9/p?q=1#frag", "https", "/p", "9", "q=1"},
  };
  for (const auto& c : cases) {
    auto parts = split_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
    EXPECT_EQ(parts.port ? std::to_string(*parts.port) : "<absent>", c.port) << c.url;
    EXPECT_EQ(parts.query ? *parts.query : "<absent>", c.query) << c.url;
  }
}

TEST_F(OtelTest, ErrorStatusesMarkTheSpanWithoutChangingTheAnswer) {
  struct Case {
    std::uint16_t status;
    std::string description;
  } cases[] = {{503, "503 Service Unavailable"}, {404, "404 Not Found"}, {599, "599 <unknown status code>"}};
  for (const auto& c : cases) {
    // A fresh sink for each status keeps the count at one span; a shared one would hold spans of
    // earlier rows.
    sink_ = std::make_shared<CaptureSpanSink>();
    set_span_sink(sink_);
    fake_->push(Answer{c.status, "oops"});
    Request r;
    r.url = "https://h.test/x";
    auto out = run(r);
    // An error status is still an answer: the outcome holds a value, and only the span is marked
    // as failed.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, c.status);
    auto spans = sink_->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(field(spans[0], "http.response.status_code"), std::to_string(c.status));
    EXPECT_EQ(field(spans[0], "error.type"), std::to_string(c.status));
    EXPECT_EQ(spans[0].status, SpanStatus::Error);
    EXPECT_EQ(spans[0].status_description, c.description);
  }
}

TEST_F(OtelTest, AFailureRecordsOtherAndTheErrorText) {
  fake_->push_failure(oz_test::failure(FailureClass::Connect));
  Request r;
  r.url = "https://h.test/x";
  auto out = run(r);
  ASSERT_FALSE(out);
  auto spans = sink_->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(field(spans[0], "error.type"), "_OTHER");
  EXPECT_EQ(field(spans[0], "exception.message"), out.error().text());
  // No response arrived, so the declared field stays without a value.
  EXPECT_EQ(field(spans[0], "http.response.status_code"), "<empty>");
  EXPECT_EQ(spans[0].status_description, out.error().text());
}

TEST_F(OtelTest, PropagatesTheAttemptSpanOnlyWithAPropagator) {
  fake_->push(Answer{200, ""});
  Request r;
  r.url = "https://h.test/x";
  ASSERT_TRUE(run(r));
  auto sent = fake_->requests();
  EXPECT_EQ(find_header(sent.back().headers, "traceparent"), nullptr);

  set_text_map_propagator(std::make_shared<W3cTraceContextPropagator>());
  SpanContext parent;
  // One nonzero byte in each id is enough for SpanContext::valid(), which otherwise makes
  // Span::start open a new trace.
  parent.trace_id[3] = 7;
  parent.span_id[1] = 9;
  r.parent_span = parent;
  ASSERT_TRUE(run(r));
  auto spans = sink_->spans();
  // The first run was recorded by the same sink, so the propagated span is at index 1.
  ASSERT_EQ(spans.size(), 2u);
  sent = fake_->requests();
  const auto* tp = find_header(sent.back().headers, "traceparent");
  ASSERT_NE(tp, nullptr);
  // The header joins the parent's trace id with the new span's own id. With trace_id[3] = 7 the
  // trace part begins "00000007".
  EXPECT_EQ(*tp, "00-" + parent.trace_id_hex() + "-" + spans[1].context.span_id_hex() + "-01");
  EXPECT_EQ(spans[1].context.trace_id, parent.trace_id);
  EXPECT_EQ(spans[1].parent.span_id, parent.span_id);
}

TEST_F(OtelTest, WithoutASinkNothingIsRecordedAndNothingPropagated) {
  // The propagator stays installed, so this shows that a missing sink alone stops the header: the
  // span is then inert and its context is a default one.
  set_span_sink(nullptr);
  set_text_map_propagator(std::make_shared<W3cTraceContextPropagator>());
  Request r;
  r.url = "https://h.test/x";
  ASSERT_TRUE(run(r));
  auto sent = fake_->requests();
  EXPECT_EQ(find_header(sent.back().headers, "traceparent"), nullptr);
  EXPECT_TRUE(sink_->spans().empty());
}

}  // namespace
}  // namespace http_service
