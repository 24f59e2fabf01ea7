/*
 * Runs parse_ws_url over one table of URLs and compares either the parsed parts or the exact error
 * text. A single loop serves both kinds of row and picks its checks by whether the row names an
 * error, so a new case is just a new row. Rows that parse come first, the refused ones after them.
 */
#include "kestrelix/ws_url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrelix {
namespace {

TEST(ParseWsUrl, Cases) {
  struct Case {
    std::string url;
    // In order: whether the scheme is wss, the host without IPv6 brackets, the port as text, host
    // and port as the URL spells them, and the path with its query. User info appears in none of
    // them.
    WsUrl want;
    std::string error;
  };
  const Case kCases[] = {
      {"ws://relay.test", {false, "relay.test", "80", "relay.test", "/"}, ""},
      {"wss://relay.test/sub", {true, "relay.test", "443", "relay.test", "/sub"}, ""},
      {"WSS://relay.test:8443/a/b?x=1&cursor=5",
       {true, "relay.test", "8443", "relay.test:8443", "/a/b?x=1&cursor=5"},
       ""},
      {"ws://127.0.0.1:6008/xrpc/s?cursor=5",
       {false, "127.0.0.1", "6008", "127.0.0.1:6008", "/xrpc/s?cursor=5"},
       ""},
      {"ws://relay.test?cursor=5", {false, "relay.test", "80", "relay.test", "/?cursor=5"}, ""},
      {"ws://relay.test/sub#frag?cursor=5", {false, "relay.test", "80", "relay.test", "/sub"}, ""},
      {"ws://user:pw@relay.test:1/", {false, "relay.test", "1", "relay.test:1", "/"}, ""},
      {"ws://[::1]:9000/x", {false, "::1", "9000", "[::1]:9000", "/x"}, ""},
      {"ws://[::1]/x", {false, "::1", "80", "[::1]", "/x"}, ""},
      {"wss://[::1]/p", {true, "::1", "443", "[::1]", "/p"}, ""},
      {"ws://relay.test:/", {false, "relay.test", "80", "relay.test:", "/"}, ""},
      {"ws://relay.test:0/", {false, "relay.test", "0", "relay.test:0", "/"}, ""},
      {"ws://relay.test:65535/", {false, "relay.test", "65535", "relay.test:65535", "/"}, ""},

      {"http://relay.test/", {}, "unsupported URL scheme: http"},
      {"wss+x://relay.test/", {}, "unsupported URL scheme: wss+x"},
      {"relay.test:443", {}, "invalid URL: no scheme"},
      {"", {}, "invalid URL: no scheme"},
      {"ws:///path", {}, "invalid URL: no host"},
      {"ws://:80/", {}, "invalid URL: no host"},
      {"ws://relay.test:http/", {}, "invalid URL: bad port"},
      {"ws://relay.test:65536/", {}, "invalid URL: bad port"},
      {"ws://relay.test:99999/", {}, "invalid URL: bad port"},
      {"ws://relay.test:80:81/", {}, "invalid URL: bad port"},
      {"ws://[::1/", {}, "invalid URL: unclosed IPv6 address"},
      {"ws://[::1]x/", {}, "invalid URL: bad port"},
      {"ws://relay.test/a b", {}, "invalid URL: white space or control character"},
      {"ws://relay.test/\n", {}, "invalid URL: white space or control character"},
      {"ws://relay.test/\x7f", {}, "invalid URL: white space or control character"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Result<WsUrl> got = parse_ws_url(c.url);
    if (!c.error.empty()) {
      // An ASSERT ends the whole test at the first wrong outcome, leaving later rows unchecked; a
      // mismatch under EXPECT lets the loop go on.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kestrelix
