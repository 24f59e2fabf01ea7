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
#include "kestrelix/error.h"
#include "upstream/wanted_set.h"

namespace kestrelix::upstream {

// The parts of a ws:// or wss:// URL that a connection needs.
struct WsUrl {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // as written, or 80 / 443 by scheme
  std::string host_header;  // the authority without user information
  std::string target;       // path and query; "/" when the path is empty
  friend bool operator==(const WsUrl&, const WsUrl&) = default;
};

// Splits a WebSocket URL. The scheme is ws or wss (in any letter case); the
// fragment is dropped; nothing is unescaped. Fails for any other scheme, a
// missing host, a bad port, or white space or control characters anywhere.
Result<WsUrl> parse_ws_url(std::string_view url);

// Connects to `url`, reads until the stream ends and returns success (a
// clean end: the upstream closed, sent its error frame, or a pong could not
// be sent; the final cursor flush has been attempted) or an error (the
// connection, the TLS or WebSocket handshake, or a read failed; the cursor
// file is not written). TLS connections verify the server against the
// system's trusted roots and the URL's host name. `wanted` and `bus` must
// outlive the call, and the calling coroutine must run on an io_context run
// by one thread (fails at once otherwise).
boost::asio::awaitable<Result<void>> run_session(std::string url, std::filesystem::path cursor_path,
                                                 const WantedSet& wanted, EventBus::Sender& bus,
                                                 std::uint64_t cursor_flush_secs);

}  // namespace kestrelix::upstream
