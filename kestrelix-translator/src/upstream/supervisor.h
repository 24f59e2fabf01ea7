// The upstream task: resume from the cursor file, connect, read until the
// connection ends, count and log how it ended, wait the backoff, and again,
// for ever. Ends only when the cursor file cannot be read or parsed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_bus.h"
#include "event_log/appender.h"
#include "kestrelix/error.h"

namespace kestrelix::upstream {

struct UpstreamSettings {
  std::string upstream_url;
  std::filesystem::path cursor_path;
  std::vector<std::string> wanted_collections;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
};

// The connection URL: base unchanged without a cursor, else base + ("&" when
// base holds a "?" anywhere, "?" otherwise) + "cursor=" + the decimal value.
std::string connection_url(std::string_view base, std::optional<std::int64_t> cursor);

// The delay after the next end: min(max_ms, 2 * backoff_ms) with saturating
// doubling after an error; min_ms after a clean end.
std::uint64_t next_backoff(std::uint64_t backoff_ms, bool clean_end, std::uint64_t min_ms,
                           std::uint64_t max_ms);

// With `log`, each connection resumes where the log says (event_log::Appender::resume_seq)
// and every message goes into the log; `log` must outlive the task.
boost::asio::awaitable<Result<void>> run_upstream(UpstreamSettings settings, EventBus::Sender bus,
                                                  event_log::Appender* log = nullptr);

}  // namespace kestrelix::upstream
