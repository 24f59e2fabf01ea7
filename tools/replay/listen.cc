/*
 * Turns the listen argument into an endpoint by splitting off the port, unwrapping IPv6 brackets,
 * and checking the port before the address, so the first failing step decides the message.
 */
#include "replay/listen.h"

#include <charconv>
#include <string>

namespace kestrelix::tools {

Result<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
  // The last colon separates the port because IPv6 hosts contain colons themselves: "[::1]:0"
  // splits into "[::1]" and "0".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error("expected HOST:PORT, got '" + std::string(text) + "'");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing text such as "80x"; an empty port fails through ec, and 65536
  // fits unsigned but not a port.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error("invalid port '" + std::string(port_text) + "'");
  }
  const std::string host_text = host == "localhost" ? "127.0.0.1" : std::string(host);
  boost::system::error_code parse_error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host_text, parse_error);
  if (parse_error) return Error("invalid address '" + std::string(host) + "'");
  if (!address.is_loopback()) return Error(std::string(host) + " is not a loopback address");
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace kestrelix::tools
