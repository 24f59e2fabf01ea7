/*
 * Splits a ws or wss URL into TLS flag, host, port, request target and Host header text. The
 * string is cut in a fixed order: scheme, fragment, target, user info, then host and port, and
 * each cut works on what the one before it left. The first broken rule ends the parse with an
 * Error.
 */
#include "kestrelix/ws_url.h"

#include <cctype>

namespace kestrelix {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Error("invalid URL: white space or control character");
    }
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Error("invalid URL: no scheme");
  const std::string scheme = lower(url.substr(0, scheme_end));
  WsUrl out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return Error("unsupported URL scheme: " + scheme);
  }

  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  out.target =
      target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  // The last '@' ends the user info, so an earlier one in a password does not leak into the host.
  // This has to come before host_header is set.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  out.host_header = std::string(authority);

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid URL: unclosed IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Error("invalid URL: bad port");
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error("invalid URL: no host");
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return Error("invalid URL: bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Testing after every digit keeps value at 655359 or less, so a long run of digits cannot
      // wrap around.
      if (value > 65535) return Error("invalid URL: bad port");
    }
    out.port = std::string(port);
  }
  return out;
}

}  // namespace kestrelix
