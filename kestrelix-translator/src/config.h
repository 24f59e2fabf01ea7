// The configuration: one TOML file read once at start-up into an immutable
// record. Keys match exactly, unknown keys are ignored, every optional key has
// a default. The settings types of every part live here; a part that wants a
// value of its own (the logger) gets it converted here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"
#include "logging.h"

namespace kestrelix::config {

struct Logging {
  std::string level = "info";
  std::string format = "pretty";
  friend bool operator==(const Logging&, const Logging&) = default;
};

// The logger's settings as the logger takes them: `level` as it is, the JSON
// layout when `format` is exactly "json".
log::Settings logger_settings(const Logging& logging);

struct Metrics {
  std::string bind = "127.0.0.1:9001";
  friend bool operator==(const Metrics&, const Metrics&) = default;
};

// Settings of the optional NATS stream sink, the `[translator.nats]` table.
// An absent table turns the sink off. Read with the same getters as every
// other key, so its errors look alike (line, column, "invalid type",
// "missing field"), and beyond them "invalid value: ..." for an empty `url`
// list, a zero `max_in_flight` or `max_backlog`, or more than one of `token`,
// `token_file` and `credentials_file`.
struct NatsSettings {
  std::vector<std::string> urls;  // `url`: one string or an array of strings
  std::string stream;
  std::string subject_prefix = "kestrelix";
  // At most one way to authenticate. The token and the files' contents are
  // secrets: never logged, never part of an error message.
  std::optional<std::string> token;
  std::optional<std::filesystem::path> token_file;
  std::optional<std::filesystem::path> credentials_file;
  // TLS is used when any of these is set or a URL has the tls scheme.
  std::optional<std::filesystem::path> tls_ca_file;
  std::optional<std::filesystem::path> tls_cert_file;
  std::optional<std::filesystem::path> tls_key_file;
  std::uint64_t max_in_flight = 256;          // publishes awaiting their acknowledgement
  std::uint64_t max_backlog = 100000;         // events held while NATS is slow or away
  std::uint64_t duplicate_window_secs = 120;  // used only when the sink creates the stream
  friend bool operator==(const NatsSettings&, const NatsSettings&) = default;
};

// Settings of the optional event log, the `[translator.event_log]` table. An
// absent table turns it off. `path` is required; "invalid value: ..." for a
// zero `max_bytes` or `max_history_readers`, and for a `segment_bytes` below
// kMinSegmentBytes or above `max_bytes`.
struct EventLogSettings {
  static constexpr std::uint64_t kMinSegmentBytes = 65536;
  std::filesystem::path path;
  std::uint64_t max_bytes = std::uint64_t{8} << 30;  // retention by size
  std::uint64_t max_age_secs = 86400;                // retention by age; 0: none
  std::uint64_t max_history_readers = 16;            // subscribers reading history at once
  std::uint64_t segment_bytes = std::uint64_t{64} << 20;
  friend bool operator==(const EventLogSettings&, const EventLogSettings&) = default;
};

struct Translator {
  std::string upstream_url;
  std::filesystem::path cursor_path;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  std::vector<std::string> wanted_collections;
  std::filesystem::path ipc_socket_path;
  std::size_t broadcast_buffer = 10000;
  std::uint64_t batch_window_us = 4000;
  // absent: no subscribe socket
  std::optional<std::filesystem::path> subscribe_socket_path;
  std::size_t subscribe_max_connections = 256;
  Metrics metrics;
  std::optional<NatsSettings> nats;           // absent: no NATS sink
  std::optional<EventLogSettings> event_log;  // absent: no event log
  friend bool operator==(const Translator&, const Translator&) = default;
};

struct Config {
  Logging logging;
  Translator translator;
  friend bool operator==(const Config&, const Config&) = default;
};

// Parses configuration text. Unknown keys and tables are ignored; absent
// optional keys take the defaults above. The error message names line and
// column, shows the offending line with ^^^ under the span and says why:
//
//   TOML parse error at line 3, column 21
//     |
//   3 | cursor_flush_secs = "5"
//     |                     ^^^
//   invalid type: string "5", expected u64
//
// Reasons: the TOML syntax error (a key given twice included), "invalid type:
// {found}, expected {expected}", "invalid value: integer `-1`, expected u64"
// for negative numbers, "missing field `name`" for an absent required key (an
// absent `translator` table has no position to show).
Result<Config> parse_config(std::string_view text);

// Every key parse_config reads, tables included, named by its dotted path
// from the document's root ("logging", "translator.nats.url"), sorted. Found
// by reading documents that hold a value at every key seen so far until no
// new key turns up, so the keys of tables that only a present table leads to
// are found too.
std::vector<std::string> config_keys();

// Reads a regular file whole as UTF-8 text. The error is the system's text
// ("No such file or directory (os error 2)"), "not a regular file", or
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// read_text_file then parse_config; failures are wrapped as
// "load config from {path}", the path as describe shows it.
Result<Config> load_config(const std::filesystem::path& path);

}  // namespace kestrelix::config
