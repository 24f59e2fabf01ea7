/*
 * Tests which events a subscription request lets through. matches() decides for one request, and
 * FilterIndex decides for many subscribers at once and gives a bit mask. A fixed table states the
 * rules and is run through both, then the index is checked for requests that are replaced or
 * cleared. Last, random requests are compared with matches() as the reference, so the table has to
 * hold for matches() before that comparison means anything.
 */
#include "subscribe/filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrelix::subscribe {
namespace {

// A request of the members given; the others absent.
Request req(std::optional<std::vector<std::string>> collections,
            std::optional<std::vector<std::string>> dids = std::nullopt,
            std::optional<std::vector<decode::EventKind>> kinds = std::nullopt) {
  // An absent member and an empty list are opposites: absent places no limit, while an empty list
  // lets through nothing that the member applies to.
  return Request{std::move(collections), std::move(dids), std::move(kinds), std::nullopt};
}

using decode::EventKind;
using Names = std::vector<std::string>;
using Kinds = std::vector<EventKind>;

decode::Event commit(std::string did, std::string collection) {
  decode::Event event;
  event.did = did;
  decode::CommitEvent body;
  body.collection = collection;
  body.rkey = "3k";
  event.body = std::move(body);
  return event;
}

// Has no collection, so the collections member can't keep it out; only dids and kinds can. The
// same goes for account().
decode::Event identity(std::string did) {
  decode::Event event;
  event.did = did;
  event.body = decode::IdentityEvent{did, std::nullopt, 1, ""};
  return event;
}

decode::Event account(std::string did) {
  decode::Event event;
  event.did = did;
  event.body = decode::AccountEvent{true, did, 1, "", std::nullopt};
  return event;
}

struct Case {
  const char* what;
  Request request;
  decode::Event event;
  // The answer expected of matches() and, for the subscriber's bit, of the index.
  bool passes;
};

// The rules, each with the event that shows it; every case also goes
// through the index, alone and among other subscribers.
std::vector<Case> cases() {
  const std::string alice = "did:example:alice";
  const std::string bob = "did:example:bob";
  // An entry is a prefix only if it ends in ".*", and it needs the dot and at least one byte after
  // it: "a.b.*" passes "a.b.post" but not "a.bx", "a.b" or "a.b.". Other entries, "*" and "a.b*"
  // among them, are compared whole, byte by byte.
  return {
      {"no member passes everything", {}, commit(alice, "a.b.c"), true},
      {"exact name", req(Names{"a.b.post"}), commit(alice, "a.b.post"), true},
      {"exact name is compared as bytes", req(Names{"a.b.post"}), commit(alice, "a.b.Post"), false},
      {"exact name is whole", req(Names{"a.b.post"}), commit(alice, "a.b.post.x"), false},
      {"prefix, one segment", req(Names{"a.b.*"}), commit(alice, "a.b.post"), true},
      {"prefix, two segments", req(Names{"a.b.*"}), commit(alice, "a.b.like.v2"), true},
      {"prefix stops at a segment", req(Names{"a.b.*"}), commit(alice, "a.bx"), false},
      {"prefix is not its own name", req(Names{"a.b.*"}), commit(alice, "a.b"), false},
      {"prefix needs a segment after it", req(Names{"a.b.*"}), commit(alice, "a.b."), false},
      {"a lone * is an exact name", req(Names{"*"}), commit(alice, "*"), true},
      {"a lone * matches nothing else", req(Names{"*"}), commit(alice, "a.b"), false},
      {"x* is an exact name", req(Names{"a.b*"}), commit(alice, "a.bc"), false},
      {".* matches any name after a dot", req(Names{".*"}), commit(alice, ".x"), true},
      {"prefix of a longer name", req(Names{"a.*"}), commit(alice, "a.b.c.d.e"), true},
      {"odd bytes in a name", req(Names{"a\"b\n\xc3\xa9"}), commit(alice, "a\"b\n\xc3\xa9"), true},
      {"empty collections lets no commit", req(Names{}), commit(alice, "a.b"), false},
      {"identity passes a collections filter", req(Names{"a.b"}), identity(alice), true},
      {"account passes a collections filter", req(Names{"a.b"}), account(alice), true},
      {"identity passes empty collections", req(Names{}), identity(alice), true},
      {"did listed", req(std::nullopt, Names{alice, bob}), commit(bob, "a.b"), true},
      {"did not listed", req(std::nullopt, Names{alice}), commit(bob, "a.b"), false},
      {"did applies to identity", req(std::nullopt, Names{alice}), identity(bob), false},
      {"did applies to account", req(std::nullopt, Names{alice}), account(alice), true},
      {"empty dids lets nothing", req(std::nullopt, Names{}), identity(alice), false},
      {"kind listed", req(std::nullopt, std::nullopt, Kinds{EventKind::Identity}), identity(alice),
       true},
      {"kind not listed", req(std::nullopt, std::nullopt, Kinds{EventKind::Commit}), account(alice),
       false},
      {"empty kinds lets nothing", req(std::nullopt, std::nullopt, Kinds{}), commit(alice, "a"),
       false},
      {"every member must pass", req(Names{"a.*"}, Names{alice}, Kinds{EventKind::Commit}),
       commit(alice, "a.b"), true},
      {"every member must pass: did fails", req(Names{"a.*"}, Names{bob}, Kinds{EventKind::Commit}),
       commit(alice, "a.b"), false},
      {"every member must pass: kind fails",
       req(Names{"a.*"}, Names{alice}, Kinds{EventKind::Account}), commit(alice, "a.b"), false},
      {"collections and kinds: identity kept out by kinds",
       req(Names{"a.b"}, std::nullopt, Kinds{EventKind::Commit}), identity(alice), false},
      {"repeats count once", req(Names{"a.b", "a.b", "a.*", "a.*"}), commit(alice, "a.b"), true},
  };
}

TEST(SubscriptionFilter, TheRulesOneRequestAtATime) {
  for (const Case& c : cases()) EXPECT_EQ(matches(c.request, c.event), c.passes) << c.what;
}

TEST(SubscriptionFilter, TheIndexAgreesAloneAndAmongOthers) {
  // Each case's request as bit 70 of 130, among requests that want
  // something else, so that every word of the mask is used.
  for (const Case& c : cases()) {
    // 130 bits take three words of 64. The bits set below fall into words 0, 1, 1 and 2, and 69 is
    // the direct neighbour of the bit under test.
    FilterIndex index(130);
    index.set(0, req(Names{"x.y"}));
    index.set(69, req(std::nullopt, Names{"did:example:carol"}));
    index.set(70, c.request);
    index.set(129, req(Names{"a.c.*"}, std::nullopt, Kinds{EventKind::Commit}));
    std::vector<std::uint64_t> mask(index.words());
    index.select(c.event, mask.data());
    // Bit 70 is 64 + 6, so it is bit 6 of word 1.
    EXPECT_EQ((mask[1] >> 6 & 1) != 0, c.passes) << c.what;
    // Leaves out the bit under test and bit 5, which is subscriber 69. The rest of the word
    // belongs to nobody and must stay 0.
    EXPECT_EQ(mask[1] & ~(std::uint64_t{1} << 6) & ~(std::uint64_t{1} << 5), 0u) << c.what;
    // Cleared, the bit is selected by nothing; set again, as before.
    index.clear(70);
    // The mask still holds the result of the first select, so this also shows that select
    // overwrites old bits and doesn't add to them.
    index.select(c.event, mask.data());
    EXPECT_EQ(mask[1] >> 6 & 1, 0u) << c.what;
    index.set(70, c.request);
    index.select(c.event, mask.data());
    EXPECT_EQ((mask[1] >> 6 & 1) != 0, c.passes) << c.what;
  }
}

TEST(SubscriptionFilter, ReplacingARequestForgetsTheOldOne) {
  FilterIndex index(4);
  index.set(1, req(Names{"a.*"}, Names{"did:example:alice"}));
  // Each half of the old request would show if it stayed: the prefix would select bob's "a.x", and
  // the did of alice would refuse bob's "b.c".
  index.set(1, req(Names{"b.c"}));
  std::uint64_t mask = 0;
  EXPECT_FALSE(index.select(commit("did:example:bob", "a.x"), &mask));
  EXPECT_TRUE(index.select(commit("did:example:bob", "b.c"), &mask));
  // Only subscriber 1, as bit 1.
  EXPECT_EQ(mask, 0b10u);
  // Another subscriber that named the same prefix keeps it.
  index.set(2, req(Names{"a.*"}));
  // Subscribers 2 and 3 share one prefix. Clearing 2 must take out only its own bit, which leaves
  // 0b1000.
  index.set(3, req(Names{"a.*"}));
  index.clear(2);
  EXPECT_TRUE(index.select(commit("did:example:bob", "a.x"), &mask));
  EXPECT_EQ(mask, 0b1000u);
}

// Random requests of many subscribers against random events: the index
// selects exactly the subscribers whose request passes the event.
TEST(SubscriptionFilter, TheIndexAgreesWithTheRulesOnRandomRequests) {
  // A fixed seed, with plain remainders in place of library distributions, gives the same requests
  // and events on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Names and entries are close to each other on purpose: "a.bc" next to "a.b.*", "a." next to
  // "a.*", and the empty name.
  const std::vector<std::string> names = {"a", "a.b", "a.b.c", "a.bc", "a.b.c.d", "b.a", "a.", ""};
  const std::vector<std::string> entries = {"a",  "a.b", "a.*", "a.b.*", "a.b.c.*", "b.*",
                                            "a.", "*",   ".*",  "a.b.c", "",        "a.bc"};
  const std::vector<std::string> dids = {"did:a", "did:b", "did:c"};
  auto pick = [&](const std::vector<std::string>& from) {
    std::vector<std::string> out;
    // Takes 0 to 3 entries, repeats allowed. With 0 the list is present but empty, which lets
    // nothing through.
    const std::size_t n = rng() % 4;
    for (std::size_t i = 0; i < n; ++i) out.push_back(from[rng() % from.size()]);
    return out;
  };
  // Needs three words, with only 22 bits of the last in use.
  constexpr std::size_t kSubscribers = 150;
  for (int round = 0; round < 20; ++round) {
    FilterIndex index(kSubscribers);
    std::vector<Request> requests(kSubscribers);
    for (std::size_t bit = 0; bit < kSubscribers; ++bit) {
      Request& r = requests[bit];
      // Collections are present in about two requests of three, dids and kinds in about one of
      // three, so absent members come up often.
      if (rng() % 3 != 0) r.collections = pick(entries);
      if (rng() % 3 == 0) r.dids = pick(dids);
      if (rng() % 3 == 0) {
        // Makes the member present before anything is added; if no kind is drawn below, the list
        // stays empty.
        r.kinds.emplace();
        for (std::size_t k = 0; k < decode::kEventKinds; ++k) {
          // The cast relies on the kinds being numbered from 0 without gaps.
          if (rng() % 2 != 0) r.kinds->push_back(static_cast<EventKind>(k));
        }
      }
      index.set(bit, r);
    }
    for (int e = 0; e < 200; ++e) {
      const std::string did = dids[rng() % dids.size()];
      // The second remainder is a new draw: about 1/4 of the events are identities, 3/16 accounts
      // and 9/16 commits. Commits get the largest share because only they exercise the
      // collections.
      const decode::Event event = rng() % 4 == 0   ? identity(did)
                                  : rng() % 4 == 0 ? account(did)
                                                   : commit(did, names[rng() % names.size()]);
      std::vector<std::uint64_t> mask(index.words());
      const bool any = index.select(event, mask.data());
      bool expected_any = false;
      for (std::size_t bit = 0; bit < kSubscribers; ++bit) {
        const bool expected = matches(requests[bit], event);
        expected_any = expected_any || expected;
        // Bit 149, for example, is bit 21 of word 2. Comparing every subscriber catches both
        // missing and surplus bits.
        ASSERT_EQ((mask[bit / 64] >> (bit % 64) & 1) != 0, expected) << "round " << round;
      }
      // The return value has to say whether at least one subscriber was selected.
      ASSERT_EQ(any, expected_any);
    }
  }
}

}  // namespace
}  // namespace kestrelix::subscribe
