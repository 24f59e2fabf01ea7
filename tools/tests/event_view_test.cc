/*
 * Tests what the tap takes from an event's JSON: the view that filtering and lag need, the
 * filter's decision on that view, and the one-line summary of pretty mode. The sample events below
 * are shared by the tests of the view and of the summary. Filter cases use views built by hand, so
 * they do not depend on parsing.
 */
#include "tap/event_view.h"

#include <gtest/gtest.h>

namespace kestrelix::tools {
namespace {

// The text holds escaped quotes and a line break, which the summary must decode and fit on one
// line. The time ends in 123000 us, shown as .123 after 12:00:00.
constexpr std::string_view kPost =
    R"({"did":"did:example:a","time_us":1740830400123000,"kind":"commit","commit":{"rev":"3l","operation":"create","collection":"app.example.feed.post","rkey":"3k1","cid":"bafy","record":{"$type":"app.example.feed.post","text":"hi \"you\"\nthere"}}})";
// A like's subject is an object, from which the summary takes the uri; a follow's subject is a
// plain string.
constexpr std::string_view kLike =
    R"({"did":"did:example:b","time_us":1740830400123000,"kind":"commit","commit":{"rev":"3l","operation":"create","collection":"app.example.feed.like","rkey":"3k2","cid":"bafy","record":{"subject":{"cid":"bafy","uri":"example://did:example:c/app.example.feed.post/3k0"}}}})";
constexpr std::string_view kFollow =
    R"({"did":"did:example:b","time_us":1740830400123000,"kind":"commit","commit":{"rev":"3l","operation":"create","collection":"app.example.graph.follow","rkey":"3k3","cid":"bafy","record":{"subject":"did:example:d"}}})";
// A delete carries no record, so its summary ends after the did.
constexpr std::string_view kDelete =
    R"({"did":"did:example:b","time_us":1740830400123000,"kind":"commit","commit":{"rev":"3l","operation":"delete","collection":"app.example.feed.like","rkey":"3k2"}})";
constexpr std::string_view kIdentity =
    R"({"did":"did:example:e","time_us":1740830401000000,"kind":"identity","identity":{"seq":7,"did":"did:example:e","time":"t","handle":"e.example.net"}})";
constexpr std::string_view kAccount =
    R"({"did":"did:example:f","time_us":1740830402500000,"kind":"account","account":{"seq":8,"did":"did:example:f","time":"","active":false,"status":"deactivated"}})";

TEST(ReadEventView, TakesKindCollectionAndTime) {
  Result<EventView> post = read_event_view(kPost);
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->kind, "commit");
  EXPECT_EQ(post->collection, "app.example.feed.post");
  EXPECT_EQ(post->time_us, 1740830400123000);

  Result<EventView> identity = read_event_view(kIdentity);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->kind, "identity");
  EXPECT_EQ(identity->collection, std::nullopt);

  // The key order does not matter, and a "collection" outside the commit is not taken.
  Result<EventView> reordered = read_event_view(
      R"({"collection":"x","commit":{"collection":"app.y"},"kind":"commit","time_us":"soon"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->collection, "app.y");
  // A time that is not a number leaves the view without one instead of failing; the tap then skips
  // the lag and the position for that event.
  EXPECT_EQ(reordered->time_us, std::nullopt);

  // The kind is required: a number in its place counts as missing, and the unfinished JSON below
  // fails too.
  Result<EventView> no_kind = read_event_view(R"({"did":"x","kind":3})");
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error().message(), "no \"kind\" member");
  EXPECT_FALSE(read_event_view(R"({"kind":"commit")"));
}

TEST(TapFilter, KindsAndCollections) {
  const EventView post{"commit", "app.example.feed.post", 1};
  const EventView like{"commit", "app.example.feed.like", 1};
  const EventView identity{"identity", std::nullopt, 1};
  struct Case {
    std::string_view name;
    TapFilter filter;
    bool post, like, identity;
  };
  // Each filter lists kinds, then collections, and an empty list lets everything through. Both
  // lists must pass, but collections are matched against commits alone: with just
  // "app.example.feed.post" set, the like is dropped while the identity event, which has no
  // collection, stays.
  const Case kCases[] = {
      {"no filter", {}, true, true, true},
      {"kind commit", {{"commit"}, {}}, true, true, false},
      {"two kinds", {{"identity", "account"}, {}}, false, false, true},
      {"collection leaves other kinds alone", {{}, {"app.example.feed.post"}}, true, false, true},
      {"kind and collection", {{"commit"}, {"app.example.feed.like"}}, false, true, false},
      {"two collections",
       {{}, {"app.example.feed.like", "app.example.feed.post"}},
       true,
       true,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes(c.filter, post), c.post);
    EXPECT_EQ(passes(c.filter, like), c.like);
    EXPECT_EQ(passes(c.filter, identity), c.identity);
  }
}

TEST(SummaryLine, OneLinePerKind) {
  struct Case {
    std::string_view name, payload, want;
  };
  // Line breaks in the text become spaces, while its quotes are printed as they are, without
  // escapes. A missing time or handle is shown by dashes, so the line keeps its shape.
  const Case kCases[] = {
      {"post text on one line", kPost,
       R"(12:00:00.123 commit create app.example.feed.post/3k1 did:example:a "hi "you" there")"},
      {"like subject", kLike,
       "12:00:00.123 commit create app.example.feed.like/3k2 did:example:b -> "
       "example://did:example:c/app.example.feed.post/3k0"},
      {"follow subject", kFollow,
       "12:00:00.123 commit create app.example.graph.follow/3k3 did:example:b -> did:example:d"},
      {"delete", kDelete, "12:00:00.123 commit delete app.example.feed.like/3k2 did:example:b"},
      {"identity", kIdentity, "12:00:01.000 identity did:example:e handle=e.example.net seq=7"},
      {"account", kAccount,
       "12:00:02.500 account did:example:f active=false status=deactivated seq=8"},
      {"identity without handle or time",
       R"({"did":"did:example:g","kind":"identity","identity":{"seq":9}})",
       "--:--:--.--- identity did:example:g handle=- seq=9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> line = summary_line(c.payload);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, c.want);
  }
}

TEST(SummaryLine, CutsLongTextAtSixtyCharacters) {
  std::string text;
  // Each "é" takes two bytes in UTF-8, so the 70 characters are 140 bytes. The cut must count
  // characters: 60 of them, or 120 bytes, remain, whereas a cut at 60 bytes would leave 30.
  for (int i = 0; i < 70; ++i) text += "é";
  const std::string payload =
      R"({"did":"d","kind":"commit","commit":{"operation":"create","collection":"c","rkey":"r","record":{"text":")" +
      text + R"("}}})";
  Result<std::string> line = summary_line(payload);
  ASSERT_TRUE(line);
  std::string want_text;
  for (int i = 0; i < 60; ++i) want_text += "é";
  // The ellipsis comes on top of the 60 characters and stands inside the closing quote. The
  // payload has no time_us, hence the dashes.
  EXPECT_EQ(*line, "--:--:--.--- commit create c/r d \"" + want_text + "…\"");
}

}  // namespace
}  // namespace kestrelix::tools
