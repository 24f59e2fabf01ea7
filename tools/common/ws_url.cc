/*
 * Cuts a URL from left to right into scheme, authority and target, then splits the authority into
 * host and port, working on views of the input until a part is stored.
 */
#include "common/ws_url.h"

#include <charconv>

namespace kestrelix::tools {

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return Error("unsupported URL scheme in '" + std::string(url) + "' (expected ws:// or wss://)");
  }
  const std::size_t target_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, target_start);
  if (target_start != std::string_view::npos) {
    out.target = std::string(rest.substr(target_start));
    if (out.target.front() == '?') out.target.insert(0, "/");
  } else {
    out.target = "/";
  }
  std::string_view port;
  // An IPv6 literal contains colons itself, so its brackets are matched before a port is looked
  // for: "[::1]:6008" gives host "::1" and port "6008".
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("missing host in '" + std::string(url) + "'");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid port in '" + std::string(url) + "'");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error("missing host in '" + std::string(url) + "'");
  if (port.empty()) {
    // "host:" without digits is as wrong as "host:x"
    if (authority.ends_with(":")) return Error("invalid port in '" + std::string(url) + "'");
    out.port = out.tls ? "443" : "80";
    return out;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses "80x", and the range check refuses 0 and 65536. The digits are stored as
  // written, so leading zeros stay.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Error("invalid port in '" + std::string(url) + "'");
  }
  out.port = std::string(port);
  return out;
}

}  // namespace kestrelix::tools
