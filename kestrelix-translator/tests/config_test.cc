/*
 * Checks the path from configuration text or file to a Config or an error. The parse tests feed
 * text straight to parse_config and compare the whole Config, or the whole message with its
 * position and caret marks. The ConfigFile tests go through load_config, which reads the file,
 * parses it and wraps a failure from either step in a message naming the path, with the original
 * error as its cause. One further test covers how logger_settings turns the logging table into
 * logger options.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error_report.h"
#include "kestrelix/testing/temp_dir.h"
#include "unprivileged.h"

namespace kestrelix::config {
namespace {

constexpr std::string_view kRequired =
    "[translator]\n"
    "upstream_url = \"wss://relay.example/subscribe\"\n"
    "cursor_path = \"/var/lib/kx/cursor\"\n"
    "ipc_socket_path = \"/run/kx.sock\"\n";

// The Config that kRequired must give: its three values, with every other field left as Config
// initializes it. The values have to match kRequired by hand.
Config defaults() {
  Config c;
  c.translator.upstream_url = "wss://relay.example/subscribe";
  c.translator.cursor_path = "/var/lib/kx/cursor";
  c.translator.ipc_socket_path = "/run/kx.sock";
  return c;
}

// Spells the defaults out as numbers and strings, since a comparison with defaults() alone would
// still pass if an initializer in Config changed. The last line then covers the fields not listed.
TEST(ParseConfig, RequiredKeysOnlyTakeEveryDefault) {
  Result<Config> got = parse_config(kRequired);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->translator.cursor_flush_secs, 5u);
  EXPECT_EQ(got->translator.reconnect_min_delay_ms, 500u);
  EXPECT_EQ(got->translator.reconnect_max_delay_ms, 30000u);
  EXPECT_TRUE(got->translator.wanted_collections.empty());
  EXPECT_EQ(got->translator.broadcast_buffer, 10000u);
  EXPECT_EQ(got->translator.batch_window_us, 4000u);
  EXPECT_EQ(got->translator.metrics.bind, "127.0.0.1:9001");
  EXPECT_EQ(got->logging.level, "info");
  EXPECT_EQ(got->logging.format, "pretty");
  EXPECT_EQ(*got, defaults());
}

TEST(ParseConfig, ValidFiles) {
  struct Case {
    std::string_view name;
    std::string text;
    // Changes a copy of defaults() into the expected result, so each case states just what
    // differs. The lambdas capture nothing, which lets them convert to this plain function
    // pointer.
    void (*adjust)(Config&);
  };
  const std::string req(kRequired);
  // Where a key stands decides its table: `extra = 1` must come before the first header to be a
  // root key, while text after req falls under [translator]. A root [metrics] table is therefore
  // ignored and bind keeps its default. In the last case the backslash swallows the line break in
  // the multi-line string, so the level is the single character encoded as C2 A7.
  const Case kCases[] = {
      {"every key set",
       "[logging]\nlevel = \"warn,kestrelix_translator::upstream=debug\"\nformat = \"json\"\n"
       "[translator]\n"
       "upstream_url = \"wss://relay.example/subscribe\"\n"
       "cursor_path = \"/var/lib/kx/cursor\"\n"
       "cursor_flush_secs = 0\n"
       "reconnect_min_delay_ms = 40000\n"
       "reconnect_max_delay_ms = 9223372036854775807\n"
       "wanted_collections = [\"app.example.feed.post\", \"\", \"app.example.feed.post\"]\n"
       "ipc_socket_path = \"/run/kx.sock\"\n"
       "broadcast_buffer = 1\n"
       "batch_window_us = 0\n"
       "[translator.metrics]\nbind = \"\"\n",
       [](Config& c) {
         // Filled in field order: level first, then format.
         c.logging = {"warn,kestrelix_translator::upstream=debug", "json"};
         c.translator.cursor_flush_secs = 0;
         // Larger than the default maximum delay of 30000, so the default must not stand in for
         // the maximum set in the file.
         c.translator.reconnect_min_delay_ms = 40000;
         // The largest signed 64-bit integer, which is the top of what the parser takes; one more
         // is the "too large" case in Failures.
         c.translator.reconnect_max_delay_ms = 9223372036854775807u;
         // The list is kept as written: order, the empty string and the duplicate all survive.
         c.translator.wanted_collections = {"app.example.feed.post", "", "app.example.feed.post"};
         c.translator.broadcast_buffer = 1;
         c.translator.batch_window_us = 0;
         // An empty string that is set stays empty and does not fall back to the default address.
         c.translator.metrics.bind = "";
       }},
      {"empty logging and metrics tables", "[logging]\n" + req + "[translator.metrics]\n",
       [](Config&) {}},
      {"metrics table at the root is unknown", req + "[metrics]\nbind = \"0.0.0.0:1\"\n",
       [](Config&) {}},
      {"unknown keys and tables anywhere",
       "extra = 1\n[logging]\ncolour = true\n" + req +
           "when = 1979-05-27T07:32:00Z\nnested = { a = [1, 2.5] }\n"
           "[translator.metrics]\npath = \"/m\"\n[other.deep]\nx = []\n",
       [](Config&) {}},
      {"inline tables",
       "logging = { format = \"JSON\" }\n" + req + "metrics = { bind = \"[::1]:9\" }\n",
       [](Config& c) {
         // The format is stored without a check or a change of case; logger_settings later treats
         // this spelling as not JSON.
         c.logging.format = "JSON";
         c.translator.metrics.bind = "[::1]:9";
       }},
      {"empty wanted_collections", req + "wanted_collections = []\n", [](Config&) {}},
      {"a continued line resumes with a non-ASCII character",
       "[logging]\nlevel = \"\"\"\\\n\xC2\xA7\"\"\"\n" + req,
       [](Config& c) { c.logging.level = "\xC2\xA7"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config want = defaults();
    c.adjust(want);
    Result<Config> got = parse_config(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST(ParseConfig, Failures) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  };
  const std::string req(kRequired);
  const Case kCases[] = {
      {"empty file", "", "missing field `translator`"},
      {"translator absent", "[logging]\nlevel = \"info\"\n", "missing field `translator`"},
      {"quoted number", req + "cursor_flush_secs = \"5\"\n",
       "TOML parse error at line 5, column 21\n"
       "  |\n"
       "5 | cursor_flush_secs = \"5\"\n"
       "  |                     ^^^\n"
       "invalid type: string \"5\", expected u64"},
      {"negative number", req + "reconnect_max_delay_ms = -1\n",
       "TOML parse error at line 5, column 26\n"
       "  |\n"
       "5 | reconnect_max_delay_ms = -1\n"
       "  |                          ^^\n"
       "invalid value: integer `-1`, expected u64"},
      {"float for an integer", req + "broadcast_buffer = 1.0\n",
       "TOML parse error at line 5, column 20\n"
       "  |\n"
       "5 | broadcast_buffer = 1.0\n"
       "  |                    ^^^\n"
       "invalid type: floating point `1.0`, expected usize"},
      {"integer element in wanted_collections", req + "wanted_collections = [\"a.b\", 7]\n",
       "TOML parse error at line 5, column 30\n"
       "  |\n"
       "5 | wanted_collections = [\"a.b\", 7]\n"
       "  |                              ^\n"
       "invalid type: integer `7`, expected a string"},
      {"string for wanted_collections", req + "wanted_collections = \"a.b\"\n",
       "TOML parse error at line 5, column 22\n"
       "  |\n"
       "5 | wanted_collections = \"a.b\"\n"
       "  |                      ^^^^^\n"
       "invalid type: string \"a.b\", expected a sequence"},
      {"boolean for a path", "[translator]\nupstream_url = \"u\"\ncursor_path = true\n",
       "TOML parse error at line 3, column 15\n"
       "  |\n"
       "3 | cursor_path = true\n"
       "  |               ^^^^\n"
       "invalid type: boolean `true`, expected path string"},
      {"logging not a table", "logging = \"debug\"\n" + req,
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | logging = \"debug\"\n"
       "  |           ^^^^^^^\n"
       "invalid type: string \"debug\", expected struct Logging"},
      {"metrics not a table", req + "metrics = 9001\n",
       "TOML parse error at line 5, column 11\n"
       "  |\n"
       "5 | metrics = 9001\n"
       "  |           ^^^^\n"
       "invalid type: integer `9001`, expected struct Metrics"},
      {"array of tables for translator", "[[translator]]\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [[translator]]\n"
       "  | ^^^^^^^^^^^^^^\n"
       "invalid type: sequence, expected struct Translator"},
      {"required key missing", "[translator]\nupstream_url = \"u\"\nipc_socket_path = \"/s\"\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [translator]\n"
       "  | ^^^^^^^^^^^^\n"
       "missing field `cursor_path`"},
      {"keys match case exactly",
       "[translator]\nUpstream_URL = \"u\"\ncursor_path = \"/c\"\nipc_socket_path = \"/s\"\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [translator]\n"
       "  | ^^^^^^^^^^^^\n"
       "missing field `upstream_url`"},
      {"duplicate key", req + "cursor_flush_secs = 1\ncursor_flush_secs = 2\n",
       "TOML parse error at line 6, column 21\n"
       "  |\n"
       "6 | cursor_flush_secs = 2\n"
       "  |                     ^\n"
       "Error while parsing key-value pair: cannot redefine existing integer "
       "'cursor_flush_secs'"},
      {"syntax error", "[translator\n",
       "TOML parse error at line 1, column 12\n"
       "  |\n"
       "1 | [translator\n"
       "  |            ^\n"
       "Error while parsing table header: expected ']', saw '\\n'"},
      {"too large", req + "broadcast_buffer = 9223372036854775808\n",
       "TOML parse error at line 5, column 39\n"
       "  |\n"
       "5 | broadcast_buffer = 9223372036854775808\n"
       "  |                                       ^\n"
       "Error while parsing decimal integer: '9223372036854775808' is not representable in "
       "64 bits"},
      {"line numbers widen the gutter", std::string(9, '\n') + req + "cursor_flush_secs = -3\n",
       "TOML parse error at line 14, column 21\n"
       "   |\n"
       "14 | cursor_flush_secs = -3\n"
       "   |                     ^^\n"
       "invalid value: integer `-3`, expected u64"},
      {"a multi-line value is marked to the end of its first line",
       req + "cursor_flush_secs = [ 1,\n  2 ]\n",
       "TOML parse error at line 5, column 21\n"
       "  |\n"
       "5 | cursor_flush_secs = [ 1,\n"
       "  |                     ^^^^\n"
       "invalid type: sequence, expected u64"},
      {"columns count characters", req + "x = \"\xC3\xA9\xC3\xA9\"; cursor_flush_secs = 1\n",
       "TOML parse error at line 5, column 9\n"
       "  |\n"
       "5 | x = \"\xC3\xA9\xC3\xA9\"; cursor_flush_secs = 1\n"
       "  |         ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw ';'"},
      {"a non-ASCII character where white space may stand", req + "cursor_flush_secs = 1\xC3\xA0\n",
       "TOML parse error at line 5, column 22\n"
       "  |\n"
       "5 | cursor_flush_secs = 1\xC3\xA0\n"
       "  |                      ^\n"
       "Error while parsing decimal integer: expected digit, saw '\xC3\xA0'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parse_config(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The parser's error stands alone; the context with the file's path is added by load_config.
    EXPECT_TRUE(got.error().causes().empty());
  }
}

// A format other than "json" is not an error here, it just leaves JSON output off. The level
// passes through unchanged.
TEST(LoggerSettings, JsonOnlyForExactlyJson) {
  const std::pair<std::string_view, bool> kCases[] = {
      {"json", true}, {"pretty", false}, {"JSON", false}, {"", false}};
  for (const auto& [format, json] : kCases) {
    SCOPED_TRACE(format);
    const log::Settings got = logger_settings(Logging{"warn", std::string(format)});
    EXPECT_EQ(got.level, "warn");
    EXPECT_EQ(got.json, json);
  }
}

// Gives each test its own temporary directory, as GoogleTest builds a new fixture object for every
// test.
class ConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path write(std::string_view name, std::string_view content) {
    const std::filesystem::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the path. Binary mode keeps the bytes as given, which the invalid UTF-8 case
    // needs.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Must be declared before dir_, which is initialized from it; members are initialized in the
  // order of their declaration.
  kestrelix::test::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(ConfigFile, LoadsAFile) {
  Result<Config> got = load_config(write("kx.toml", kRequired));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, defaults());
}

TEST_F(ConfigFile, ReadFailures) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A reader
  // that waited would hang this test instead of failing it.
  const std::filesystem::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    std::string_view cause;
  };
  const Case kCases[] = {
      {"missing", dir_ / "absent.toml", "No such file or directory (os error 2)"},
      {"directory", dir_, "Is a directory (os error 21)"},
      {"fifo", fifo, "not a regular file"},
      {"invalid UTF-8", write("bad.toml", "[translator]\nupstream_url = \"\xff\"\n"),
       "stream did not contain valid UTF-8"},
  };
  // Each path is read twice: read_text_file gives the bare reason as its message, and load_config
  // must give the same reason as its one cause, beneath a message that names the path.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = read_text_file(c.path);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.cause);
    Result<Config> got = load_config(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "load config from " + c.path.string());
    EXPECT_EQ(got.error().causes(), std::vector<std::string>{std::string(c.cause)});
  }
}

TEST_F(ConfigFile, UnreadableFile) {
  const std::filesystem::path p = write("secret.toml", kRequired);
  // Mode 0 does not stop a process with root privileges from reading, so the load below runs
  // through as_unprivileged to make the refusal happen wherever the tests run.
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  test::hand_over(dir_);
  Result<std::string> causes = test::as_unprivileged([&] {
    Result<Config> got = load_config(p);
    // The outcome comes back as text: a load that succeeds yields "loaded", which cannot equal the
    // expected cause. Ending each cause with a newline also lets the final comparison show that
    // there is exactly one.
    if (got) return std::string("loaded");
    std::string out;
    for (const std::string& cause : got.error().causes()) out += cause + "\n";
    return out;
  });
  // A failed load is returned as a normal string, so an error here means the step around it
  // failed.
  ASSERT_TRUE(causes) << causes.error().message();
  EXPECT_EQ(*causes, "Permission denied (os error 13)\n");
}

TEST_F(ConfigFile, ParseFailureIsWrapped) {
  // An empty file reads without trouble and fails in the parser, so this covers the wrapping of
  // the second step, after ReadFailures covered the first.
  const std::filesystem::path p = write("empty.toml", "");
  Result<Config> got = load_config(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      format_error_report(got.error()),
      "Error: load config from " + p.string() + "\n\nCaused by:\n    missing field `translator`\n");
}

TEST_F(ConfigFile, InvalidUtf8InThePathIsReplaced) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the b of
  // "b.toml" is one. No such file is created; the load fails, and the test looks at how the path
  // is shown.
  const std::filesystem::path p = dir_ /
                                  "a\xff"
                                  "b.toml";
  Result<Config> got = load_config(p);
  ASSERT_FALSE(got);
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, encoded as EF BF BD, so the
  // message itself stays valid UTF-8.
  EXPECT_EQ(got.error().message(), "load config from " + dir_.string() +
                                       "/a\xEF\xBF\xBD"
                                       "b.toml");
}

}  // namespace
}  // namespace kestrelix::config
