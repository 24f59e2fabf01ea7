// The subscribe socket: a second Unix socket whose subscribers each say, in a
// request frame, which events they want, and receive those events, as the
// same frames and in the same order as on the events socket, with the
// service's answers and notices among them.
//
// A connection must send its first request within kRequestTimeout; every
// later request replaces the filter from the point it is read. Each request
// is answered by one frame: {"control":"accepted","request":N} before the
// first event the new filter decides, or {"control":"refused",...}, after
// which the connection closes. A subscriber that falls behind the bus's
// buffer gets {"control":"lagged","missed":N} before the events go on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "event_bus.h"
#include "event_log/appender.h"
#include "kestrelix/error.h"

namespace kestrelix::subscribe_server {

// How long a connection may take to send its first request, and any request
// to arrive whole once its first byte has.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// How long a refused subscriber is given to take its refusal before the
// connection is closed regardless.
inline constexpr std::chrono::seconds kRefusalTimeout{10};
// A connection may send this many requests at once, and one more for every
// second since.
inline constexpr std::size_t kRequestBurst = 10;
// The most request bytes held for all connections together while they are read.
inline constexpr std::size_t kRequestBytesInFlight = std::size_t{32} << 20;

struct SubscribeSettings {
  std::string path;
  std::size_t max_connections = 256;
  std::size_t max_history_readers = 16;  // with a log: connections reading it at once
};

// Listens at `settings.path` (removing what an earlier run left there, as the
// events socket does) and serves each connection on its own until the bus
// closes. Returns only with an error: the socket could not be set up, or an
// accept failed.
//
// With `log` (which must outlive the task), a first request may name a start
// (`since`, `resume`): the subscriber is served from the log, then from the
// bus where the log ends, with no gap and no repeat; and a subscriber that
// falls behind the bus goes on from the log instead of losing events. A gap
// notice names what the log does not hold. Without it, a start is refused
// (no_event_log).
boost::asio::awaitable<Result<void>> serve_subscriptions(SubscribeSettings settings,
                                                         EventBus::Sender bus,
                                                         event_log::Appender* log = nullptr);

}  // namespace kestrelix::subscribe_server
