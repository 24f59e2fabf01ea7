/*
 * Feeds filter sets and start points to subscribe_request_json and compares the JSON text byte for
 * byte, or the error message. Empty filters and unset start points leave their member out, so a
 * request with nothing set becomes {}.
 */
#include "tap/subscribe_request.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestrelix::tools {
namespace {

TEST(SubscribeRequestJson, Cases) {
  struct Case {
    std::string_view name;
    SubscribeRequest request;
    std::string_view want;  // empty: the request must fail with `error`
    std::string_view error = "";
  };
  const Case kCases[] = {
      {"no filter asks for everything", {}, "{}"},
      {"collections alone, exact and prefix",
       {{"app.example.feed.post", "app.example.graph.*"}, {}, {}},
       R"({"collections":["app.example.feed.post","app.example.graph.*"]})"},
      {"dids alone",
       {{}, {"did:example:alice", "did:example:bob"}, {}},
       R"({"dids":["did:example:alice","did:example:bob"]})"},
      {"kinds alone", {{}, {}, {"identity", "account"}}, R"({"kinds":["identity","account"]})"},
      {"all three in order",
       {{"app.example.feed.*"}, {"did:example:alice"}, {"commit"}},
       R"({"collections":["app.example.feed.*"],"dids":["did:example:alice"],"kinds":["commit"]})"},
      {"collections and kinds, no dids",
       {{"x.y"}, {}, {"commit"}},
       R"({"collections":["x.y"],"kinds":["commit"]})"},
      {"repeats are passed on as given",
       {{"x.y", "x.y"}, {}, {}},
       R"({"collections":["x.y","x.y"]})"},
      {"odd names are escaped",
       {{"quote\"back\\slash", "tab\tnl\nnul" + std::string(1, '\0') + "\x1f",
         "caf\xc3\xa9.\xf0\x9f\x90\xa6"},
        {},
        {}},
       R"({"collections":["quote\"back\\slash","tab\tnl\nnul\u0000\u001f","café.🐦"]})"},
      {"an empty name is a name", {{""}, {}, {}}, R"({"collections":[""]})"},
      {"a start after a time",
       {{}, {"did:example:alice"}, {}, 1734489600123456, std::nullopt},
       R"({"dids":["did:example:alice"],"since":1734489600123456})"},
      {"a resume token",
       {{}, {}, {}, std::nullopt, "1734489600123456:2"},
       R"({"resume":"1734489600123456:2"})"},
      {"a DID that is not UTF-8",
       {{}, {"did:example:a", "did:example:\xff"}, {}},
       "",
       "--did value 2 is not valid UTF-8"},
      {"a collection cut inside a character",
       {{"caf\xc3"}, {}, {}},
       "",
       "--collection value 1 is not valid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = subscribe_request_json(c.request);
    // Even an empty request gives {}, so an empty want can't clash with a real result.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kestrelix::tools
