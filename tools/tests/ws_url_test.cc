/*
 * Runs parse_ws_url over a table of URLs and checks either the parsed parts or the exact error
 * text.
 */
#include "common/ws_url.h"

#include <gtest/gtest.h>

namespace kestrelix::tools {
namespace {

TEST(ParseWsUrl, Cases) {
  struct Case {
    std::string_view url;
    WsUrl want;
    // Empty when the URL must parse; otherwise want is ignored and the message must match in full.
    std::string_view error;
  };
  // Without a port, ws gives 80 and wss 443; a bare query gains a leading slash, so ?cursor=1
  // becomes /?cursor=1, and IPv6 hosts lose their brackets.
  const Case kCases[] = {
      {"ws://127.0.0.1:6008/xrpc/s?cursor=5", {false, "127.0.0.1", "6008", "/xrpc/s?cursor=5"}, ""},
      {"wss://relay.example.net/xrpc/s", {true, "relay.example.net", "443", "/xrpc/s"}, ""},
      {"ws://host", {false, "host", "80", "/"}, ""},
      {"ws://host?cursor=1", {false, "host", "80", "/?cursor=1"}, ""},
      {"ws://[::1]:9000/p", {false, "::1", "9000", "/p"}, ""},
      {"wss://[::1]/p", {true, "::1", "443", "/p"}, ""},
      {"http://host/", {}, "unsupported URL scheme in 'http://host/' (expected ws:// or wss://)"},
      {"ws:///path", {}, "missing host in 'ws:///path'"},
      {"ws://:80/", {}, "missing host in 'ws://:80/'"},
      {"ws://host:/", {}, "invalid port in 'ws://host:/'"},
      {"ws://host:0/", {}, "invalid port in 'ws://host:0/'"},
      {"ws://host:99999/", {}, "invalid port in 'ws://host:99999/'"},
      {"ws://[::1/", {}, "missing host in 'ws://[::1/'"},
      {"ws://[::1]x/", {}, "invalid port in 'ws://[::1]x/'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Result<WsUrl> got = parse_ws_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      // A fatal check, since *got below needs a value; it ends the whole test, so later rows do
      // not run.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kestrelix::tools
