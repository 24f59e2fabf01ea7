// The HTTP endpoint: "/metrics" (the exposition) and "/health" (200 "ok" while
// the upstream connection is held, 503 "upstream disconnected" otherwise).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "kestrelix/error.h"

namespace kestrelix {

// Resolves and binds `bind` ("host:port"), then serves for ever. Returns only
// with an error: the address could not be resolved or bound.
boost::asio::awaitable<Result<void>> serve_metrics(std::string bind);

}  // namespace kestrelix
