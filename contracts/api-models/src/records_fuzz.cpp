// Every record reader over arbitrary bytes: none may crash, hang or leak, and
// the values that read must survive their written form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api_models/compute.hpp"
#include "api_models/compute_requests.hpp"
#include "api_models/manifest.hpp"
#include "api_models/observatory/query_detail.hpp"
#include "api_models/organization.hpp"
#include "api_models/query.hpp"
#include "api_models/result.hpp"
#include "api_models/semver.hpp"
#include "api_models/user.hpp"
#include "api_models/workspace.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/values.hpp"

namespace {

using json_reader::Reader;

// Gives Reader::skip_value the same shape as the record readers, so run can also drive the path
// that walks over a value without storing it.
json_reader::Status skip(Reader& r) { return r.skip_value(); }

// Decodes the text with one reader and drops the value. Refusing the input is a normal outcome,
// but an error without a message is not: the abort makes the fuzzer record that input as a crash.
template <class F>
void run(std::string_view text, F read) {
  auto v = json_reader::decode(text, read);
  if (!v && v.error().message.empty()) std::abort();
}

// Tries the same bytes as a date, a version, workspace defaults and a JSON string. Where one
// parses, its written form must parse again to an equal value; input that does not parse is passed
// over.
void check_round_trips(std::string_view text) {
  if (auto t = json_reader::parse_rfc3339(text)) {
    // An offset may carry year 0 or 9999 out of the four-digit range, which
    // the reader does not take back.
    const std::string written = t->to_rfc3339();
    // A four-digit year puts its hyphen at index 4, as in 2024-05-01. Other years fail this test
    // and skip the comparison. The size check must come first to keep the index in range.
    if (written.size() > 4 && written[4] == '-') {
      auto again = json_reader::parse_rfc3339(written);
      if (!again || *again != *t) std::abort();
    }
  }
  if (auto v = api_models::SemVer::parse(text)) {
    auto again = api_models::SemVer::parse(v->to_string());
    if (!again || *again != *v) std::abort();
  }
  // Equality is checked member by member, so a member added to the defaults needs its own
  // comparison here to be covered.
  if (auto d = json_reader::decode(text, api_models::read_workspace_cluster_defaults)) {
    auto again = json_reader::decode(api_models::to_json(*d), api_models::read_workspace_cluster_defaults);
    if (!again || again->instance_specs != d->instance_specs || again->storage != d->storage ||
        again->cluster_size != d->cluster_size)
      std::abort();
  }
  if (auto s = json_reader::decode(text, json_reader::read_string)) {
    std::string out;
    // Writing escapes the decoded text again, so the output may differ from the input, for
    // instance where the input used an optional escape. Hence the decoded strings are compared and
    // not the JSON texts.
    json_reader::BodyWriter(out).string(*s);
    auto again = json_reader::decode(out, json_reader::read_string);
    if (!again || *again != *s) std::abort();
  }
}

}  // namespace

// The input is handed whole to each reader in turn, so one corpus entry exercises them all. A new
// record reader is fuzzed only once it has a run line here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace api_models;
  run(text, skip);
  run(text, read_pagination_info);
  run(text, read_workspace_page);
  run(text, read_organization_page);
  run(text, read_query_page);
  run(text, read_compute_page);
  run(text, read_cluster_node_page);
  run(text, read_workspace);
  run(text, read_delete_workspace);
  run(text, read_workspace_with_url);
  run(text, read_aws_connection_status);
  run(text, read_organization);
  run(text, read_user);
  run(text, read_query_with_state_timing);
  run(text, read_query_with_state_timing_and_result);
  run(text, observatory::read_query_detail);
  run(text, read_result);
  run(text, read_compute);
  run(text, read_compute_list);
  run(text, read_termination);
  run(text, read_cluster_endpoint);
  run(text, read_cluster_node_list);
  run(text, read_instance_specs);
  run(text, read_workspace_cluster_defaults);
  run(text, read_manifest);
  run(text, read_optional_cpu_architectures);
  run(text, json_reader::read_f64);
  run(text, json_reader::read_datetime);
  check_round_trips(text);
  return 0;
}
