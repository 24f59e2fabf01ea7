// The HTTP endpoint: "/metrics" (the exposition) and "/health" (200 "ok" while
// the upstream connection is held, 503 "upstream disconnected" otherwise).
// Paths match exactly and the query is ignored; GET and HEAD are served, any
// other method gets 405, any other path 404. Connections are kept alive and
// served concurrently, one coroutine each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "kestrelix/error.h"

namespace kestrelix {

// Resolves and binds `bind` ("host:port"), logs the configured text and then
// the address as bound (which names the port the system chose for port 0),
// then serves for ever. Returns only with an error: the address could not be
// resolved or bound.
boost::asio::awaitable<Result<void>> serve_metrics(std::string bind);

// The first half of serve_metrics: reads `bind` as "host:port" (an IPv6
// address in brackets), resolves a host name, and returns a socket listening
// on the first address that binds, on the calling coroutine's executor. Fails
// with the text's or the resolver's error, with the error of the last address
// tried, or with "could not resolve to any address".
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> listen_metrics(std::string bind);

// The second half: accepts and serves connections on `acceptor` for ever. The
// result type only lets serve_metrics pass it on; it never returns.
boost::asio::awaitable<Result<void>> serve_http(boost::asio::ip::tcp::acceptor acceptor);

}  // namespace kestrelix
