/*
 * Checks how parse_config reads the optional [translator.event_log] table. parse_event_log joins
 * the table under test to a fixed, valid [translator] section, so that table alone decides the
 * outcome. One test compares the parsed settings with hand-built ones; the other compares whole
 * error messages, so position, quoted line and caret marks count as well as the wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config.h"

namespace kestrelix::config {
namespace {

constexpr std::string_view kWithEventLog =
    "[translator]\n"
    "upstream_url = \"wss://relay.example/subscribe\"\n"
    "cursor_path = \"/var/lib/kx/cursor\"\n"
    "ipc_socket_path = \"/run/kx.sock\"\n";

Result<Config> parse_event_log(std::string_view table) {
  return parse_config(std::string(kWithEventLog) + std::string(table));
}

TEST(EventLogSettings, Tables) {
  Result<Config> absent = parse_event_log("");
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->translator.event_log.has_value());

  Result<Config> minimal = parse_event_log("[translator.event_log]\npath = \"/var/lib/kx/log\"\n");
  ASSERT_TRUE(minimal) << minimal.error().message();
  // With path alone set, the comparison holds the other fields to whatever EventLogSettings
  // initializes them to. The default values themselves are not pinned here.
  EventLogSettings want;
  want.path = "/var/lib/kx/log";
  EXPECT_EQ(minimal->translator.event_log, want);

  // A max_age_secs of 0 is accepted, unlike a max_bytes or max_history_readers of 0, and 65536 is
  // the smallest segment_bytes allowed.
  Result<Config> full = parse_event_log(
      "[translator.event_log]\npath = \"/l\"\nmax_bytes = 1000000\nmax_age_secs = 0\n"
      "max_history_readers = 2\nsegment_bytes = 65536\n");
  ASSERT_TRUE(full) << full.error().message();
  want = EventLogSettings{};
  want.path = "/l";
  want.max_bytes = 1000000;
  want.max_age_secs = 0;
  want.max_history_readers = 2;
  want.segment_bytes = 65536;
  EXPECT_EQ(full->translator.event_log, want);
}

TEST(EventLogSettings, Failures) {
  struct Case {
    std::string_view name;
    std::string_view table;
    std::string_view want;
  };
  // Columns count from 1: `max_bytes = ` is 12 characters, so its value is marked at column 13. In
  // "segments above the whole" 80000 passes the lower bound of 65536 but exceeds the max_bytes of
  // 70000 set in the same table.
  const Case kCases[] = {
      {"missing path", "[translator.event_log]\nmax_bytes = 1\n",
       "TOML parse error at line 5, column 1\n  |\n5 | [translator.event_log]\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^^\nmissing field `path`"},
      {"zero bytes", "[translator.event_log]\npath = \"/l\"\nmax_bytes = 0\n",
       "TOML parse error at line 7, column 13\n  |\n7 | max_bytes = 0\n  |             ^\n"
       "invalid value: integer `0`, expected a positive integer"},
      {"zero readers", "[translator.event_log]\npath = \"/l\"\nmax_history_readers = 0\n",
       "TOML parse error at line 7, column 23\n  |\n7 | max_history_readers = 0\n"
       "  |                       ^\ninvalid value: integer `0`, expected a positive integer"},
      {"small segments", "[translator.event_log]\npath = \"/l\"\nsegment_bytes = 4096\n",
       "TOML parse error at line 7, column 17\n  |\n7 | segment_bytes = 4096\n"
       "  |                 ^^^^\ninvalid value: integer `4096`, expected at least 65536 and "
       "at most max_bytes"},
      {"segments above the whole",
       "[translator.event_log]\npath = \"/l\"\nmax_bytes = 70000\nsegment_bytes = 80000\n",
       "TOML parse error at line 8, column 17\n  |\n8 | segment_bytes = 80000\n"
       "  |                 ^^^^^\ninvalid value: integer `80000`, expected at least 65536 and "
       "at most max_bytes"},
      {"path of wrong type", "[translator.event_log]\npath = 1\n",
       "TOML parse error at line 6, column 8\n  |\n6 | path = 1\n  |        ^\n"
       "invalid type: integer `1`, expected path string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parse_event_log(c.table);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kestrelix::config
