// The configuration's manual page and the packaged configuration file
// against the parser: every key the program reads is documented under its
// table, the page documents no key the program does not read, and the
// packaged file shows the defaults and leaves only the relay to set.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace kestrelix::config {
namespace {

// The keys the page documents, by dotted name: a table is a subsection
// headed `[name]`, a key is the bold first word of a tagged paragraph (.TP)
// inside such a subsection.
std::set<std::string> documented_keys(std::istream& page) {
  std::set<std::string> keys;
  std::string table;  // the current `[name]` subsection, empty outside one
  bool tag_next = false;
  std::string line;
  while (std::getline(page, line)) {
    if (line.starts_with(".SH")) {
      table.clear();
    } else if (line.starts_with(".SS")) {
      const std::size_t open = line.find('[');
      const std::size_t close = line.find(']');
      const bool bracketed =
          open != std::string::npos && close != std::string::npos && close > open;
      table = bracketed ? line.substr(open + 1, close - open - 1) : std::string();
      if (!table.empty()) keys.insert(table);
    } else if (line == ".TP") {
      tag_next = !table.empty();
    } else if (tag_next) {
      tag_next = false;
      constexpr std::string_view kBold = "\\fB";
      if (line.starts_with(kBold)) {
        const std::size_t end = line.find("\\f", kBold.size());
        keys.insert(table + "." + line.substr(kBold.size(), end - kBold.size()));
      }
    }
  }
  return keys;
}

TEST(ConfigKeys, ReachesTheKeysOfNestedTables) {
  const std::vector<std::string> keys = config_keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  for (std::string_view key : {"logging", "logging.level", "translator", "translator.upstream_url",
                               "translator.metrics", "translator.metrics.bind", "translator.nats",
                               "translator.nats.url", "translator.nats.duplicate_window_secs"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
}

TEST(ConfigManual, DocumentsExactlyTheKeysTheProgramReads) {
  std::ifstream page(KESTRELIX_CONFIG_MANPAGE);
  ASSERT_TRUE(page) << "cannot open " << KESTRELIX_CONFIG_MANPAGE;
  const std::set<std::string> documented = documented_keys(page);
  const std::vector<std::string> read = config_keys();
  for (const std::string& key : read) {
    EXPECT_TRUE(documented.contains(key)) << "read but not documented: " << key;
  }
  for (const std::string& key : documented) {
    EXPECT_NE(std::find(read.begin(), read.end(), key), read.end())
        << "documented but never read: " << key;
  }
}

TEST(PackagedConfig, ShowsTheDefaultsAndLeavesOnlyTheRelayToSet) {
  Result<std::string> text = read_text_file(KESTRELIX_PACKAGED_CONFIG);
  ASSERT_TRUE(text) << text.error().message();
  Result<Config> as_shipped = parse_config(*text);
  ASSERT_FALSE(as_shipped);
  EXPECT_TRUE(as_shipped.error().message().ends_with("missing field `upstream_url`"))
      << as_shipped.error().message();

  constexpr std::string_view kCommented = "#   upstream_url = ";
  const std::size_t at = text->find(kCommented);
  ASSERT_NE(at, std::string::npos);
  std::string configured = *text;
  configured.replace(at, kCommented.size(), "upstream_url = ");
  Result<Config> got = parse_config(configured);
  ASSERT_TRUE(got) << got.error().message();
  Config expected;
  expected.translator.upstream_url = got->translator.upstream_url;
  expected.translator.cursor_path = "/var/lib/kestrelix-translator/cursor";
  expected.translator.ipc_socket_path = "/run/kestrelix-translator/events.sock";
  expected.translator.subscribe_socket_path = "/run/kestrelix-translator/subscribe.sock";
  config::EventLogSettings log;
  log.path = "/var/lib/kestrelix-translator/event-log";
  expected.translator.event_log = log;
  EXPECT_EQ(*got, expected);
  EXPECT_TRUE(got->translator.upstream_url.starts_with("wss://"));
}

}  // namespace
}  // namespace kestrelix::config
