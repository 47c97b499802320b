/*
 * Holds the header helpers, the in-memory body and the small decorator that gives requests a
 * default parent span. Header names are folded and checked with ASCII helpers rather than the C
 * library's, so the process locale has no say in them.
 */
#include "http_service/http.hpp"

#include "contract_utils/text.hpp"

namespace http_service {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
    case Method::Patch: return "PATCH";
  }
  return "GET";
}

namespace {
class MemoryBody : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<tl::expected<std::string, http_service::HttpClientError>> read_all() override {
    // The bytes are moved out, so a body can be read only once.
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
};
}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (contract_utils::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

void set_header(Headers& headers, std::string name, std::string value) {
  // Names are stored in lower case, which is why the loop can compare exactly. An entry put into
  // the vector with capitals would not match, and a second one would be appended.
  name = contract_utils::ascii_lower(name);
  for (auto& h : headers) {
    if (h.name == name) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

bool is_valid_header_value(std::string_view value) {
  // The unsigned type matters: with a signed char, bytes 128 to 255 would be negative and fail the
  // test for c < 32.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 32 || c == 127) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    if (contract_utils::is_ascii_alnum(c)) continue;
    if (kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::unique_ptr<Body> memory_body(std::string bytes) { return std::make_unique<MemoryBody>(std::move(bytes)); }

namespace {

class ParentSpanService final : public HttpService {
 public:
  ParentSpanService(std::shared_ptr<HttpService> next, const SpanContext& parent)
      : next_(std::move(next)), parent_(parent) {}
  asio::awaitable<Outcome> send(Request request) override {
    // A parent the caller has set wins; only a request without a valid one gets the default.
    if (!request.parent_span.valid()) request.parent_span = parent_;
    return next_->send(std::move(request));
  }

 private:
  std::shared_ptr<HttpService> next_;
  SpanContext parent_;
};

}  // namespace

std::shared_ptr<HttpService> with_parent_span(std::shared_ptr<HttpService> http, const SpanContext& parent) {
  if (!parent.valid()) return http;
  return std::make_shared<ParentSpanService>(std::move(http), parent);
}

}  // namespace http_service
