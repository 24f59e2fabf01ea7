// WebSocket URLs as the recorder takes them: ws:// or wss://, a host (an
// IPv6 literal in brackets), an optional port and the request target.
#pragma once

#include <string>
#include <string_view>

#include "kestrelix/error.h"

namespace kestrelix::tools {

struct WsUrl {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;    // "80" or "443" when the URL names none
  std::string target;  // path and query; "/" when the URL has neither
  friend bool operator==(const WsUrl&, const WsUrl&) = default;
};

// Fails with "unsupported URL scheme in '{url}' (expected ws:// or wss://)",
// "missing host in '{url}'" or "invalid port in '{url}'".
Result<WsUrl> parse_ws_url(std::string_view url);

}  // namespace kestrelix::tools
