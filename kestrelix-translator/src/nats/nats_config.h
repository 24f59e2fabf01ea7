// Settings of the optional NATS stream sink, the `[translator.nats]` table.
// An absent table turns the sink off. The table is read by the configuration
// parser with its own getters, so errors look like every other key's (line,
// column, "invalid type", "missing field").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix::nats {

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

// Reads the `nats` table inside `translator` with the configuration parser's
// reader `in` (its string, path, strings, unsigned_int, table and require
// getters, string and path also into optionals, and its error builders). nullopt when the table is
// absent. Fails with the reader's located messages: "missing field `url`", "missing field
// `stream`", "invalid type: ...", and "invalid value: ..." for an empty `url`
// list, a zero `max_in_flight` or `max_backlog`, or more than one of `token`,
// `token_file` and `credentials_file`.
template <class Reader, class Table>
Result<std::optional<NatsSettings>> read_nats_settings(const Reader& in, const Table& translator);

// The template's body follows: it is instantiated only by the configuration
// parser, where the TOML reader is available.

template <class Reader, class Table>
Result<std::optional<NatsSettings>> read_nats_settings(const Reader& in, const Table& translator) {
#define KX_NATS_TRY(expr)                        \
  do {                                           \
    Result<void> kx_r_ = (expr);                 \
    if (!kx_r_) return std::move(kx_r_).error(); \
  } while (0)
  Result<const Table*> found = in.table(translator, "nats", "NatsSettings");
  if (!found) return std::move(found).error();
  if (*found == nullptr) return std::optional<NatsSettings>();
  const Table& t = **found;
  NatsSettings s;
  if (const auto* url = t.get("url"); url != nullptr && !url->is_array()) {
    std::string one;
    KX_NATS_TRY(in.string(t, "url", one));
    s.urls.push_back(std::move(one));
  } else {
    KX_NATS_TRY(in.strings(t, "url", s.urls));
  }
  KX_NATS_TRY(in.string(t, "stream", s.stream));
  KX_NATS_TRY(in.string(t, "subject_prefix", s.subject_prefix));
  KX_NATS_TRY(in.string(t, "token", s.token));
  KX_NATS_TRY(in.path(t, "token_file", s.token_file));
  KX_NATS_TRY(in.path(t, "credentials_file", s.credentials_file));
  KX_NATS_TRY(in.path(t, "tls_ca_file", s.tls_ca_file));
  KX_NATS_TRY(in.path(t, "tls_cert_file", s.tls_cert_file));
  KX_NATS_TRY(in.path(t, "tls_key_file", s.tls_key_file));
  KX_NATS_TRY(in.unsigned_int(t, "max_in_flight", s.max_in_flight, "a positive integer"));
  KX_NATS_TRY(in.unsigned_int(t, "max_backlog", s.max_backlog, "a positive integer"));
  KX_NATS_TRY(in.unsigned_int(t, "duplicate_window_secs", s.duplicate_window_secs, "u64"));
  for (std::string_view key : {"url", "stream"}) KX_NATS_TRY(in.require(t, key, false));
  if (s.urls.empty())
    return in.at(*t.get("url"), "invalid value: an empty list, expected at least one URL");
  for (std::string_view key : {"max_in_flight", "max_backlog"}) {
    if (const auto* n = t.get(key); n != nullptr && n->value_or(std::int64_t{1}) == 0) {
      return in.at(*n, "invalid value: integer `0`, expected a positive integer");
    }
  }
  const int auth = s.token.has_value() + s.token_file.has_value() + s.credentials_file.has_value();
  if (auth > 1) {
    return in.at(t, "invalid value: more than one of `token`, `token_file` and `credentials_file`");
  }
#undef KX_NATS_TRY
  return std::optional<NatsSettings>(std::move(s));
}

}  // namespace kestrelix::nats
