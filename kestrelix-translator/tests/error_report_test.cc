/*
 * Checks the text that format_error_report makes of an Error, from its outermost message down
 * through the causes beneath it.
 */
#include "error_report.h"

#include <gtest/gtest.h>

namespace kestrelix {
namespace {

TEST(FormatErrorReport, Chains) {
  struct Case {
    std::string_view name;
    Error error;
    std::string_view want;
  };
  // A single cause is indented by four spaces without a number, while several are numbered from 0,
  // outermost first. Further lines of a cause are indented to line up with its first.
  const Case kCases[] = {
      {"no cause", Error("the TLS crypto provider cannot be installed"),
       "Error: the TLS crypto provider cannot be installed\n"},
      {"one cause",
       Error("No such file or directory (os error 2)").wrap("load config from /etc/x.toml"),
       "Error: load config from /etc/x.toml\n"
       "\n"
       "Caused by:\n"
       "    No such file or directory (os error 2)\n"},
      {"one multi-line cause",
       Error("TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^\nmissing field "
             "`cursor_path`")
           .wrap("load config from x.toml"),
       "Error: load config from x.toml\n"
       "\n"
       "Caused by:\n"
       "    TOML parse error at line 1, column 1\n"
       "      |\n"
       "    1 | [translator]\n"
       "      | ^\n"
       "    missing field `cursor_path`\n"},
      {"two causes, one multi-line", Error("inner\nsecond line").wrap("middle").wrap("outer"),
       "Error: outer\n"
       "\n"
       "Caused by:\n"
       "    0: middle\n"
       "    1: inner\n"
       "       second line\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_report(c.error), c.want);
  }
}

TEST(FormatErrorReport, WideIndexesStayRightAligned) {
  Error e("cause 11");
  // Wraps from the inside out, so cause 0 ends up outermost and each name matches its index in the
  // report. The final "top" takes the headline; without it cause 0 would, and the indexes would
  // shift by one.
  for (int i = 10; i >= 0; --i) e = std::move(e).wrap("cause " + std::to_string(i));
  e = std::move(e).wrap("top");
  const std::string got = format_error_report(e);
  // The leading newline pins the padding: four spaces before 9 and three before 10.
  EXPECT_NE(got.find("\n    9: cause 9\n   10: cause 10\n   11: cause 11\n"), std::string::npos)
      << got;
}

}  // namespace
}  // namespace kestrelix
