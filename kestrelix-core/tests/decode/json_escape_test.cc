/*
 * Drives the decoder for a single JSON escape, handing it a cursor just past the backslash and the
 * end of the input. One table holds escapes that decode, the other escapes that fail. Both tests
 * check the result, the output string and the distance the cursor moved, since a caller resumes
 * from that cursor.
 */
#include "kestrelix/decode/json_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrelix::decode {
namespace {

// Each input is what follows the backslash; `read` is how far p moves.
TEST(ReadJsonEscape, AppendsTheText) {
  struct Case {
    std::string_view name, in, text;
    std::size_t read;
  };
  // The counts include the u, so u0041 reads 5, and a pair reads 5 + 1 + 5 = 11 with its second
  // backslash. The trailing x and z must stay unread.
  const Case kCases[] = {
      {"quote", R"("x)", "\"", 1},
      {"solidus", "/", "/", 1},
      {"short letters", "t", "\t", 1},
      {"ascii", "u0041", "A", 5},
      {"two bytes, upper-case hex", "u00E9", "\xc3\xa9", 5},
      {"three bytes", "u20ac", "\xe2\x82\xac", 5},
      {"pair", R"(uD83D\uDE00z)", "\xf0\x9f\x98\x80", 11},
      {"NUL", "u0000", std::string_view("\0", 1), 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const char* p = c.in.data();
    std::string out = "<";
    Result<void, JsonEscapeError> got = read_json_escape(p, c.in.data() + c.in.size(), &out);
    ASSERT_TRUE(got);
    EXPECT_EQ(out, "<" + std::string(c.text));
    EXPECT_EQ(static_cast<std::size_t>(p - c.in.data()), c.read);
  }
}

TEST(ReadJsonEscape, NamesTheFaultAndWhereItCameToLight) {
  struct Case {
    std::string_view name, in;
    JsonEscapeError want;
    std::size_t read;
  };
  // A bad digit is itself consumed, so u12g4 reads 4. With fewer than four characters left no
  // digit is consumed, so u12 reads 1.
  const Case kCases[] = {
      {"unknown letter", "q", JsonEscapeError::Letter, 1},
      {"hex cut short", "u12", JsonEscapeError::Hex, 1},
      {"not hex", "u12g4", JsonEscapeError::Hex, 4},
      {"low half first", "uDC00", JsonEscapeError::LoneSurrogate, 5},
      {"high half alone", "uD800x", JsonEscapeError::LoneSurrogate, 5},
      {"high half at the end", "uD800", JsonEscapeError::LoneSurrogate, 5},
      {"pair's hex wrong", R"(uD800\u0x00)", JsonEscapeError::PairHex, 9},
      {"pair's hex cut short", R"(uD800\uDC)", JsonEscapeError::PairHex, 7},
      {"two high halves", R"(uD800\uD800)", JsonEscapeError::LoneSurrogate, 11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const char* p = c.in.data();
    std::string out = "<";
    Result<void, JsonEscapeError> got = read_json_escape(p, c.in.data() + c.in.size(), &out);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    // A failure appends nothing, even when the first half of a pair was well formed.
    EXPECT_EQ(out, "<");
    EXPECT_EQ(static_cast<std::size_t>(p - c.in.data()), c.read);
  }
}

}  // namespace
}  // namespace kestrelix::decode
