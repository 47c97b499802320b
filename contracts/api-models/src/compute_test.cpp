/*
 * Pins what the JSON readers for compute records, their enums, versions, cluster endpoints and
 * node infos accept, and the exact wording of their errors. Most cases pass a text and a reader to
 * message_of and compare the answer with "ok" or with the error message; the others decode the
 * text and look at the values. The record tests start from kCompute, a complete record, and derive
 * each variant from it by replacing, adding or removing a key before it is rendered as an object
 * or as an array. Since the messages are compared as whole strings, a change of wording or of
 * field order in a reader shows up here.
 */
#include "api_models/compute.hpp"

#include <gtest/gtest.h>

#include "json_reader/values.hpp"
#include "test_support.hpp"

namespace api_models {
namespace {

using namespace testing;

// Enum names are matched exactly. The cluster mode accepts two spellings for each variant, so its
// message lists four names, and `PROXY` still fails because there is no general case folding. The
// log level has one spelling for each variant, so `debug` fails.
TEST(ComputeEnums, Forms) {
  // Each lambda fixes the reader, leaving only the text and its message in the expectations below.
  auto mode = [](std::string_view t) { return message_of(t, read_cluster_mode); };
  auto level = [](std::string_view t) { return message_of(t, read_log_level); };
  auto status = [](std::string_view t) { return message_of(t, read_compute_status); };
  auto arch = [](std::string_view t) { return message_of(t, read_cpu_architecture); };
  EXPECT_EQ(mode(R"("PROXY")"), "unknown variant `PROXY`, expected one of `Proxy`, `proxy`, `Direct`, `direct`");
  EXPECT_EQ(level(R"("debug")"), "unknown variant `debug`, expected one of `Trace`, `Debug`, `Info`");
  // A variant may also be written as an object with the name as its single key and null as the
  // value. A value of 1 is refused because the variant carries no data, and a second key is
  // refused even though both names are valid.
  EXPECT_EQ(status(R"({"Running":null})"), "ok");
  EXPECT_EQ(status(R"({"Running":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(status(R"({"Running":null,"Idle":null})"), "expected value");
  EXPECT_EQ(status("2"), "expected value");
  EXPECT_EQ(status(""), "EOF while parsing a value");
  // The wording depends on the number of names: two are joined with "or", while longer lists are
  // introduced by "expected one of".
  EXPECT_EQ(arch(R"("arm64")"), "unknown variant `arm64`, expected `X86_64` or `Arm64`");
  EXPECT_EQ(message_of(R"("Kube")", read_cluster_deployment),
            "unknown variant `Kube`, expected one of `Aws`, `OnPrem`, `Serverless`, `Kubernetes`, `Ray`, `BareMetal`");

  // Both spellings must give the same enumerator, so code after the reader never has to tell
  // `proxy` from `Proxy`.
  EXPECT_EQ(*json_reader::decode(R"("proxy")", read_cluster_mode), DBClusterModeModel::Proxy);
  EXPECT_EQ(*json_reader::decode(R"("Proxy")", read_cluster_mode), DBClusterModeModel::Proxy);
  EXPECT_EQ(*json_reader::decode(R"("direct")", read_cluster_mode), DBClusterModeModel::Direct);
  // The numeric values are pinned because they can't be read off the order of the names: `Failed`
  // comes sixth in the list of compute statuses, yet its value is 7. The same name has the value 2
  // as a termination reason, so the two enums are not interchangeable as integers.
  EXPECT_EQ(static_cast<int>(*json_reader::decode(R"("Failed")", read_compute_status)), 7);
  EXPECT_EQ(static_cast<int>(*json_reader::decode(R"("Failed")", read_termination_reason)), 2);
  EXPECT_EQ(as_str(ComputeStatusModel::Failed), "Failed");
  // Printing yields the capitalised spelling, also for a mode that was read from `direct`.
  EXPECT_EQ(as_str(DBClusterModeModel::Direct), "Direct");
}

TEST(ComputeEnums, ArchitectureLists) {
  // The list keeps the input order and the repeated Arm64; it is not treated as a set.
  auto list = json_reader::decode(R"(["Arm64","X86_64","Arm64"])", read_cpu_architectures);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector{DBCPUArchitectureModel::Arm64, DBCPUArchitectureModel::X86_64, DBCPUArchitectureModel::Arm64}));
  EXPECT_TRUE(json_reader::decode("[]", read_cpu_architectures)->empty());
  auto none = json_reader::decode("null", read_optional_cpu_architectures);
  // Two levels are checked here: the decoding succeeded, and the optional inside it is empty. A
  // null is therefore a valid answer that differs from the empty list above.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A null inside the list reaches the enum reader and fails there, whereas a null in place of the
  // list is refused by the plain list reader. Only the optional reader takes it.
  EXPECT_EQ(message_of("[null]", read_cpu_architectures), "expected value");
  EXPECT_EQ(message_of("null", read_cpu_architectures), "invalid type: null, expected a sequence");
}

// The values are raw JSON text, so strings need q() while null and numbers are written bare. The
// order of the pairs matters as well: the array form has no keys, so each value must stand where
// read_compute expects that field. A new field has to be inserted at the same position in both
// places.
const Obj kCompute{{"id", q(kId)},
                   {"user_id", q(kId2)},
                   {"workspace_id", q(kId)},
                   {"name", "null"},
                   {"instance_type", "null"},
                   {"cpu_architectures", "null"},
                   {"req_ram_gb", "null"},
                   {"req_cpu_cores", "null"},
                   {"req_storage", "null"},
                   {"big_instance_type", "null"},
                   {"req_big_instance_multiplier", "null"},
                   {"req_big_instance_storage", "null"},
                   {"ram_mib", "null"},
                   {"vcpus", "null"},
                   {"storage_gb", "null"},
                   {"cluster_size", "2"},
                   {"termination", "null"},
                   {"gc_inactive_hours", "24"},
                   {"request_time", q(kTime)},
                   {"mode", q("Direct")},
                   {"deployment_type", q("Aws")},
                   {"ostrel_version", q("1.2.3")},
                   {"compute_plane_version", "null"},
                   {"status", q("Running")},
                   {"connection_status", q("Connected")},
                   {"last_heartbeat_time", "null"},
                   {"log_level", q("Info")},
                   {"tunnel_addr", "null"},
                   {"cluster_id", "null"},
                   {"label_ids", "null"}};

// Removes the 18 keys that are null in kCompute and leaves the 12 that a record can't do without.
// A new optional field must be added to this list too, or its absence goes untested.
Obj required_only() {
  Obj o = kCompute;
  // without() returns a changed copy, so the result has to be assigned back for the removals to
  // add up.
  for (auto k : {"name", "instance_type", "cpu_architectures", "req_ram_gb", "req_cpu_cores", "req_storage",
                 "big_instance_type", "req_big_instance_multiplier", "req_big_instance_storage", "ram_mib", "vcpus",
                 "storage_gb", "termination", "compute_plane_version", "last_heartbeat_time", "tunnel_addr",
                 "cluster_id", "label_ids"})
    o = o.without(k);
  return o;
}

// Unknown keys are skipped whatever they contain, but a known key given twice is an error, even
// when its first value was null. With several fields missing, the first in record order is named:
// without `id` and `log_level` the message is about `id`. The two version fields report a short
// version differently, "Missing patch version" against "unexpected end of input", so their readers
// can't be swapped.
TEST(ComputeModel, Messages) {
  const std::string termination =
      R"({"termination_reason":"StoppedByUser","termination_time":"2024-05-01T10:00:00+02:00"})";
  // The integer cases sit on the edges of the types: 4294967295 is the largest u32 and passes,
  // while 4294967296 and -1 are integers out of range and give "invalid value". 2.0 gives "invalid
  // type", because a number written with a fraction is not taken as an integer even when it is
  // whole.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kCompute.str(), "ok"},
      {required_only().str(), "ok"},
      {kCompute.with("cluster_size", "4294967295").str(), "ok"},
      {kCompute.with("cluster_size", "4294967296").str(), "invalid value: integer `4294967296`, expected u32"},
      {kCompute.with("cluster_size", "-1").str(), "invalid value: integer `-1`, expected u32"},
      {kCompute.with("cluster_size", "2.0").str(), "invalid type: floating point `2.0`, expected u32"},
      {kCompute.with("vcpus", "-2147483648").str(), "ok"},
      {kCompute.with("ram_mib", "-9223372036854775808").str(), "ok"},
      {kCompute.with("ram_mib", "9223372036854775807").str(), "ok"},
      {kCompute.plus("unknown", R"({"a":[1,[2]]})").plus("more", "[[],{}]").str(), "ok"},
      {kCompute.plus("id", q(kId)).str(), "duplicate field `id`"},
      {kCompute.plus("name", q("n")).str(), "duplicate field `name`"},
      {required_only().without("id").without("log_level").str(), "missing field `id`"},
      {"null", "invalid type: null, expected struct ComputeModel"},
      {kCompute.array(), "ok"},
      {kCompute.array(1), "invalid length 29, expected struct ComputeModel with 30 elements"},
      {kCompute.with("ostrel_version", q("1.2")).str(), "Missing patch version"},
      {kCompute.with("ostrel_version", "1").str(), "invalid type: integer `1`, expected a string"},
      {kCompute.with("compute_plane_version", q("0.9.1")).str(), "ok"},
      {kCompute.with("compute_plane_version", q("0.9")).str(), "unexpected end of input while parsing minor version number"},
      {kCompute.with("compute_plane_version", "9").str(), "invalid type: integer `9`, expected semver version"},
      {kCompute.with("termination", termination).str(), "ok"},
      {kCompute.with("termination", R"({"termination_time":"2024-05-01T10:00:00Z"})").str(),
       "missing field `termination_reason`"},
      {kCompute.with("termination", R"(["Failed"])").str(),
       "invalid length 1, expected struct TerminationModel with 3 elements"},
      {kCompute.with("termination", "1").str(), "invalid type: integer `1`, expected struct TerminationModel"},
      {kCompute.with("label_ids", "{}").str(), "invalid type: map, expected a sequence"},
      {kCompute.with("status", q("Failing")).str(),
       "unknown variant `Failing`, expected one of `Starting`, `Idle`, `Running`, `Stopping`, `Stopped`, `Failed`"},
      {kCompute.with("request_time", q("yesterday")).str(), "input contains invalid characters"},
  };
  // The input is printed on failure, since the expected message alone may belong to several cases.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_compute), c.expected) << c.text;
}

TEST(ComputeModel, Values) {
  // The first call covers optional fields that are null, the second covers several of them filled
  // in, so that both states are compared between the object and the array form.
  EXPECT_TRUE(same_in_both_forms(kCompute, read_compute));
  EXPECT_TRUE(same_in_both_forms(kCompute.with("termination", R"({"termination_reason":"Failed","termination_time":"2024-05-01T10:00:00Z","termination_message":"m"})").with("label_ids", "[]").with("cpu_architectures", R"(["Arm64"])").with("compute_plane_version", q("1.0.0")), read_compute));
  const std::string termination =
      R"({"termination_reason":"StoppedInactive","termination_time":"2024-05-01T10:00:00+02:00"})";
  auto c = json_reader::decode(kCompute.with("termination", termination)
                                   .with("cpu_architectures", "[]")
                                   .with("compute_plane_version", q("0.9.1-rc.1+b5"))
                                   .with("label_ids", "[" + q(kId2) + "]")
                                   .str(),
                               read_compute);
  // Stops the test before c is dereferenced, and shows the reader's error instead.
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->termination);
  EXPECT_EQ(c->termination->termination_reason, TerminationReasonModel::StoppedInactive);
  // The offset is folded into UTC when the time is printed: 10:00 at +02:00 becomes 08:00Z.
  EXPECT_EQ(c->termination->termination_time.to_rfc3339(), "2024-05-01T08:00:00Z");
  // termination_message was left out of the nested object, which is allowed there and yields an
  // empty optional.
  EXPECT_FALSE(c->termination->termination_message);
  // An empty array must arrive as a present but empty list, not as an absent one.
  ASSERT_TRUE(c->cpu_architectures);
  EXPECT_TRUE(c->cpu_architectures->empty());
  // The pre-release part and the build part are kept as text without their `-` and `+`, and the
  // dot in `rc.1` does not split it.
  EXPECT_EQ(c->compute_plane_version, (SemVer{0, 9, 1, "rc.1", "b5"}));
  EXPECT_EQ(c->ostrel_version.to_string(), "1.2.3");
  EXPECT_EQ(c->label_ids->size(), 1u);

  // Leaving a key out has the same effect as giving null: the optional stays empty.
  auto bare = json_reader::decode(required_only().str(), read_compute);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->termination || bare->cpu_architectures || bare->label_ids || bare->compute_plane_version ||
               bare->name || bare->ram_mib);
  EXPECT_EQ(bare->status, ComputeStatusModel::Running);
  EXPECT_EQ(bare->mode, DBClusterModeModel::Direct);

  // Only the outer record turns into an array here; the termination inside it is still an object,
  // so the two forms can be mixed across levels.
  auto arr = json_reader::decode(kCompute.with("termination", termination).array(), read_compute);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->termination->termination_time, c->termination->termination_time);
}

// One bad element fails the whole list with that element's own message; the caller gets no
// shortened list.
TEST(ComputeModel, ListsFailWhole) {
  EXPECT_EQ(message_of("[" + kCompute.str() + "," + kCompute.str() + "]", read_compute_list), "ok");
  EXPECT_EQ(message_of("[" + kCompute.str() + "," + kCompute.without("id").str() + "]", read_compute_list),
            "missing field `id`");
  EXPECT_EQ(message_of("{}", read_compute_list), "invalid type: map, expected a sequence");
  const std::string page = R"({"pagination":{"page":0,"limit":1000,"amount":1,"total_pages":1,"total_count":1},"result":[)" +
                           kCompute.str() + "]}";
  auto p = json_reader::decode(page, read_compute_page);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->result.size(), 1u);
}

// Leading zeros are refused in the version numbers and in a numeric pre-release identifier such as
// `01`, but accepted in build metadata, where `007` is printed back unchanged.
// 18446744073709551616 is 2^64, one more than a u64 can hold.
TEST(SemVer, ParseAndPrint) {
  struct Case {
    std::string_view text;
    std::string expected;  // the printed form, or the error
  } cases[] = {
      {"0.9.1", "0.9.1"},
      {"1.2.3-alpha.1+build.007", "1.2.3-alpha.1+build.007"},
      {"1.2.3+meta", "1.2.3+meta"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.x.3", "unexpected character 'x' while parsing minor version number"},
      {"1.2.3-a_b", "unexpected character '_' while parsing pre-release identifier"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"", "empty string, expected a semver version"},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    // The error of SemVer::parse is itself a string, so one column can hold either the printed
    // version or the message.
    EXPECT_EQ(v ? v->to_string() : v.error(), c.expected) << c.text;
  }
}

// An object may omit tls_server_name, but an array needs both elements because position is all
// that identifies them; null fills the gap. A third element is reported as trailing characters,
// not as a wrong length.
TEST(ClusterEndpointModel, Messages) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"address":"https://s:443"})", "ok"},
      {R"({"address":"https://s:443","tls_server_name":null})", "ok"},
      {R"({"tls_server_name":"s"})", "missing field `address`"},
      {"null", "invalid type: null, expected struct ComputeClusterEndpointModel"},
      {R"(["a"])", "invalid length 1, expected struct ComputeClusterEndpointModel with 2 elements"},
      {R"(["a",null])", "ok"},
      {R"(["a",null,null])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_cluster_endpoint), c.expected) << c.text;
  auto e = json_reader::decode(R"(["a","b"])", read_cluster_endpoint);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->address, "a");
  EXPECT_EQ(e->tls_server_name, "b");
}

TEST(ClusterNodeInfoModel, Messages) {
  // The smallest valid node: every field but cluster_id may be absent.
  const std::string node = R"({"cluster_id":")" + std::string(kId) + R"("})";
  // cpus is a signed 32-bit number, so -1 passes and 2147483648, which is 2^31, is one too large.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {node, "ok"},
      {R"({"cluster_id":")" + std::string(kId) + R"(","cpus":-1})", "ok"},
      {R"({"cluster_id":")" + std::string(kId) + R"(","cpus":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"cluster_id":")" + std::string(kId) + R"(","cpus":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"cluster_id":")" + std::string(kId) + R"(","cpus":1,"cpus":1})", "duplicate field `cpus`"},
      {R"({"cluster_id":")" + std::string(kId) + R"(","x":{"y":{}}})", "ok"},
      {R"({"cpus":1})", "missing field `cluster_id`"},
      {"[" + q(kId) + ",null,1,2,3]", "ok"},
      {"[" + q(kId) + "]", "invalid length 1, expected struct ComputeClusterNodeInfoModel with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_cluster_node), c.expected) << c.text;

  EXPECT_EQ(message_of("[]", read_cluster_node_list), "ok");
  EXPECT_EQ(message_of("null", read_cluster_node_list), "invalid type: null, expected a sequence");
  EXPECT_EQ(message_of("{}", read_cluster_node_list), "invalid type: map, expected a sequence");
  // The first node is valid, so the message shows that an error in a later element also rejects
  // the list.
  EXPECT_EQ(message_of("[" + node + R"(,{"cpus":1}])", read_cluster_node_list), "missing field `cluster_id`");
  auto nodes = json_reader::decode("[" + node + "," + node + "]", read_cluster_node_list);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 2u);
  EXPECT_FALSE((*nodes)[0].cpus || (*nodes)[0].private_address || (*nodes)[0].memory_mb || (*nodes)[0].storage_mb);
}

}  // namespace
}  // namespace api_models
