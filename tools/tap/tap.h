// The tap's read loop: frames from a subscriber connection to lines on an
// output stream, with the filters, the count and the figures of the summary.
// On the subscribe socket it first writes its request, and reads the
// service's answers and notices apart from the events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "kestrelix/error.h"
#include "tap/event_view.h"

namespace kestrelix::tools {

struct TapOptions {
  TapFilter filter;  // applied by the tap to what it reads
  // The request payload to write first, on the subscribe socket; nullopt on
  // the events socket, which is never written to.
  std::optional<std::string> request;
  std::uint64_t count = 0;  // stop after this many printed events; 0: no limit
  bool pretty = false;      // summary lines instead of the JSON payloads
};

// Where the stream stands, as a resume token names it: the time_us of the
// last event received and how many events of that time were received.
struct StreamPosition {
  std::optional<std::int64_t> time_us;
  std::uint64_t count = 0;
};

struct TapStats {
  std::uint64_t received = 0;   // event frames read
  std::uint64_t printed = 0;    // events written out
  std::uint64_t malformed = 0;  // payloads that were not JSON events
  std::uint64_t bytes = 0;      // frame bytes read, length prefixes included
  std::uint64_t lag_samples = 0;
  std::int64_t lag_sum_us = 0;
  std::int64_t lag_max_us = 0;
  std::uint64_t lagged_notices = 0;  // subscribe socket: "lagged" notices read
  std::uint64_t missed = 0;          // the events they say were dropped
  std::uint64_t gap_notices = 0;     // subscribe socket: "gap" notices read
  // Subscribe socket: after the last event received, or where the request
  // started when none was; no time when neither is known.
  StreamPosition position;
};

// "TIME_US:COUNT", the token a request's "resume" member takes; nullopt
// when the position has no time.
std::optional<std::string> resume_token(const StreamPosition& position);

enum class TapEnd { CountReached, ServerClosed, OutputClosed, Refused };

// Writes options.request as a frame when there is one, then reads frames
// until the count is reached, the server closes the connection, `out` is
// closed by its reader (a broken pipe) or the service refuses the request
// (Refused; the refusal is written to standard error). Fails when the
// connection breaks, ends inside a frame ("connection closed in the middle of
// a frame"), carries a frame above the size limit, carries an event before
// the answer to the request ("an event arrived before the answer to the
// request"), or `out` fails otherwise. Payloads that are not JSON events are
// counted and reported on standard error. With a request, frames with a
// "control" member are never printed: acceptance and "lagged" notices are
// reported on standard error, and lagged and gap notices counted.
boost::asio::awaitable<Result<TapEnd>> run_tap(boost::asio::local::stream_protocol::socket& socket,
                                               const TapOptions& options, std::FILE* out,
                                               TapStats& stats);

// "{received} events received, {printed} printed, {bytes} bytes in {secs} s
// ({rate} events/s)", then the lag between the service's receive time
// (time_us) and the tap's receipt, when any event carried one, and the
// lagged notices, when there were any.
std::string summary_text(const TapStats& stats, double elapsed_secs);

}  // namespace kestrelix::tools
