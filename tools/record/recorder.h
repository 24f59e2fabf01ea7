// The recorder's client side: connects to a relay's WebSocket URL (plain, or
// TLS verified against the system's trusted roots or a given CA file) and
// appends every binary message to a capture.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "common/capture.h"
#include "kestrelix/error.h"
#include "kestrelix/ws_url.h"

namespace kestrelix::tools {

struct RecordOptions {
  std::uint64_t count = 0;  // stop after this many binary messages; 0: no limit
  std::string ca_file;      // trust these certificates instead of the system's
};

struct RecordStats {
  std::uint64_t messages = 0;  // binary messages written
  std::uint64_t bytes = 0;     // their bytes
  std::uint64_t skipped = 0;   // text messages, which captures cannot hold
};

enum class RecordEnd { CountReached, ServerClosed };

// Connects, then records until the count is reached (the connection is then
// closed normally) or the relay closes. Fails with the step that failed
// ("resolve {host}", "connect to {host}:{port}", "TLS handshake with {host}",
// "WebSocket handshake with {url}", "read", "load CA file {path}") and its
// reason, or with the capture writer's error.
boost::asio::awaitable<Result<RecordEnd>> record_stream(const WsUrl& url,
                                                        const RecordOptions& options,
                                                        CaptureWriter& out, RecordStats& stats);

}  // namespace kestrelix::tools
