/*
 * Checks connection_url, which adds a cursor to an address, and next_backoff, which computes the
 * delay before another attempt. Both are tried with tables of plain values; nothing connects or
 * sleeps. The delays go through waits(), which feeds each result back in, so a case fixes a whole
 * sequence and not a single step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "upstream/supervisor.h"

namespace kestrelix::upstream {
namespace {

TEST(ConnectionUrl, Cases) {
  struct Case {
    std::string base;
    std::optional<std::int64_t> cursor;
    std::string want;
  };
  // Without a cursor the base comes back unchanged. The cursor is joined with `&` as soon as the
  // base holds a `?` anywhere, even as its last character, and with `?` otherwise.
  const Case kCases[] = {
      {"wss://relay.test/sub", std::nullopt, "wss://relay.test/sub"},
      {"wss://relay.test/sub", 42, "wss://relay.test/sub?cursor=42"},
      {"wss://relay.test/sub?x=1", 42, "wss://relay.test/sub?x=1&cursor=42"},
      {"wss://relay.test/sub", -5, "wss://relay.test/sub?cursor=-5"},
      {"wss://relay.test/sub?", 0, "wss://relay.test/sub?&cursor=0"},
      {"wss://relay.test/sub#frag?x", 7, "wss://relay.test/sub#frag?x&cursor=7"},
      {"wss://relay.test/sub?cursor=1", 9, "wss://relay.test/sub?cursor=1&cursor=9"},
      {"ws://h", std::numeric_limits<std::int64_t>::min(), "ws://h?cursor=-9223372036854775808"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(connection_url(c.base, c.cursor), c.want);
  }
}

// The waits before successive attempts, given how each connection ended:
// the first attempt starts at once, each end is followed by a sleep of the
// current delay, and only then is the delay adjusted.
std::vector<std::uint64_t> waits(std::uint64_t min_ms, std::uint64_t max_ms,
                                 const std::vector<bool>& clean_ends) {
  std::vector<std::uint64_t> out;
  std::uint64_t backoff = min_ms;
  for (const bool clean : clean_ends) {
    // Recorded before the adjustment, so an end affects only the wait after the next one: for
    // error, error, clean, error from 500 the waits are 500, 1000, 2000, 500.
    out.push_back(backoff);
    backoff = next_backoff(backoff, clean, min_ms, max_ms);
  }
  return out;
}

TEST(NextBackoff, SequencesOfWaits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr bool E = false;  // ended with an error
  constexpr bool C = true;   // ended cleanly
  struct Case {
    std::string name;
    std::uint64_t min_ms, max_ms;
    std::vector<bool> ends;
    std::vector<std::uint64_t> want;
  };
  // With a minimum of 5000 and a maximum of 1000, doubling is capped to 1000, but a clean end
  // restores the full 5000. kMax / 2 + 1 is 2^63, whose double would wrap to 0 and so must become
  // kMax.
  const Case kCases[] = {
      {"defaults after errors",
       500,
       30000,
       {E, E, E, E, E, E, E, E},
       {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {"a clean end resets only after its own sleep",
       500,
       30000,
       {E, E, C, E},
       {500, 1000, 2000, 500}},
      {"zero minimum never waits", 0, 30000, {E, E, C, E}, {0, 0, 0, 0}},
      {"minimum above maximum",
       5000,
       1000,
       {E, E, E, C, E, E},
       {5000, 1000, 1000, 1000, 5000, 1000}},
      {"doubling saturates", kMax / 2 + 1, kMax, {E, E}, {kMax / 2 + 1, kMax}},
      {"maximum of the type", kMax, kMax, {E, E, C}, {kMax, kMax, kMax}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits(c.min_ms, c.max_ms, c.ends), c.want);
  }
}

}  // namespace
}  // namespace kestrelix::upstream
