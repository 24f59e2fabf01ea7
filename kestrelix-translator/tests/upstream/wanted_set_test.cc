/*
 * Checks which events a WantedSet lets through: with an empty set a commit passes, otherwise its
 * collection must equal an entry exactly, while account and identity events pass even when the set
 * names only a collection. Small builders make the events, and a table pairs them with wanted
 * lists.
 */
#include "upstream/wanted_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelix::upstream {
namespace {

using decode::Event;

Event commit_in(std::string collection) {
  Event e;
  e.did = "did:example:a";
  // emplace returns a reference into e.body, so the fields are filled in place; it is valid only
  // until body is given another value.
  decode::CommitEvent& commit = e.body.emplace<decode::CommitEvent>();
  commit.collection = std::move(collection);
  commit.rkey = "k";
  return e;
}

Event account() {
  Event e;
  e.did = "did:example:a";
  e.body = decode::AccountEvent{};
  return e;
}

Event identity() {
  Event e;
  e.did = "did:example:a";
  e.body = decode::IdentityEvent{};
  return e;
}

TEST(WantedSet, Filter) {
  struct Case {
    std::string name;
    std::vector<std::string> wanted;
    Event event;
    bool passes;
  };
  const Case kCases[] = {
      {"empty set keeps a commit", {}, commit_in("a.b.like"), true},
      {"wanted collection", {"a.b.post"}, commit_in("a.b.post"), true},
      {"unwanted collection", {"a.b.post"}, commit_in("a.b.like"), false},
      {"no prefix matching", {"a.b"}, commit_in("a.b.post"), false},
      {"wanted entry longer than the collection", {"a.b.post"}, commit_in("a.b"), false},
      {"case matters", {"A.B.POST"}, commit_in("a.b.post"), false},
      {"account passes", {"a.b.post"}, account(), true},
      {"identity passes", {"a.b.post"}, identity(), true},
      {"one of several", {"x.y", "a.b.post", "z"}, commit_in("a.b.post"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WantedSet(c.wanted).passes(c.event), c.passes);
  }
}

// Three entries with one repeated leave a size of 2.
TEST(WantedSet, DuplicatesCollapse) {
  const WantedSet set({"a.b.post", "a.b.post", "a.b.like"});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains("a.b.post"));
}

}  // namespace
}  // namespace kestrelix::upstream
