// The --listen argument of the relay: a loopback address and a port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "kestrelix/error.h"

namespace kestrelix::tools {

// Parses "127.0.0.1:8080", "[::1]:0" or "localhost:8080" (127.0.0.1). Only
// loopback addresses are accepted: the relay is for development and tests.
// Fails with "expected HOST:PORT, got '{text}'", "invalid port '{port}'",
// "invalid address '{host}'" or "{host} is not a loopback address".
Result<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace kestrelix::tools
