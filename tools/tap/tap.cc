/*
 * Reads length-prefixed frames from a local stream socket, writes events as lines and keeps
 * running figures. When a request is set, run_tap sends it first and then tries each payload as a
 * control frame before taking it as an event; otherwise payloads go straight to handle_event. The
 * caller owns the TapStats, which is updated in place, so its figures and stream position are
 * there even when the run ends in an error. Afterwards resume_token and summary_text turn those
 * figures into text.
 */
#include "tap/tap.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "common/clock.h"
#include "kestrelix/bytes.h"
#include "kestrelix/ipc/frame_reader.h"
#include "kestrelix/ipc/resume_token.h"
#include "tap/control_frame.h"

namespace kestrelix::tools {

namespace {

namespace asio = boost::asio;

// The most one read takes from the socket.
constexpr std::size_t kReadChunk = 64 * 1024;

enum class Step { Continue, Stop };

// Reports a control frame on standard error and counts a lagged notice.
// Returns true when it refuses the request.
bool handle_control(const ControlFrame& frame, bool& answered, TapStats& stats) {
  if (frame.control == "accepted") {
    // Only acceptance sets the flag; a refusal needs none, since it ends the run.
    answered = true;
    // The number brings its own trailing space, giving "request 1 accepted" or "request accepted".
    fmt::print(stderr, "kestrelix-tap: request {}accepted\n",
               frame.request ? std::to_string(*frame.request) + " " : "");
  } else if (frame.control == "refused") {
    fmt::print(stderr, "kestrelix-tap: {}\n", refusal_text(frame));
    return true;
  } else if (frame.control == "lagged") {
    ++stats.lagged_notices;
    stats.missed += frame.missed;
    fmt::print(stderr, "kestrelix-tap: lagged: the service dropped {} events\n", frame.missed);
  } else if (frame.control == "gap") {
    ++stats.gap_notices;
    fmt::print(stderr,
               "kestrelix-tap: gap: events of messages after time_us {} and before {} may be "
               "missing\n",
               frame.after_us, frame.before_us);
  } else {
    // An unknown kind does not end the run, but it does not count as the answer to the request
    // either.
    fmt::print(stderr, "kestrelix-tap: skipping a control frame of unknown kind \"{}\"\n",
               frame.control);
  }
  return false;
}

// Writes `request` as one frame. Returns what failed, or an empty text.
asio::awaitable<std::string> write_request(asio::local::stream_protocol::socket& socket,
                                           std::string_view request) {
  std::string frame;
  // The prefix counts the payload alone: a 300-byte request goes out as 2c 01 00 00 and then its
  // text, 304 bytes in all.
  append_u32_le(frame, static_cast<std::uint32_t>(request.size()));
  frame += request;
  boost::system::error_code ec;
  // The buffer only refers to `frame`, which must stay alive in this coroutine until the write
  // completes.
  co_await asio::async_write(socket, asio::buffer(frame),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? "write the request: " + ec.message() : std::string();
}

// Handles one event payload: counts it, filters it and writes its line.
// Fails with the errno of a failed write.
Result<Step, int> handle_event(std::string_view payload, const TapOptions& options, std::FILE* out,
                               TapStats& stats) {
  // Counted before parsing, so malformed payloads are included and the frame number in the message
  // below starts at 1.
  ++stats.received;
  Result<EventView> view = read_event_view(payload);
  if (!view) {
    ++stats.malformed;
    fmt::print(stderr, "kestrelix-tap: frame {} is not a JSON event: {}\n", stats.received,
               view.error().message());
    return Step::Continue;
  }
  if (view->time_us) {
    // The position moves before the filter is applied, because a resume token counts received
    // events, not printed ones. Events at times 100, 100 and 105 give {100, 1}, {100, 2} and {105,
    // 1}. A position the caller preset to {100, 2} goes on to {100, 3} with another event at 100.
    if (stats.position.time_us == view->time_us) {
      ++stats.position.count;
    } else {
      stats.position = {view->time_us, 1};
    }
    const std::int64_t lag = system_now_us() - *view->time_us;
    ++stats.lag_samples;
    stats.lag_sum_us += lag;
    stats.lag_max_us = std::max(stats.lag_max_us, lag);
  }
  if (!passes(options.filter, *view)) return Step::Continue;
  std::string line;
  if (options.pretty) {
    Result<std::string> summary = summary_line(payload);
    // An event that cannot be summarised is still printed, as its raw payload.
    line = summary ? std::move(*summary) : std::string(payload);
  } else {
    line = std::string(payload);
  }
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
    return unexpected(errno);
  }
  ++stats.printed;
  // The limit is on printed events, so those the filter drops do not use it up.
  return options.count != 0 && stats.printed == options.count ? Step::Stop : Step::Continue;
}

}  // namespace

asio::awaitable<Result<TapEnd>> run_tap(asio::local::stream_protocol::socket& socket,
                                        const TapOptions& options, std::FILE* out,
                                        TapStats& stats) {
  ipc::FrameReader frames;
  std::vector<std::uint8_t> buffer(kReadChunk);
  // A closed reader shows up as EPIPE on a write or a flush; SIGPIPE is ignored.
  auto output_failure = [](int err) -> Result<TapEnd> {
    if (err == EPIPE) return TapEnd::OutputClosed;
    return Error(std::string("write to the output: ") + std::strerror(err));
  };
  // Without a request there is no answer to wait for.
  bool answered = !options.request;
  // A service that refuses a request may close before reading all of it; its
  // answer is still read, and the write's failure reported only without one.
  std::string request_failure;
  if (options.request) request_failure = co_await write_request(socket, *options.request);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    frames.feed(std::span(buffer.data(), n));
    for (;;) {
      Result<std::optional<std::string_view>> payload = frames.next();
      if (!payload) co_return std::move(payload).error();
      if (!*payload) break;
      // The 4 is the length prefix; control frames add to the bytes although they are not counted
      // as received.
      stats.bytes += 4 + (*payload)->size();
      if (options.request) {
        if (std::optional<ControlFrame> control = read_control_frame(**payload)) {
          if (handle_control(*control, answered, stats)) co_return TapEnd::Refused;
          continue;
        }
        // Notices may come before the answer, but a payload that is not a control frame may not.
        if (!answered) co_return Error("an event arrived before the answer to the request");
      }
      Result<Step, int> step = handle_event(**payload, options, out, stats);
      if (!step) co_return output_failure(step.error());
      if (*step == Step::Stop) {
        if (std::fflush(out) != 0) co_return output_failure(errno);
        co_return TapEnd::CountReached;
      }
    }
    // One flush per read lets lines out promptly without a flush for each event, and brings a
    // closed reader to light.
    if (std::fflush(out) != 0) co_return output_failure(errno);
    if (ec == asio::error::eof) {
      // A refusal has already returned above. What is left is checked in order: a cut frame, then
      // a failed request write, then a missing answer; a close with none of these is a normal end.
      if (frames.has_partial_frame()) co_return Error("connection closed in the middle of a frame");
      if (!request_failure.empty()) co_return Error(request_failure);
      if (!answered) co_return Error("the service closed the connection without an answer");
      co_return TapEnd::ServerClosed;
    }
    if (ec) co_return Error(request_failure.empty() ? "read: " + ec.message() : request_failure);
  }
}

std::optional<std::string> resume_token(const StreamPosition& position) {
  if (!position.time_us) return std::nullopt;
  return ipc::format_resume_token({*position.time_us, position.count});
}

std::string summary_text(const TapStats& stats, double elapsed_secs) {
  std::string text =
      fmt::format("{} events received, {} printed, {} bytes in {:.2f} s ({:.1f} events/s)",
                  stats.received, stats.printed, stats.bytes, elapsed_secs,
                  elapsed_secs > 0 ? static_cast<double>(stats.received) / elapsed_secs : 0.0);
  if (stats.malformed != 0) text += fmt::format(", {} not JSON events", stats.malformed);
  // Without samples the mean would divide by zero. Lags of 3000 and 5000 us give a mean of 4.00 ms
  // and a maximum of 5.00 ms.
  if (stats.lag_samples != 0) {
    text += fmt::format(
        "; lag from time_us: mean {:.2f} ms, max {:.2f} ms",
        static_cast<double>(stats.lag_sum_us) / static_cast<double>(stats.lag_samples) / 1000.0,
        static_cast<double>(stats.lag_max_us) / 1000.0);
  }
  if (stats.lagged_notices != 0) {
    text += fmt::format("; {} lagged notices, {} events dropped by the service",
                        stats.lagged_notices, stats.missed);
  }
  if (stats.gap_notices != 0) text += fmt::format("; {} gap notices", stats.gap_notices);
  return text;
}

}  // namespace kestrelix::tools
