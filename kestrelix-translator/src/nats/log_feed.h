// The NATS sink's way through the event log: the events after a position, one
// at a time, each with its place in the log, and what the log is missing on
// the way (messages published while it could not write, or segments deleted
// before the sink got there); and the "nats" task that feeds the sink from
// the log and the bus.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "config.h"
#include "event_bus.h"
#include "event_log/appender.h"
#include "event_log/log.h"
#include "kestrelix/error.h"
#include "subscribe/request.h"

namespace kestrelix::nats {

class LogFeed {
 public:
  // What next() found.
  struct Step {
    enum class Kind : std::uint8_t { Event, Gap, End };
    Kind kind = Kind::End;
    // Event: the event, its message's seq, and the memory its views point into.
    const event_log::EventEntry* event = nullptr;
    std::optional<std::int64_t> seq;
    std::shared_ptr<const char[]> block;
    // Event: the point just before it, as a resume token names it.
    subscribe::Start before;
    // Gap: the times between which the log holds nothing (exclusive), and
    // the events it knows were left out (0 when it cannot tell).
    std::int64_t after_us = 0;
    std::int64_t before_us = 0;
    std::uint64_t missed_events = 0;
  };

  // Starts after `start`. `log` must outlive the feed.
  LogFeed(const event_log::Log& log, subscribe::Start start);

  // The next event or gap; End when the log has no more written (or no more
  // up to the message at `until_us`, when given). Fails when the log cannot
  // be read.
  Result<Step> next(std::optional<std::int64_t> until_us = std::nullopt);

  // Log bytes read so far.
  std::uint64_t bytes_read() const { return entries_.bytes_read(); }

 private:
  event_log::EntryCursor entries_;
  subscribe::Start start_;
  std::size_t next_event_ = 0;  // of the entry at the cursor
};

// The "nats" task with the event log: starts the sink and feeds it from the
// log, from the point the stream acknowledged last (the live end when none
// is kept), handing over to the bus once it has caught up, and back to the
// log when the backlog is full or the bus has moved on. Runs on the event
// path's worker, where the log is used. Returns an error only when the sink
// cannot start or the kept point cannot be read. The point is kept at
// `acked_path`.
boost::asio::awaitable<Result<void>> run_nats_sink_from_log(config::NatsSettings settings,
                                                            event_log::Appender& log,
                                                            EventBus::Sender bus,
                                                            std::filesystem::path acked_path);

}  // namespace kestrelix::nats
