/*
 * Checks by exact bytes the two converters of text.h: to_utf8_lossy, which puts U+FFFD (EF BF BD)
 * in place of invalid UTF-8, and quote_literal, which quotes and escapes text.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace kestrelix {
namespace {

TEST(ToUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view name, in, want;
  };
  // F0 9F 98 is the start of a valid character, so it becomes one mark; ED cannot be followed by
  // A0, so ED A0 80 becomes three.
  const Case kCases[] = {
      {"valid", "a\xC3\xA9\xF0\x9F\x98\x80z", "a\xC3\xA9\xF0\x9F\x98\x80z"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated sequence at the end", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"truncated sequence before ASCII", "\xF0\x9F\x98z", "\xEF\xBF\xBDz"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ff", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8_lossy(c.in), c.want);
  }
}

TEST(QuoteLiteral, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quote_literal("upstream"), "\"upstream\"");
  EXPECT_EQ(quote_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is given because a view made from the pointer alone would end before the NUL.
  EXPECT_EQ(quote_literal(std::string_view("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(quote_literal("\x1b[0m\x7f"), "\"\\u{1b}[0m\\u{7f}\"");
  EXPECT_EQ(quote_literal("\xC2\x85\xC3\xA9"), "\"\\u{85}\xC3\xA9\"");
  EXPECT_EQ(quote_literal("\xFF"), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kestrelix
