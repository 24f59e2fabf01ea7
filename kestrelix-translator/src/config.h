// The configuration: one TOML file read once at start-up into an immutable
// record. Keys match exactly, unknown keys are ignored, every optional key has
// a default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix::config {

struct Logging {
  std::string level = "info";
  std::string format = "pretty";
  friend bool operator==(const Logging&, const Logging&) = default;
};

struct Metrics {
  std::string bind = "127.0.0.1:9001";
  friend bool operator==(const Metrics&, const Metrics&) = default;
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
  Metrics metrics;
  friend bool operator==(const Translator&, const Translator&) = default;
};

struct Config {
  Logging logging;
  Translator translator;
  friend bool operator==(const Config&, const Config&) = default;
};

// Parses configuration text. The error names line and column, shows the
// offending line with a marker under the span and says why ("missing field
// `translator`", "invalid type: string, expected u64", ...).
Result<Config> parse_config(std::string_view text);

// Reads the file whole as UTF-8 text; the error is the system's or the decoder's text.
Result<std::string> read_text_file(const std::filesystem::path& path);

// read_text_file then parse_config; failures are wrapped as "load config from {path}".
Result<Config> load_config(const std::filesystem::path& path);

}  // namespace kestrelix::config
