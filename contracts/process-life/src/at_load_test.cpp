#include "process_life/at_load.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// How many values the places below have made: counted from before anything
// is loaded (constant-initialised), so that a value made at load is counted.
constinit int g_made = 0;

const int& made_here() { return OZ_AT_LOAD(++g_made); }
template <int N>
const int& made_for_each() {
  return OZ_AT_LOAD((++g_made, N));
}

const std::string& greeting() { return OZ_AT_LOAD(std::string("hello")); }
// Made from another value made at load, whichever of the two comes first.
const std::string& phrase() { return OZ_AT_LOAD(greeting() + ", world"); }

TEST(AtLoad, EachPlaceAndInstantiationIsMadeOnceBeforeItIsAskedFor) {
  // Nothing below has asked for them yet: made as the program was loaded.
  EXPECT_EQ(g_made, 3);
  const int* here = &made_here();
  EXPECT_EQ(made_for_each<1>(), 1);
  EXPECT_EQ(made_for_each<2>(), 2);
  EXPECT_EQ(&made_here(), here);
  EXPECT_EQ(&made_for_each<1>(), &made_for_each<1>());
  EXPECT_EQ(g_made, 3);
}

TEST(AtLoad, AValueMadeFromAnotherFindsItMade) { EXPECT_EQ(phrase(), "hello, world"); }

}  // namespace
