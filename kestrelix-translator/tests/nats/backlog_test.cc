/*
 * Fills a small Backlog past its bound and checks which events survive, what the gauge and the
 * drop counter show, and how often the warning is logged. Events enter through push, which drops
 * the oldest when full, or push_front, which does not, and leave through pop. The counter belongs
 * to the whole process, so it is compared with a value read beforehand.
 */
#include "nats/backlog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "metrics/registry.h"
#include "upstream/upstream_test_util.h"

namespace kestrelix::nats {
namespace {

constexpr const char* kWarning = "NATS backlog full, dropping oldest events";

Outgoing queued_account(std::int64_t seq) {
  decode::Event e;
  e.did = "did:example:bob";
  e.body = decode::AccountEvent{true, "did:example:bob", seq, "2024-01-01T00:00:00Z", {}};
  return outgoing_of(std::make_shared<const PublishedEvent>(std::move(e), seq, 0), "kx.account");
}

std::uint64_t backlog_dropped() {
  return metrics::events_dropped_total().with("nats_backlog").value();
}

// The seqs of every event taken out, oldest first.
std::vector<std::int64_t> drain_seqs(Backlog& backlog) {
  std::vector<std::int64_t> seqs;
  while (std::optional<Outgoing> next = backlog.pop()) seqs.push_back(*next->seq);
  return seqs;
}

TEST(NatsBacklog, KeepsTheNewestAndCountsWhatItDrops) {
  Backlog backlog(3);
  const std::uint64_t before = backlog_dropped();
  for (std::int64_t seq = 1; seq <= 5; ++seq) backlog.push(queued_account(seq));
  EXPECT_EQ(backlog.size(), 3u);
  EXPECT_EQ(metrics::nats_backlog().value(), 3);
  EXPECT_EQ(backlog_dropped() - before, 2u);
  // A retried event goes first even beyond the bound, and costs no drop.
  backlog.push_front(queued_account(2));
  EXPECT_EQ(metrics::nats_backlog().value(), 4);
  // Pushing 1 to 5 into three places dropped 1 and 2 and left 3, 4, 5; the retried 2 then comes
  // out ahead of them.
  EXPECT_EQ(drain_seqs(backlog), (std::vector<std::int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(metrics::nats_backlog().value(), 0);
  backlog.drop(0);
  backlog.drop(7);
  // Two drops from push, none from drop(0) and seven from drop(7) make 9.
  EXPECT_EQ(backlog_dropped() - before, 9u);
}

TEST(NatsBacklog, WarnsOncePerOutage) {
  upstream::test::LogCapture log("kestrelix_translator::nats=warn");
  Backlog backlog(2);
  for (std::int64_t seq = 1; seq <= 4; ++seq) backlog.push(queued_account(seq));
  // Pushes 3 and 4 have each dropped an event by now; this adds three more to the same outage.
  backlog.drop(3);
  EXPECT_EQ(log.with_message(kWarning).size(), 1u);
  // Taking events out is not enough: the outage ends when the backlog is empty.
  ASSERT_TRUE(backlog.pop());
  backlog.push(queued_account(5));
  // The pop left event 4 alone, so 5 fits and 6 overflows again, still without a second warning.
  backlog.push(queued_account(6));
  EXPECT_EQ(log.with_message(kWarning).size(), 1u);
  drain_seqs(backlog);
  backlog.drop(1);
  ASSERT_EQ(log.with_message(kWarning).size(), 2u);
  EXPECT_EQ(log.with_message(kWarning)[1],
            "WARN {\"message\":\"" + std::string(kWarning) + "\",\"max_backlog\":2}");
}

}  // namespace
}  // namespace kestrelix::nats
