/*
 * Pins down the exact bytes of log output: timestamps, the plain and coloured text layouts, and
 * the JSON layout. The formatters receive the timestamp as ready-made text, so the record tests
 * use one fixed stamp and depend on neither the clock nor the timestamp code. Most expectations
 * are whole lines including the final newline, so a change in spacing, field order or escaping
 * fails a test.
 */
#include "log_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "logging.h"

namespace kestrelix::log {
namespace {

// 2025-01-31T07:05:09.000123Z
constexpr std::int64_t kFixedUs = 1738307109'000123;
constexpr std::string_view kStamp = "2025-01-31T07:05:09.000123Z";

TEST(FormatTimestamp, Cases) {
  EXPECT_EQ(format_timestamp(kFixedUs), kStamp);
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00.000000Z");
  // One microsecond before the epoch must round down to second -1 with a fraction of 999999.
  // Division that truncates toward zero would give second 0 and a negative fraction.
  EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_timestamp(std::nullopt), "<unknown time>");
  // The largest value lies about 292,000 years after 1970, beyond a four-digit year, so it gets
  // the same placeholder as a missing time.
  EXPECT_EQ(format_timestamp(std::numeric_limits<std::int64_t>::max()), "<unknown time>");
}

// One record in its three renderings; the table uses the type for both actual and expected output.
struct Layouts {
  std::string plain, colour, json;
};

// Renders one record in all three layouts. The fields are taken by value, so they outlive the
// record built from them.
Layouts layouts(Level level, std::string_view target, std::string_view message,
                std::vector<Field> fields) {
  const Record r{level, target, message, fields};
  return {format_text(r, kStamp, false), format_text(r, kStamp, true), format_json(r, kStamp)};
}

TEST(FormatRecord, ShellRecords) {
  struct Case {
    std::string_view name;
    Layouts got;
    Layouts want;
  };
  const Case kCases[] = {
      {"start record",
       layouts(
           Level::Info, kShell, "kestrelix-translator starting",
           {display("upstream", "wss://relay.example/subscribe"), display("ipc", "/run/kx.sock")}),
       {"2025-01-31T07:05:09.000123Z  INFO kestrelix_translator: kestrelix-translator starting "
        "upstream=wss://relay.example/subscribe ipc=/run/kx.sock\n",
        "\x1b[2m2025-01-31T07:05:09.000123Z\x1b[0m \x1b[32m INFO\x1b[0m "
        "\x1b[2mkestrelix_translator:\x1b[0m kestrelix-translator starting "
        "\x1b[3mupstream\x1b[0m\x1b[2m=\x1b[0mwss://relay.example/subscribe "
        "\x1b[3mipc\x1b[0m\x1b[2m=\x1b[0m/run/kx.sock\n",
        "{\"timestamp\":\"2025-01-31T07:05:09.000123Z\",\"level\":\"INFO\",\"fields\":{"
        "\"message\":\"kestrelix-translator starting\",\"upstream\":\"wss://relay.example/"
        "subscribe\",\"ipc\":\"/run/kx.sock\"},\"target\":\"kestrelix_translator\"}\n"}},
      {"signal record",
       layouts(Level::Info, kShell, "SIGINT received, shutting down", {}),
       {"2025-01-31T07:05:09.000123Z  INFO kestrelix_translator: SIGINT received, shutting "
        "down\n",
        "\x1b[2m2025-01-31T07:05:09.000123Z\x1b[0m \x1b[32m INFO\x1b[0m "
        "\x1b[2mkestrelix_translator:\x1b[0m SIGINT received, shutting down\n",
        "{\"timestamp\":\"2025-01-31T07:05:09.000123Z\",\"level\":\"INFO\",\"fields\":{"
        "\"message\":\"SIGINT received, shutting down\"},\"target\":\"kestrelix_translator\"}\n"}},
      {"task error",
       layouts(Level::Error, kShell, "task exited with error",
               {str("task", "metrics"), display("err", "bind 127.0.0.1:9001: Address in use")}),
       {"2025-01-31T07:05:09.000123Z ERROR kestrelix_translator: task exited with error "
        "task=\"metrics\" err=bind 127.0.0.1:9001: Address in use\n",
        "\x1b[2m2025-01-31T07:05:09.000123Z\x1b[0m \x1b[31mERROR\x1b[0m "
        "\x1b[2mkestrelix_translator:\x1b[0m task exited with error "
        "\x1b[3mtask\x1b[0m\x1b[2m=\x1b[0m\"metrics\" "
        "\x1b[3merr\x1b[0m\x1b[2m=\x1b[0mbind 127.0.0.1:9001: Address in use\n",
        "{\"timestamp\":\"2025-01-31T07:05:09.000123Z\",\"level\":\"ERROR\",\"fields\":{"
        "\"message\":\"task exited with error\",\"task\":\"metrics\",\"err\":\"bind "
        "127.0.0.1:9001: Address in use\"},\"target\":\"kestrelix_translator\"}\n"}},
      {"every kind of value",
       layouts(Level::Debug, kUpstream, "cursor flushed",
               {integer("seq", -42), uinteger("bytes", 18446744073709551615u),
                boolean("clean", false), debug("cursor", "7"), str("quote", "a\"b\\c\n\x01")}),
       {"2025-01-31T07:05:09.000123Z DEBUG kestrelix_translator::upstream: cursor flushed "
        "seq=-42 bytes=18446744073709551615 clean=false cursor=7 "
        "quote=\"a\\\"b\\\\c\\n\\u{1}\"\n",
        "\x1b[2m2025-01-31T07:05:09.000123Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
        "\x1b[2mkestrelix_translator::upstream:\x1b[0m cursor flushed "
        "\x1b[3mseq\x1b[0m\x1b[2m=\x1b[0m-42 "
        "\x1b[3mbytes\x1b[0m\x1b[2m=\x1b[0m18446744073709551615 "
        "\x1b[3mclean\x1b[0m\x1b[2m=\x1b[0mfalse "
        "\x1b[3mcursor\x1b[0m\x1b[2m=\x1b[0m7 "
        "\x1b[3mquote\x1b[0m\x1b[2m=\x1b[0m\"a\\\"b\\\\c\\n\\u{1}\"\n",
        "{\"timestamp\":\"2025-01-31T07:05:09.000123Z\",\"level\":\"DEBUG\",\"fields\":{"
        "\"message\":\"cursor flushed\",\"seq\":-42,\"bytes\":18446744073709551615,"
        "\"clean\":false,\"cursor\":\"7\",\"quote\":\"a\\\"b\\\\c\\n\\u0001\"},"
        "\"target\":\"kestrelix_translator::upstream\"}\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.plain, c.want.plain);
    EXPECT_EQ(c.got.colour, c.want.colour);
    EXPECT_EQ(c.got.json, c.want.json);
  }
}

TEST(FormatRecord, LevelsAlignInText) {
  // Each string packs two expectations: characters 0 to 4 are the level name padded on the left to
  // five, and from character 6 on comes its colour sequence. " INFO \x1b[32m" thus gives " INFO"
  // and "\x1b[32m".
  const std::pair<Level, std::string_view> kCases[] = {
      {Level::Trace, "TRACE \x1b[35m"}, {Level::Debug, "DEBUG \x1b[34m"},
      {Level::Info, " INFO \x1b[32m"},  {Level::Warn, " WARN \x1b[33m"},
      {Level::Error, "ERROR \x1b[31m"},
  };
  for (const auto& [level, want] : kCases) {
    SCOPED_TRACE(want.substr(0, 5));
    const Record r{level, kIpcServer, "m", {}};
    std::string line(kStamp);
    line += ' ';
    line += want.substr(0, 5);
    line += " kestrelix_translator::ipc_server: m\n";
    EXPECT_EQ(format_text(r, kStamp, false), line);
    EXPECT_NE(format_text(r, kStamp, true).find(want.substr(6)), std::string::npos);
    const std::string name(want.substr(0, 5));
    // JSON carries the name without padding, so leading spaces are stripped first: " WARN" is
    // looked up as "WARN".
    EXPECT_NE(format_json(r, kStamp).find("\"level\":\"" +
                                          name.substr(name.find_first_not_of(' ')) + "\""),
              std::string::npos);
  }
}

TEST(FormatRecord, InvalidUtf8StaysValidJson) {
  // The byte 0xFF cannot occur in UTF-8, so copying it through would make the JSON line invalid.
  const std::vector<Field> fields = {display("ipc", "/run/\xff.sock")};
  const Record r{Level::Info, kShell, "m", fields};
  // The bad byte becomes U+FFFD, the replacement character, encoded as EF BF BD; the text around
  // it is kept.
  EXPECT_NE(format_json(r, kStamp).find("\"ipc\":\"/run/\xEF\xBF\xBD.sock\""), std::string::npos);
}

}  // namespace
}  // namespace kestrelix::log
