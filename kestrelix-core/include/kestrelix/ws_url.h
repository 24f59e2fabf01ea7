// A relay's WebSocket URL, as the service and the recorder take it, split into
// what a connection needs. Both read it by the same rules, so it lives in the
// core, the one library both link.
#pragma once

#include <string>
#include <string_view>

#include "kestrelix/error.h"

namespace kestrelix {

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

}  // namespace kestrelix
