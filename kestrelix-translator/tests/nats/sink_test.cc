/*
 * Sends events into an EventBus and checks what run_nats_sink makes of them in a real nats-server.
 * The sink runs as a coroutine on an io_context driven by a second thread, while the test thread
 * sends events, reads the stream back over its own connection and polls until the counts settle.
 * Metrics are shared by the whole process, so they are compared with values read beforehand. The
 * last test needs no nats-server: a silent listener takes its place.
 */
#include "nats/sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_bus.h"
#include "metrics/registry.h"
#include "nats/nats_server.h"

namespace kestrelix::nats {
namespace {

namespace asio = boost::asio;
using test::wait_for;

constexpr const char* kStream = "KX";

decode::Event commit(std::string collection, std::string rkey) {
  decode::Event e;
  e.did = "did:example:alice";
  e.time_us = 1700000000000000;
  e.body = decode::CommitEvent{
      "rev1",      decode::Operation::Delete, std::move(collection), std::move(rkey), std::nullopt,
      std::nullopt};
  return e;
}

decode::Event account(std::int64_t seq) {
  decode::Event e;
  e.did = "did:example:bob";
  e.time_us = 1700000000000001;
  e.body = decode::AccountEvent{true, "did:example:bob", seq, "2024-01-01T00:00:00Z", std::nullopt};
  return e;
}

decode::Event identity(std::int64_t seq) {
  decode::Event e;
  e.did = "did:example:carol";
  e.time_us = 1700000000000002;
  e.body = decode::IdentityEvent{"did:example:carol", "carol.example", seq, "2024-01-01T00:00:00Z"};
  return e;
}

std::uint64_t published(std::string_view result) {
  return metrics::nats_published_total().with(result).value();
}
std::uint64_t dropped() { return metrics::events_dropped_total().with("nats_backlog").value(); }

// A running nats-server and a sink fed from a bus, as the program runs it.
class NatsSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::filesystem::path> binary = test::find_nats_server();
    // The skip returns from SetUp with server_ empty. TearDown still runs, which is why it checks
    // whether the thread was ever started.
    if (!binary) GTEST_SKIP() << "nats-server is not installed";
    server_.emplace(*binary);
    ASSERT_TRUE(server_->start()) << "nats-server did not start";
    settings_.urls = {server_->url()};
    settings_.stream = kStream;
    settings_.subject_prefix = "kx";
  }

  void TearDown() override {
    // work_ keeps run() from returning by itself, so without the stop the join would never end.
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Settings must be changed before this call, as the sink gets them here. subscribe() is
  // evaluated on the calling thread, so events sent once this returns find the sink's receiver in
  // place.
  void start_sink() {
    Result<EventBus::Sender> bus = EventBus::create(1024);
    ASSERT_TRUE(bus);
    bus_.emplace(std::move(*bus));
    asio::co_spawn(ctx_, run_nats_sink(settings_, bus_->subscribe()), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }

  test::StreamReader reader() { return test::StreamReader(server_->url()); }

  // Members are destroyed in reverse order: work_ goes before the ctx_ it refers to, and ctx_,
  // with any coroutine it still holds, goes before settings_ and server_.
  std::optional<test::NatsServer> server_;
  config::NatsSettings settings_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::optional<EventBus::Sender> bus_;
  std::thread thread_;
};

TEST_F(NatsSinkTest, EventsArriveOnTheirSubjectsWithTheSocketsBytes) {
  start_sink();
  struct Sent {
    decode::Event event;
    std::string subject;
    std::string id;
  };
  const std::vector<Sent> sent = {
      {account(7), "kx.account", "7-0"},
      {identity(8), "kx.identity", "8-0"},
      {commit("app.example.feed.post", "a"), "kx.commit.app.example.feed.post", "9-0"},
      {commit("app.other.like", "b"), "kx.commit.app.other.like", "9-1"},
      {commit("app.example.feed.like", "c"), "kx.commit.app.example.feed.like", "9-2"},
  };
  // The three commits share seq 9 and are told apart by index, which gives the ids 9-0, 9-1 and
  // 9-2.
  const std::int64_t seqs[] = {7, 8, 9, 9, 9};
  const std::size_t indexes[] = {0, 0, 0, 1, 2};
  for (std::size_t i = 0; i < sent.size(); ++i) bus_->send(sent[i].event, seqs[i], indexes[i]);

  test::StreamReader r(server_->url());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(wait_for([&] { return r.count(kStream) == sent.size(); }));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].subject);
    // Stream sequences start at 1, the table at 0.
    std::optional<test::StoredMessage> got = r.get(kStream, i + 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->subject, sent[i].subject);
    EXPECT_EQ(got->id, sent[i].id);
    EXPECT_EQ(got->data, PublishedEvent(sent[i].event).payload());
  }
  // The > wildcard takes one or more further tokens, so post and like under feed match and
  // app.other.like does not.
  EXPECT_EQ(r.subjects_matching("kx.commit.app.example.feed.>"),
            (std::vector<std::string>{"kx.commit.app.example.feed.post",
                                      "kx.commit.app.example.feed.like"}));
}

TEST_F(NatsSinkTest, ResentFramesAreStoredOnce) {
  start_sink();
  const std::uint64_t duplicates_before = published("duplicate");
  auto send_frames = [&] {
    bus_->send(commit("app.example.feed.post", "a"), 10, 0);
    bus_->send(commit("app.example.feed.post", "b"), 10, 1);
    bus_->send(account(11), 11, 0);
  };
  send_frames();
  test::StreamReader r(server_->url());
  ASSERT_TRUE(wait_for([&] { return r.count(kStream) == 3; }));
  send_frames();  // what a relay sends again after a reconnect or restart
  bus_->send(account(12), 12, 0);
  // Ids 10-0, 10-1 and 11-0 come back as duplicates and 12-0 is new, so the stream grows from 3
  // messages to 4.
  ASSERT_TRUE(wait_for([&] { return published("duplicate") - duplicates_before == 3; }));
  ASSERT_TRUE(wait_for([&] { return r.count(kStream) == 4; }));
  // Without a seq there is no id, so nothing is recognised as sent before.
  bus_->send(identity(0));
  bus_->send(identity(0));
  EXPECT_TRUE(wait_for([&] { return r.count(kStream) == 6; }));
  // Four messages came before the two identities, so number 5 is the first of them.
  EXPECT_EQ(r.get(kStream, 5)->id, "");
}

TEST_F(NatsSinkTest, ServerRestartLosesOnlyWhatTheBacklogDropped) {
  settings_.max_backlog = 50;
  settings_.max_in_flight = 8;
  start_sink();
  // Subscribed before the first send, so that it sees every seq from 1 on.
  EventBus::Receiver local = bus_->subscribe();  // stands for a Unix-socket subscriber
  const std::uint64_t dropped_before = dropped();
  constexpr std::int64_t kBefore = 20;
  constexpr std::int64_t kDuring = 200;
  for (std::int64_t seq = 1; seq <= kBefore; ++seq) bus_->send(account(seq), seq, 0);
  {
    // The block closes this reader before the server is killed; a new one is opened after the
    // restart.
    test::StreamReader r(server_->url());
    ASSERT_TRUE(wait_for([&] { return r.count(kStream) == kBefore; }));
  }

  server_->stop();
  for (std::int64_t seq = kBefore + 1; seq <= kBefore + kDuring; ++seq) {
    bus_->send(account(seq), seq, 0);
  }
  // The local receiver gets every event at once, NATS or not.
  for (std::int64_t seq = 1; seq <= kBefore + kDuring; ++seq) {
    // No polling here: each item must be there at the first asking although the server is down.
    std::optional<EventBus::Item> item = local.try_next();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->kind, EventBus::Item::Kind::Event);
    EXPECT_EQ(item->event->event().account()->seq, seq);
  }
  // Publishes that left before the loss was noticed wait for the reconnect
  // instead; everything else beyond the backlog's bound is dropped.
  EXPECT_TRUE(wait_for([&] { return dropped() - dropped_before >= kDuring - 50 - 8; }));

  // At least 200 - 50 - 8 = 142 events are dropped by now. The server returns with the same port
  // and store, so the 20 earlier messages still count.
  ASSERT_TRUE(server_->start());
  test::StreamReader r(server_->url());
  // Each event must end up stored or counted as dropped, so the two sum to 220: a lost event would
  // leave the sum short, one stored twice would push it over. An empty backlog alone would not
  // show that publishes still under way have landed.
  ASSERT_TRUE(wait_for([&] {
    return metrics::nats_backlog().value() == 0 &&
           r.count(kStream) + (dropped() - dropped_before) == kBefore + kDuring;
  })) << "stored "
      << r.count(kStream) << ", dropped " << dropped() - dropped_before;
  // The backlog keeps the newest events: the last one sent is stored.
  std::optional<test::StoredMessage> last = r.get(kStream, r.count(kStream));
  // Nothing is deleted from the stream, so its count is also the number of its last message.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, PublishedEvent(account(kBefore + kDuring)).payload());
}

// The first attempt to connect waits on a server that takes the connection
// and never says a word; meanwhile the worker that started the sink runs
// everything else, as the metrics endpoint needs.
TEST(NatsSinkStart, TheFirstConnectLeavesTheWorkerFree) {
  // This context is never run; it only serves the synchronous calls on the acceptor and the
  // socket.
  asio::io_context server_ctx;
  asio::ip::tcp::acceptor acceptor(server_ctx, {asio::ip::address_v4::loopback(), 0});
  // Non-blocking, so that accept returns at once with an error while no one has connected and
  // wait_for can keep its time limit.
  acceptor.non_blocking(true);
  config::NatsSettings settings;
  settings.urls = {"nats://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())};
  settings.stream = kStream;

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  Result<EventBus::Sender> bus = EventBus::create(16);
  ASSERT_TRUE(bus);
  asio::co_spawn(ctx, run_nats_sink(settings, bus->subscribe()), asio::detached);
  // The one thread that runs ctx: if the connect held it, the handler posted below could not run.
  std::thread worker([&] { ctx.run(); });

  asio::ip::tcp::socket silent(server_ctx);
  boost::system::error_code ec;
  ASSERT_TRUE(wait_for([&] {
    acceptor.accept(silent, ec);
    return !ec;
  }));
  std::atomic<bool> ran = false;
  asio::post(ctx, [&] { ran = true; });
  EXPECT_TRUE(wait_for([&] { return ran.load(); }));
  // The client is still waiting for the server's greeting: it had not given
  // up on the connection when the worker ran the handler.
  silent.non_blocking(true);
  char byte = 0;
  // Peeking at an open connection without data gives would_block; had the client closed it, the
  // read would report end of file.
  silent.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();

  // The guard keeps run() going and the worker uses locals by reference, so it has to be stopped
  // and joined before they are destroyed.
  ctx.stop();
  worker.join();
}

}  // namespace
}  // namespace kestrelix::nats
