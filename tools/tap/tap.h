// The tap's read loop: frames from a subscriber connection to lines on an
// output stream, with the filters, the count and the figures of the summary.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kestrelix/error.h"
#include "tap/event_view.h"

namespace kestrelix::tools {

struct TapOptions {
  TapFilter filter;
  std::uint64_t count = 0;  // stop after this many printed events; 0: no limit
  bool pretty = false;      // summary lines instead of the JSON payloads
};

struct TapStats {
  std::uint64_t received = 0;   // frames read
  std::uint64_t printed = 0;    // events written out
  std::uint64_t malformed = 0;  // payloads that were not JSON events
  std::uint64_t bytes = 0;      // frame bytes read, length prefixes included
  std::uint64_t lag_samples = 0;
  std::int64_t lag_sum_us = 0;
  std::int64_t lag_max_us = 0;
};

enum class TapEnd { CountReached, ServerClosed, OutputClosed };

// Reads frames until the count is reached, the server closes the connection
// or `out` is closed by its reader (a broken pipe). Fails when the connection
// breaks, ends inside a frame ("connection closed in the middle of a frame"),
// carries a frame above the size limit, or `out` fails otherwise. Payloads
// that are not JSON events are counted and reported on standard error.
boost::asio::awaitable<Result<TapEnd>> run_tap(boost::asio::local::stream_protocol::socket& socket,
                                               const TapOptions& options, std::FILE* out,
                                               TapStats& stats);

// "{received} events received, {printed} printed, {bytes} bytes in {secs} s
// ({rate} events/s)", then the lag between the service's receive time
// (time_us) and the tap's receipt, when any event carried one.
std::string summary_text(const TapStats& stats, double elapsed_secs);

}  // namespace kestrelix::tools
