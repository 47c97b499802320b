/*
 * Checks the subtitle helpers at their byte limits and on empty, uneven or malformed input.
 */
#include "oc_observatory_models/subtitle.hpp"

#include <gtest/gtest.h>

namespace oc_observatory_models::subtitle {
namespace {

using V = std::vector<std::string>;
const std::optional<std::string> none;

TEST(Subtitle, TruncateAndJoin) {
  EXPECT_EQ(truncate_subtitle(""), none);
  // 32 bytes is the longest text kept whole; one more leaves 29 and the dots.
  EXPECT_EQ(truncate_subtitle(std::string(32, 'a')), std::string(32, 'a'));
  EXPECT_EQ(truncate_subtitle(std::string(33, 'a')), std::string(29, 'a') + "...");
  // A cut inside a two-byte character moves back to its start.
  EXPECT_EQ(truncate_subtitle(std::string(28, 'a') + "\xc3\xa9" + "bbbb"), std::string(28, 'a') + "...");
  EXPECT_EQ(join_subtitle({}), none);
  EXPECT_EQ(join_subtitle({"", ""}), none);
  EXPECT_EQ(join_subtitle({"", "a"}), "a");
  // Only leading empty items vanish, so this one leaves its separator behind.
  EXPECT_EQ(join_subtitle({"a", ""}), "a, ");
  // 30 bytes is over the 27 allowed for joining but within 32, so the item comes back whole and
  // "b" is dropped.
  EXPECT_EQ(join_subtitle({std::string(30, 'x'), "b"}), std::string(30, 'x'));
  EXPECT_EQ(join_subtitle({std::string(40, 'x'), "b"}), std::string(29, 'x') + "...");
  // 27 + 1 + 7 is 35, over 32, so the dots replace "b".
  EXPECT_EQ(join_subtitle({std::string(27, 'x'), "b"}), std::string(27, 'x') + ", ...");
  // "c" has no expression to pair with and is dropped.
  EXPECT_EQ(join_output_subtitle({"a", "b", "c"}, {"a", "e"}), "a, b = e");
}

TEST(Subtitle, Shuffle) {
  const std::string q = "0e6b6e02-3f4a-4b6a-9c1e-0123456789ab";
  // The "query=" nearest the shuffle marker counts, so the junk one before it is ignored.
  auto r = shuffle_subtitle("s3://x/query=junk/query=" + q + "/shuffle=+12/part=3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "query=" + q + "/shuffle=+12");
  EXPECT_EQ(r->second, 12u);
  // 4294967296 is one more than 32 bits can hold.
  for (std::string bad : V{"query=nope/shuffle=1", "query=" + q + "/shuffle=", "query=" + q + "/shuffle=-1",
                          "query=" + q + "/shuffle=1a", "query=" + q + "/shuffle=4294967296", "query=" + q + "/shuffle=+",
                          "no marker"})
    EXPECT_EQ(shuffle_subtitle(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace oc_observatory_models::subtitle
