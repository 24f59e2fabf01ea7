/*
 * Tests the splitting of a JSON object into its top-level members. object_members returns keys
 * already unescaped but values as the raw text they had in the input, or an error with an offset.
 * find_member looks up a key in that list, and string_value unescapes a raw value that is a
 * string, so callers decide which values to convert.
 */
#include "common/json_scan.h"

#include <gtest/gtest.h>

namespace kestrelix::tools {
namespace {

TEST(ObjectMembers, GivesKeysAndRawValues) {
  Result<std::vector<JsonMember>> members = object_members(
      R"( {"did":"did:x","time_us":-12,"k\u00e9y":[1,{"a":[]},"]"],"o":{"x":null},"f":1.5e-7,"t":true} )");
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 6u);
  EXPECT_EQ((*members)[0].key, "did");
  EXPECT_EQ((*members)[0].value, R"("did:x")");
  EXPECT_EQ((*members)[1].value, "-12");
  EXPECT_EQ((*members)[2].key, "kéy");
  // The bracket inside the last string must not end the array, so the value runs on to the outer
  // one.
  EXPECT_EQ((*members)[2].value, R"([1,{"a":[]},"]"])");
  EXPECT_EQ((*members)[3].value, R"({"x":null})");
  EXPECT_EQ((*members)[4].value, "1.5e-7");
  EXPECT_EQ(find_member(*members, "t"), "true");
  EXPECT_EQ(find_member(*members, "absent"), std::nullopt);
}

TEST(ObjectMembers, RejectsMalformedText) {
  struct Case {
    std::string_view name, text, message;
  };
  const Case kCases[] = {
      {"not an object", "[1]", "invalid JSON at offset 0: expected an object"},
      {"empty", "", "invalid JSON at offset 0: expected an object"},
      {"missing colon", R"({"a" 1})", "invalid JSON at offset 5: expected ':'"},
      {"unterminated string", R"({"a":"x)", "invalid JSON at offset 7: unterminated string"},
      {"raw newline in string", "{\"a\":\"x\ny\"}",
       "invalid JSON at offset 8: control character in string"},
      {"bad escape", R"({"a":"\q"})", "invalid JSON at offset 8: bad escape"},
      {"lone surrogate", R"({"a":"\ud800x"})", "invalid JSON at offset 12: lone surrogate"},
      {"bad hex", R"({"a":"\u00g0"})", "invalid JSON at offset 11: bad \\u escape"},
      {"bad hex in a pair", R"({"a":"\ud800\u0x00"})", "invalid JSON at offset 16: lone surrogate"},
      {"leading zero", R"({"a":01})", "invalid JSON at offset 5: bad number"},
      {"bare minus", R"({"a":-})", "invalid JSON at offset 5: bad number"},
      {"trailing comma", R"({"a":1,})", "invalid JSON at offset 7: expected a string"},
      {"unclosed array", R"({"a":[1,2})", "invalid JSON at offset 9: expected ',' or ']'"},
      {"bad literal", R"({"a":nul})", "invalid JSON at offset 5: bad literal"},
      {"trailing text", R"({"a":1} x)", "invalid JSON at offset 8: trailing text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<JsonMember>> got = object_members(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ObjectMembers, StopsAtTheNestingLimit) {
  // The brackets balance, so depth is the only thing wrong with this text.
  std::string deep = R"({"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  Result<std::vector<JsonMember>> got = object_members(deep);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("nesting too deep"), std::string::npos);
}

TEST(StringValue, Unescapes) {
  // The last two escapes form a surrogate pair and must join into one code point, U+1F600.
  EXPECT_EQ(string_value(R"("a\"b\\c\/d\n\t\u0001\u00e9\ud83d\ude00")"), "a\"b\\c/d\n\t\x01é😀");
  EXPECT_EQ(string_value(R"("")"), "");
  // Unlike the empty string above, these are no single JSON string: one is a number, the other has
  // text after its closing quote.
  EXPECT_EQ(string_value("12"), std::nullopt);
  EXPECT_EQ(string_value(R"("a" "b")"), std::nullopt);
}

}  // namespace
}  // namespace kestrelix::tools
