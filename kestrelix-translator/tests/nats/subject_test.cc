/*
 * Checks how a NATS subject is made from an event, and a message id from a seq and an index.
 * subject_for joins the prefix, the event kind and, for commits, the collection, or returns
 * nullopt when the collection would not make a valid literal subject.
 */
#include "nats/subject.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrelix::nats {
namespace {

TEST(SubjectFor, Cases) {
  struct Case {
    std::string_view name;
    decode::EventKind kind;
    std::string collection;
    std::optional<std::string> want;
  };
  // Dots part the tokens and no token may be empty; * and > are wildcards for subscribers, and
  // white space cannot stand in a subject.
  const Case kCases[] = {
      {"account", decode::EventKind::Account, "", "kx.account"},
      {"identity", decode::EventKind::Identity, "", "kx.identity"},
      {"commit", decode::EventKind::Commit, "app.example.feed.post",
       "kx.commit.app.example.feed.post"},
      {"one token", decode::EventKind::Commit, "post", "kx.commit.post"},
      {"empty token", decode::EventKind::Commit, "app..post", std::nullopt},
      {"leading dot", decode::EventKind::Commit, ".app.post", std::nullopt},
      {"trailing dot", decode::EventKind::Commit, "app.post.", std::nullopt},
      {"full wildcard", decode::EventKind::Commit, "app.>", std::nullopt},
      {"token wildcard", decode::EventKind::Commit, "app.*.post", std::nullopt},
      {"space", decode::EventKind::Commit, "app.my post", std::nullopt},
      {"control character", decode::EventKind::Commit, "app.\tpost", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    decode::Event e;
    if (c.kind == decode::EventKind::Commit) {
      e.body.emplace<decode::CommitEvent>().collection = c.collection;
    } else if (c.kind == decode::EventKind::Account) {
      e.body = decode::AccountEvent{};
    } else {
      e.body = decode::IdentityEvent{};
    }
    EXPECT_EQ(subject_for("kx", e), c.want);
  }
}

TEST(MessageId, JoinsSeqAndIndex) {
  EXPECT_EQ(message_id(12345, 0), "12345-0");
  EXPECT_EQ(message_id(12345, 17), "12345-17");
  // Without the dash both pairs would join to 123, and two different events would share an id.
  EXPECT_NE(message_id(1, 23), message_id(12, 3));
}

}  // namespace
}  // namespace kestrelix::nats
