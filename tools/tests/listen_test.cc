/*
 * Tests that parse_listen_address turns HOST:PORT text into a TCP endpoint, accepts loopback hosts
 * only and words its errors exactly.
 */
#include "replay/listen.h"

#include <gtest/gtest.h>

namespace kestrelix::tools {
namespace {

TEST(ParseListenAddress, Cases) {
  struct Case {
    std::string_view text;
    std::string_view want;  // address:port, or the error message
    bool ok;
  };
  // Port 0 is valid, and 65535 is the highest port. Brackets keep the colons of an IPv6 host apart
  // from the one before the port.
  const Case kCases[] = {
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"127.0.0.2:8080", "127.0.0.2:8080", true},
      {"[::1]:6008", "::1:6008", true},
      {"localhost:65535", "127.0.0.1:65535", true},
      {"127.0.0.1", "expected HOST:PORT, got '127.0.0.1'", false},
      {":80", "expected HOST:PORT, got ':80'", false},
      {"127.0.0.1:65536", "invalid port '65536'", false},
      {"127.0.0.1:x", "invalid port 'x'", false},
      {"127.0.0.1:", "invalid port ''", false},
      {"example.net:80", "invalid address 'example.net'", false},
      {"0.0.0.0:80", "0.0.0.0 is not a loopback address", false},
      {"[::]:80", ":: is not a loopback address", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<boost::asio::ip::tcp::endpoint> got = parse_listen_address(c.text);
    // Fatal on a mismatch, because the branches below compare c.want as an address or as an error
    // message.
    ASSERT_EQ(bool(got), c.ok);
    if (got) {
      EXPECT_EQ(got->address().to_string() + ":" + std::to_string(got->port()), c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace kestrelix::tools
