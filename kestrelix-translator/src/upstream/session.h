// One connection to the upstream relay, from the WebSocket handshake to the
// end of the stream: every message is read and handled in arrival order by
// one sequential loop (see SessionState for what happens to each), with no
// timer, no separate writer and no retry. The reconnect supervisor calls it
// again after every end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "event_bus.h"
#include "event_log/appender.h"
#include "kestrelix/error.h"
#include "upstream/wanted_set.h"

namespace kestrelix::upstream {

// Connects to `url`, reads until the stream ends and returns success (a
// clean end: the upstream closed, sent its error frame, or a pong could not
// be sent; the final cursor flush has been attempted) or an error (the
// connection, the TLS or WebSocket handshake, or a read failed; the cursor
// file is not written). TLS connections verify the server against the
// system's trusted roots and the URL's host name. `wanted` and `bus` must
// outlive the call, and the calling coroutine must run on an io_context run
// by one thread (fails at once otherwise). With `log`, every message goes
// into the event log (see SessionState).
boost::asio::awaitable<Result<void>> run_session(std::string url, std::filesystem::path cursor_path,
                                                 const WantedSet& wanted, EventBus::Sender& bus,
                                                 std::uint64_t cursor_flush_secs,
                                                 event_log::Appender* log = nullptr);

}  // namespace kestrelix::upstream
