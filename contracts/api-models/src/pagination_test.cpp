/*
 * Tests the generic page reader and its paging block with plain integers as elements, so that no
 * model's own rules get in the way. page_of builds the object form around kInfo or a variant of
 * it, and read_int_page is the reader under test. One table covers the messages, and separate
 * tests cover the values and the reported error position.
 */
#include "api_models/pagination.hpp"

#include <gtest/gtest.h>

#include "api_models/workspace.hpp"
#include "test_support.hpp"

namespace api_models {
namespace {

using namespace testing;

// amount says 2 although page_of defaults to an empty result, and that still passes: the counts
// are not compared with the list.
const Obj kInfo{{"page", "0"}, {"limit", "1000"}, {"amount", "2"}, {"total_pages", "1"}, {"total_count", "2"}};

std::string page_of(const Obj& info, std::string result = "[]") {
  return Obj{{"pagination", info.str()}, {"result", result}}.str();
}

// Fixes the element type and element reader, giving a function that message_of and decode can call
// with a Reader alone.
json_reader::Result<Paginated<std::int64_t>> read_int_page(json_reader::Reader& r) {
  return read_paginated<std::int64_t>(r, json_reader::read_i64);
}

TEST(Paginated, Messages) {
  // Keys are case sensitive: `Page` is skipped as unknown, so `page` is reported missing. After
  // the value, white space is accepted and anything else is "trailing characters".
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {page_of(kInfo), "ok"},
      {page_of(kInfo, "[1,2]"), "ok"},
      {R"({"pagination":{"page":0,"limit":1,"amount":0,"total_pages":0,"total_count":0}})", "missing field `result`"},
      {R"({"result":[]})", "missing field `pagination`"},
      {R"({})", "missing field `pagination`"},
      {page_of(kInfo.without("amount")), "missing field `amount`"},
      {page_of(kInfo.with("amount", "-1")), "invalid value: integer `-1`, expected u64"},
      {page_of(kInfo.with("page", "-1")), "ok"},
      {page_of(kInfo.with("total_count", "10.0")), "invalid type: floating point `10.0`, expected i64"},
      {page_of(kInfo.with("total_count", "\"10\"")), "invalid type: string \"10\", expected i64"},
      {page_of(kInfo.with("page", "9223372036854775808")),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {page_of(kInfo.with("amount", "18446744073709551615")), "ok"},
      {page_of(kInfo.plus("x", "null").plus("y", R"({"a":[1,{}]})").plus("z", "[null]")), "ok"},
      {page_of(kInfo.plus("page", "0")), "duplicate field `page`"},
      {page_of(kInfo.without("page").plus("Page", "0")), "missing field `page`"},
      {"[" + kInfo.array() + ",[7]]", "ok"},
      {"[" + kInfo.array() + "]", "invalid length 1, expected struct Paginated with 2 elements"},
      {R"({"pagination":[0,1,2],"result":[]})",
       "invalid length 3, expected struct PaginationInfo with 5 elements"},
      {"[" + kInfo.array() + ",[],1]", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct Paginated"},
      {R"({"pagination":null,"result":[]})", "invalid type: null, expected struct PaginationInfo"},
      {page_of(kInfo, "null"), "invalid type: null, expected a sequence"},
      {page_of(kInfo, "[1,\"2\"]"), "invalid type: string \"2\", expected i64"},
      {page_of(kInfo) + " \n", "ok"},
      {page_of(kInfo) + " x", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_int_page), c.expected) << c.text;
}

TEST(Paginated, ReadsBothForms) {
  auto obj = json_reader::decode(page_of(kInfo.with("page", "-1"), "[4,5]"), read_int_page);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->pagination, (PaginationInfo{-1, 1000, 2, 1, 2}));
  EXPECT_EQ(obj->result, (std::vector<std::int64_t>{4, 5}));
  // The page and its paging block are both arrays here, and must decode to the same values as the
  // object form.
  auto arr = json_reader::decode("[" + kInfo.with("page", "-1").array() + ",[4,5]]", read_int_page);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->pagination, obj->pagination);
  EXPECT_EQ(arr->result, obj->result);
  auto empty = json_reader::decode(page_of(kInfo), read_int_page);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->result.empty());
}

TEST(Paginated, ErrorPositionIsReported) {
  auto r = json_reader::decode("{\"pagination\":\n{\"page\":0,\"limit\":1,\"amount\":-1}}", read_int_page);
  ASSERT_FALSE(r);
  // Lines and columns count from 1, and the column is that of the number's last character: in the
  // second line the minus sign is at 30 and the digit at 31.
  EXPECT_EQ(r.error().text(), "invalid value: integer `-1`, expected u64 at line 2 column 31");
}

}  // namespace
}  // namespace api_models
