/*
 * Pins down the resume token's text form from both sides. A table gives parse_resume_token
 * accepted and refused texts, where nullopt stands for a refusal, and a second test sends tokens
 * through format_resume_token and back. Together they hold the parser to one spelling for each
 * token.
 */
#include "kestrelix/ipc/resume_token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrelix::ipc {
namespace {

TEST(ResumeToken, ReadsTwoPlainDecimalsInRange) {
  struct Case {
    std::string_view text;
    std::optional<ResumeToken> want;
  };
  // 9223372036854775808 fits an unsigned 64-bit number and is refused by the time's own maximum,
  // while 18446744073709551616 overflows the conversion itself. "1:2:3" is split at its first
  // colon, so the count "2:3" fails at the second.
  const Case kCases[] = {
      {"1734489600123456:3", ResumeToken{1734489600123456, 3}},
      {"0:0", ResumeToken{0, 0}},
      {"9223372036854775807:18446744073709551615", ResumeToken{INT64_MAX, UINT64_MAX}},
      // Out of range: the time is a time_us, the count any unsigned 64-bit number.
      {"9223372036854775808:0", std::nullopt},
      {"18446744073709551615:1", std::nullopt},
      {"1:18446744073709551616", std::nullopt},
      {"1:99999999999999999999999", std::nullopt},
      // Not two numbers around one colon.
      {"", std::nullopt},
      {"12", std::nullopt},
      {":", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {"1:2:3", std::nullopt},
      {"1;2", std::nullopt},
      // Signs.
      {"-1:0", std::nullopt},
      {"-0:0", std::nullopt},
      {"+1:0", std::nullopt},
      {"1:-1", std::nullopt},
      {"1:+1", std::nullopt},
      // Blanks, anywhere.
      {" 1:0", std::nullopt},
      {"1 :0", std::nullopt},
      {"1: 0", std::nullopt},
      {"1:0 ", std::nullopt},
      {"1:0\n", std::nullopt},
      // Leading zeros.
      {"00:0", std::nullopt},
      {"012:1", std::nullopt},
      {"1:00", std::nullopt},
      {"1:01", std::nullopt},
      // Anything but decimal digits.
      {"1.5:0", std::nullopt},
      {"1e3:0", std::nullopt},
      {"0x1:0", std::nullopt},
      {"a:b", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(parse_resume_token(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ResumeToken, WrittenTokensReadBack) {
  EXPECT_EQ(format_resume_token({1734489600123456, 3}), "1734489600123456:3");
  // These are the ends of both ranges. Reading back holds for times from 0 up, as a negative one
  // would be written with a sign, which the parser refuses.
  for (const ResumeToken token :
       {ResumeToken{0, 0}, ResumeToken{1, UINT64_MAX}, ResumeToken{INT64_MAX, UINT64_MAX}}) {
    EXPECT_EQ(parse_resume_token(format_resume_token(token)), token) << format_resume_token(token);
  }
}

}  // namespace
}  // namespace kestrelix::ipc
