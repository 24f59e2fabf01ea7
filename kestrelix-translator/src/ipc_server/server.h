// The Unix-socket server: one listening socket, one subscriber coroutine per
// accepted client, each writing every event published after it connected as
// a length-prefixed JSON frame. Nothing is ever read from a client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "event_bus.h"
#include "kestrelix/error.h"

namespace kestrelix::ipc_server {

// Removes what an earlier run left at `path` (a socket, a file, a link whose
// target exists), binds a Unix stream socket there and listens, making it
// `acceptor`'s; a path whose first byte is NUL names a socket in the abstract
// namespace. Fails with "path must be shorter than SUN_LEN", "paths must not
// contain interior null bytes", or the system's text.
Result<void> listen_unix(const std::string& path,
                         boost::asio::local::stream_protocol::acceptor& acceptor);

// Removes what is at `path`, binds and listens, then accepts for ever; a path
// whose first byte is NUL names a socket in the abstract namespace. Each
// client is subscribed as it is accepted and served by its own detached
// serve_subscriber. Returns only with an error: the socket could not be set
// up ("path must be shorter than SUN_LEN", "paths must not contain interior
// null bytes", or the system's text), or an accept failed.
boost::asio::awaitable<Result<void>> serve_ipc(std::string path, EventBus::Sender bus);

// Writes each event to one client as a frame until a write fails (an oversized
// payload included) or the bus closes. Events already waiting on the receiver
// go out together in one gather write; a lag is counted and logged, and
// delivery goes on with the oldest event the bus still holds.
boost::asio::awaitable<void> serve_subscriber(boost::asio::local::stream_protocol::socket socket,
                                              EventBus::Receiver events);

}  // namespace kestrelix::ipc_server
