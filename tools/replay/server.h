// The relay's WebSocket side: accepts clients on one path, starts each on
// its own source at the cursor it asked for and sends it binary messages,
// paced or as fast as it reads. Every client runs in its own coroutine and
// knows nothing of the others.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "replay/source.h"

namespace kestrelix::tools {

struct ServerOptions {
  std::string path;         // the only request path served; others get 404
  double rate = 0;          // messages per second per client; 0: as fast as it reads
  std::uint64_t count = 0;  // messages per client before the end; 0: no limit
  bool hold = false;        // at the end keep the connection open instead of closing it
};

// Makes the source of one client from the cursor it sent.
using SourceFactory =
    std::function<std::unique_ptr<MessageSource>(std::optional<std::int64_t> cursor)>;

// Accepts clients until the acceptor fails or the coroutine is destroyed.
// The options and the factory must outlive it.
boost::asio::awaitable<void> run_server(boost::asio::ip::tcp::acceptor& acceptor,
                                        const ServerOptions& options,
                                        const SourceFactory& make_source);

}  // namespace kestrelix::tools
