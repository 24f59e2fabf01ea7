/*
 * Pins down the texts and access rules of the error and result types. Wrapping builds a chain that
 * describe() joins with ": ", operating system errors become messages with or without their
 * number, and a result asked for the alternative it does not hold ends the process.
 */
#include "kestrelix/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelix {
namespace {

TEST(Error, WrapKeepsTheWholeChainOutermostFirst) {
  // Each wrap puts its text in front: message() is the last one added, and causes() runs from
  // there inwards to the first.
  Error e = Error("connection refused").wrap("connect to nats://127.0.0.1:4222").wrap("NATS sink");
  EXPECT_EQ(e.message(), "NATS sink");
  EXPECT_EQ(e.causes(),
            (std::vector<std::string>{"connect to nats://127.0.0.1:4222", "connection refused"}));
  EXPECT_EQ(describe(e), "NATS sink: connect to nats://127.0.0.1:4222: connection refused");
  EXPECT_EQ(describe(Error("alone")), "alone");
}

TEST(OsError, Texts) {
  struct Case {
    int err;
    ErrnoNumber number;
    std::string_view want;
  };
  const Case kCases[] = {
      {ENOENT, ErrnoNumber::Omitted, "No such file or directory"},
      {ENOENT, ErrnoNumber::Shown, "No such file or directory (os error 2)"},
      {EISDIR, ErrnoNumber::Shown, "Is a directory (os error 21)"},
      {EPIPE, ErrnoNumber::Omitted, "Broken pipe"},
      {9999, ErrnoNumber::Shown, "Unknown error 9999 (os error 9999)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    const Error e = os_error(c.err, c.number);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(e.causes().empty());
  }
}

// Taking the alternative a result does not hold stops the process with a
// message, whichever form of access it is.
TEST(ResultDeathTest, TheMissingAlternativeFailsLoudly) {
  // This style runs the binary anew for each death check instead of only forking, which is the
  // sounder choice if threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<int> failed = Error("boom");
  Result<int> held = 7;
  Result<void> done;
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) on an error");
  EXPECT_DEATH((void)*failed, "Result::value\\(\\) on an error");
  EXPECT_DEATH((void)std::move(failed).value(), "Result::value\\(\\) on an error");
  EXPECT_DEATH((void)held.error(), "Result::error\\(\\) on a value");
  EXPECT_DEATH((void)std::move(held).error(), "Result::error\\(\\) on a value");
  EXPECT_DEATH((void)done.error(), "Result::error\\(\\) on a value");
  // The statements above ran in child processes, so the moves there did not touch these two
  // objects.
  EXPECT_EQ(*held, 7);
  EXPECT_EQ(failed.error().message(), "boom");
}

}  // namespace
}  // namespace kestrelix
