/*
 * Runs a table of request targets through parse_stream_target and checks the path and optional
 * cursor it splits out, or the error message it gives. A cursor must be one whole signed 64-bit
 * decimal number, and a bad one fails the request instead of counting as no cursor.
 */
#include "replay/request.h"

#include <gtest/gtest.h>

namespace kestrelix::tools {
namespace {

TEST(ParseStreamTarget, Cases) {
  struct Case {
    std::string_view name, target;
    std::string path;
    std::optional<std::int64_t> cursor;
    std::string_view error;
  };
  const Case kCases[] = {
      {"no query", "/xrpc/s", "/xrpc/s", std::nullopt, ""},
      {"cursor", "/xrpc/s?cursor=42", "/xrpc/s", 42, ""},
      {"negative cursor", "/xrpc/s?cursor=-7", "/xrpc/s", -7, ""},
      {"among others", "/xrpc/s?a=1&cursor=9&b", "/xrpc/s", 9, ""},
      {"first of two", "/xrpc/s?cursor=1&cursor=2", "/xrpc/s", 1, ""},
      {"similar name", "/xrpc/s?xcursor=5", "/xrpc/s", std::nullopt, ""},
      {"empty query", "/xrpc/s?", "/xrpc/s", std::nullopt, ""},
      {"largest", "/s?cursor=9223372036854775807", "/s", 9223372036854775807, ""},
      {"empty cursor", "/s?cursor=", "", std::nullopt, "invalid cursor ''"},
      {"text cursor", "/s?cursor=abc", "", std::nullopt, "invalid cursor 'abc'"},
      {"trailing text", "/s?cursor=12x", "", std::nullopt, "invalid cursor '12x'"},
      {"plus sign", "/s?cursor=+1", "", std::nullopt, "invalid cursor '+1'"},
      {"too large", "/s?cursor=9223372036854775808", "", std::nullopt,
       "invalid cursor '9223372036854775808'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<StreamRequest> got = parse_stream_target(c.target);
    // An empty error marks a case that must parse. For a failing case only the message is
    // compared, and the loop moves on before got is dereferenced.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->cursor, c.cursor);
  }
}

}  // namespace
}  // namespace kestrelix::tools
