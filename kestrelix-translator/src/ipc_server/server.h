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

// Removes what is at `path`, binds and listens, then accepts for ever. Returns
// only with an error: the socket could not be set up, or an accept failed.
boost::asio::awaitable<Result<void>> serve_ipc(std::string path, EventBus::Sender bus);

// Writes each event to one client until a write fails or the bus closes.
boost::asio::awaitable<void> serve_subscriber(boost::asio::local::stream_protocol::socket socket,
                                              EventBus::Receiver events);

}  // namespace kestrelix::ipc_server
