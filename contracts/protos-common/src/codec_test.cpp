/*
 * Checks the wording of decode failures and the length arithmetic of encoding. Malformed bytes go
 * through a message's decode, and the error text is compared with the expected field path and
 * cause. The path runs from the innermost field outwards. The encoding test goes the other way,
 * from a filled message to bytes and back.
 */
#include <gtest/gtest.h>

#include "protos_client_compute/messages.hpp"
#include "protos_common/messages.hpp"
#include "test_support.hpp"

namespace pc = protos_common;
namespace {

using oz_protos_common_test::unhex;

struct BadCase {
  const char* what;
  std::string bytes;
  const char* text;
};

TEST(DecodeErrors, TextNamesThePathAndTheCause) {
  std::string deep;
  // 0x7b opens a group on field 15 and 0x7c closes it, so the input is well formed apart from its
  // depth.
  for (int i = 0; i < 120; ++i) deep = "\x7b" + deep + "\x7c";  // groups nested past the limit
  // In 2a020a05ffff the output field holds two bytes, 0a05, which announce five more. The ffff
  // after them lies outside that field and must not count as available data.
  const BadCase cases[] = {
      {"truncated varint", unhex("08ff"), "failed to decode Protobuf message: QueryResult.total_stages: invalid varint"},
      {"truncated key", unhex("ff"), "failed to decode Protobuf message: invalid varint"},
      {"eleven-byte varint", unhex("08ffffffffffffffffffff01"),
       "failed to decode Protobuf message: QueryResult.total_stages: invalid varint"},
      {"key above 32 bits", unhex("8080808010"), "failed to decode Protobuf message: invalid key value: "},
      {"wire type 6", unhex("0e"), "failed to decode Protobuf message: invalid wire type value: 6"},
      {"wire type 7", unhex("0f"), "failed to decode Protobuf message: invalid wire type value: 7"},
      {"field number 0", unhex("0001"), "failed to decode Protobuf message: invalid tag value: 0"},
      {"wrong wire type", unhex("2001"),
       "failed to decode Protobuf message: QueryResult.errors: invalid wire type: Varint (expected LengthDelimited)"},
      {"length past the end", unhex("2205"), "failed to decode Protobuf message: QueryResult.errors: buffer underflow"},
      {"length past the enclosing message", unhex("2a020a05ffff"),
       "failed to decode Protobuf message: QueryOutput.destination: QueryResult.output: buffer underflow"},
      {"bad utf-8 in an error message", unhex("22030a01ff"),
       "failed to decode Protobuf message: Error.message: QueryResult.errors: invalid string value: data is not "
       "UTF-8 encoded"},
      {"unmatched end group", unhex("7c"), "failed to decode Protobuf message: unexpected end group tag"},
      {"groups nested too deep", deep, "failed to decode Protobuf message: recursion limit reached"},
  };
  for (const auto& c : cases) {
    auto r = pc::QueryResult::decode(c.bytes);
    ASSERT_FALSE(r) << c.what;
    // Only the start is compared, so a case may leave out the tail: 8080808010 decodes to the key
    // 4294967296, which its expected text omits.
    EXPECT_EQ(r.error().text().substr(0, std::string_view(c.text).size()), c.text) << c.what << ": " << r.error().text();
  }
}

TEST(DecodeErrors, StringsMustBeUtf8InEveryMessage) {
  // 0xc3 starts a two-byte UTF-8 sequence, but the string ends there.
  auto r = protos_client_compute::GetComputeVersionsResponse::decode(unhex("0a030a01c3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to decode Protobuf message: ComputeVersions.compute_plane_version: GetComputeVersionsResponse.versions: "
            "invalid string value: data is not UTF-8 encoded");
}

TEST(Encode, LengthIsExactBeforeWriting) {
  pc::QueryResult q;
  q.total_stages = 300;
  q.errors = {{"boom"}, {""}};
  // A 200-byte string needs a two-byte length, as do the messages around it, so a size that
  // assumed one-byte prefixes would fail here.
  q.output.emplace().destination.emplace().location = std::string(200, 'x');
  const std::string bytes = q.encode_to_string();
  EXPECT_EQ(q.encoded_len(), bytes.size());
  auto back = pc::QueryResult::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);
}

}  // namespace
