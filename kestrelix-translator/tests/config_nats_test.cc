/*
 * Checks how parse_config reads the optional [translator.nats] table. parse_with joins each table
 * to a fixed, valid [translator] section, and the tests then cover three outcomes: no table and so
 * no settings, valid tables compared field for field with hand-built NatsSettings, and bad tables
 * compared by their whole error message. The failure test also checks that a token does not leak
 * into an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config.h"

namespace kestrelix::config {
namespace {

constexpr std::string_view kTranslator =
    "[translator]\n"
    "upstream_url = \"wss://relay.example/subscribe\"\n"
    "cursor_path = \"/var/lib/kx/cursor\"\n"
    "ipc_socket_path = \"/run/kx.sock\"\n";

Result<Config> parse_with(std::string_view nats_table) {
  return parse_config(std::string(kTranslator) + std::string(nats_table));
}

TEST(NatsSettings, AbsentTableTurnsTheSinkOff) {
  // Another subtable of [translator] is present, which shows that nats stays empty for want of its
  // own table and not merely because nothing follows the required keys.
  Result<Config> got = parse_with("[translator.metrics]\nbind = \"127.0.0.1:1\"\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->translator.nats.has_value());
}

TEST(NatsSettings, ValidTables) {
  struct Case {
    std::string_view name;
    std::string_view table;
    NatsSettings want;
  };
  // A url given as a single string becomes a list of one. Fields not set here keep the defaults of
  // NatsSettings, so the "required keys only" case checks those too, and that the unknown key
  // changes nothing.
  NatsSettings minimal;
  minimal.urls = {"nats://127.0.0.1:4222"};
  minimal.stream = "KX";
  // Starts as a copy of minimal, so stream stays "KX". It uses credentials_file and leaves both
  // token fields unset, because a table may hold at most one of the three.
  NatsSettings full = minimal;
  full.urls = {"tls://a.example:4222", "tls://b.example:4222"};
  full.subject_prefix = "fh";
  full.credentials_file = "/etc/kx/nats.creds";
  full.tls_ca_file = "/etc/kx/ca.pem";
  full.tls_cert_file = "/etc/kx/client.pem";
  full.tls_key_file = "/etc/kx/client.key";
  full.max_in_flight = 16;
  full.max_backlog = 5;
  full.duplicate_window_secs = 600;
  // The token and the token file each get their own settings, as neither may stand beside the
  // other or beside the credentials file in full.
  NatsSettings with_token = minimal;
  with_token.token = "s3cret";
  NatsSettings with_token_file = minimal;
  with_token_file.token_file = "/etc/kx/token";
  const Case kCases[] = {
      {"required keys only",
       "[translator.nats]\nurl = \"nats://127.0.0.1:4222\"\nstream = \"KX\"\nunknown = 1\n",
       minimal},
      {"every key",
       "[translator.nats]\n"
       "url = [\"tls://a.example:4222\", \"tls://b.example:4222\"]\n"
       "stream = \"KX\"\nsubject_prefix = \"fh\"\n"
       "credentials_file = \"/etc/kx/nats.creds\"\n"
       "tls_ca_file = \"/etc/kx/ca.pem\"\ntls_cert_file = \"/etc/kx/client.pem\"\n"
       "tls_key_file = \"/etc/kx/client.key\"\n"
       "max_in_flight = 16\nmax_backlog = 5\nduplicate_window_secs = 600\n",
       full},
      {"token",
       "[translator.nats]\nurl = \"nats://127.0.0.1:4222\"\nstream = \"KX\"\ntoken = \"s3cret\"\n",
       with_token},
      {"token file",
       "[translator.nats]\nurl = \"nats://127.0.0.1:4222\"\nstream = \"KX\"\n"
       "token_file = \"/etc/kx/token\"\n",
       with_token_file},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parse_with(c.table);
    // A failed ASSERT leaves the whole test, so the later cases do not run, but it also keeps the
    // lines below from reading a result that is not there.
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->translator.nats.has_value());
    EXPECT_EQ(*got->translator.nats, c.want);
  }
}

TEST(NatsSettings, Failures) {
  struct Case {
    std::string_view name;
    std::string_view table;
    std::string_view want;
  };
  const Case kCases[] = {
      {"not a table", "nats = 1\n",
       "TOML parse error at line 5, column 8\n  |\n5 | nats = 1\n  |        ^\n"
       "invalid type: integer `1`, expected struct NatsSettings"},
      {"missing url", "[translator.nats]\nstream = \"KX\"\n",
       "TOML parse error at line 5, column 1\n  |\n5 | [translator.nats]\n  | ^^^^^^^^^^^^^^^^^\n"
       "missing field `url`"},
      {"missing stream", "[translator.nats]\nurl = \"nats://h\"\n",
       "TOML parse error at line 5, column 1\n  |\n5 | [translator.nats]\n  | ^^^^^^^^^^^^^^^^^\n"
       "missing field `stream`"},
      {"url of wrong type", "[translator.nats]\nurl = 4222\nstream = \"KX\"\n",
       "TOML parse error at line 6, column 7\n  |\n6 | url = 4222\n  |       ^^^^\n"
       "invalid type: integer `4222`, expected a string"},
      {"url list element of wrong type",
       "[translator.nats]\nurl = [\"nats://h\", 1]\nstream = \"KX\"\n",
       "TOML parse error at line 6, column 20\n  |\n6 | url = [\"nats://h\", 1]\n  |               "
       "     ^\n"
       "invalid type: integer `1`, expected a string"},
      {"empty url list", "[translator.nats]\nurl = []\nstream = \"KX\"\n",
       "TOML parse error at line 6, column 7\n  |\n6 | url = []\n  |       ^^\n"
       "invalid value: an empty list, expected at least one URL"},
      {"zero in flight",
       "[translator.nats]\nurl = \"nats://h\"\nstream = \"KX\"\nmax_in_flight = 0\n",
       "TOML parse error at line 8, column 17\n  |\n8 | max_in_flight = 0\n  |                 ^\n"
       "invalid value: integer `0`, expected a positive integer"},
      {"negative backlog",
       "[translator.nats]\nurl = \"nats://h\"\nstream = \"KX\"\nmax_backlog = -1\n",
       "TOML parse error at line 8, column 15\n  |\n8 | max_backlog = -1\n  |               ^^\n"
       "invalid value: integer `-1`, expected a positive integer"},
      {"token of wrong type", "[translator.nats]\nurl = \"nats://h\"\nstream = \"KX\"\ntoken = 7\n",
       "TOML parse error at line 8, column 9\n  |\n8 | token = 7\n  |         ^\n"
       "invalid type: integer `7`, expected a string"},
      {"two ways to authenticate",
       "[translator.nats]\nurl = \"nats://h\"\nstream = \"KX\"\ntoken = \"hunter2\"\n"
       "credentials_file = \"/c\"\n",
       "TOML parse error at line 5, column 1\n  |\n5 | [translator.nats]\n  | ^^^^^^^^^^^^^^^^^\n"
       "invalid value: more than one of `token`, `token_file` and `credentials_file`"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parse_with(c.table);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // Runs for every case, but has force in the last one, whose table holds this text as its
    // token. An error that quoted the token's line would fail here.
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrelix::config
