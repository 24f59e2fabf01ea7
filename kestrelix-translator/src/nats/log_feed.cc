#include "nats/log_feed.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "kestrelix/ipc/frame_writer.h"
#include "logging.h"
#include "metrics/registry.h"
#include "nats/acked_point.h"
#include "nats/sink.h"
#include "nats/subject.h"

namespace kestrelix::nats {

LogFeed::LogFeed(const event_log::Log& log, subscribe::Start start)
    // A start inside a message reads that message again and passes over what was handled.
    : entries_(log.read_after(start.handled ? start.time_us - 1 : start.time_us)), start_(start) {}

Result<LogFeed::Step> LogFeed::next(std::optional<std::int64_t> until_us) {
  using Kind = event_log::Entry::Kind;
  for (;;) {
    Result<const event_log::Entry*> at = entries_.current();
    if (!at) return std::move(at).error();
    if (*at == nullptr) return Step{};
    const event_log::Entry& entry = **at;
    if (until_us && entry.time_us > *until_us) return Step{};
    if (entry.kind != Kind::Message) {
      entries_.advance();
      // A gap record's time is its last missed message's; a missing part
      // ends before the entry it names.
      Step gap;
      gap.kind = Step::Kind::Gap;
      gap.after_us = entry.missing_after_us;
      gap.before_us = entry.kind == Kind::Gap ? entry.time_us + 1 : entry.time_us;
      gap.missed_events = entry.missed_events;
      return gap;
    }
    // The events of the message a start names that were handled already.
    if (next_event_ == 0 && start_.handled && entry.time_us == start_.time_us) {
      next_event_ =
          static_cast<std::size_t>(std::min<std::uint64_t>(*start_.handled, entry.events.size()));
    }
    if (next_event_ == entry.events.size()) {
      entries_.advance();
      next_event_ = 0;
      continue;
    }
    Step event;
    event.kind = Step::Kind::Event;
    event.event = &entry.events[next_event_];
    event.seq = entry.seq;
    event.block = entries_.block();
    event.before = subscribe::Start{entry.time_us, next_event_};
    ++next_event_;
    return event;
  }
}

}  // namespace kestrelix::nats

namespace kestrelix::nats {
namespace {

namespace asio = boost::asio;

// Events read from the log ahead of the publishes: the log holds the rest.
constexpr std::size_t kReadAhead = 4096;
// How often a sink whose backlog is full looks again.
constexpr std::chrono::milliseconds kRoomPoll{10};
// The pause before the log is read again after a read failed.
constexpr std::chrono::seconds kReadRetry{1};

// Feeds a sink from the log and the bus, switching between them.
class LogFeeder {
 public:
  LogFeeder(NatsSink& sink, const config::NatsSettings& settings, event_log::Appender& log,
            EventBus::Sender bus, subscribe::Start start)
      : sink_(sink),
        settings_(settings),
        appender_(log),
        bus_(std::move(bus)),
        feed_(std::in_place, log.log(), start),
        position_(start) {}

  asio::awaitable<Result<void>> run() {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      if (live_) {
        if (!co_await take_live()) co_return Result<void>();
        continue;
      }
      const std::chrono::milliseconds wait = read_log();
      count_served();
      if (wait.count() == 0) {
        // Other work on this worker goes on between runs of reading.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      pause.expires_after(wait);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

 private:
  // Hands over events read from the log while the backlog has room; how
  // long to wait before reading on (0: at once).
  std::chrono::milliseconds read_log() {
    const std::size_t limit = std::min<std::uint64_t>(settings_.max_backlog, kReadAhead);
    std::size_t room = limit - std::min(limit, sink_.backlog_size());
    if (room == 0) return kRoomPoll;
    for (; room > 0; --room) {
      Result<LogFeed::Step> step = feed_->next(handover_);
      if (!step) {
        KX_LOG_ERROR(log::kNats, "event log read failed",
                     log::display("err", describe(step.error())));
        start_reading(position_);
        return kReadRetry;
      }
      switch (step->kind) {
        case LogFeed::Step::Kind::Event:
          hand_over(*step);
          break;
        case LogFeed::Step::Kind::Gap:
          skip_gap(*step);
          break;
        case LogFeed::Step::Kind::End:
          at_end();
          return std::chrono::milliseconds(0);
      }
    }
    return std::chrono::milliseconds(0);
  }

  void hand_over(const LogFeed::Step& step) {
    const event_log::EventEntry& event = *step.event;
    position_ = after(step.before);
    std::optional<std::string> subject =
        subject_for(settings_.subject_prefix, event.kind, event.collection);
    if (!subject) {
      unroutable_.inc();
      sink_.pass(step.before);
      return;
    }
    sink_.offer_logged(Outgoing{step.block, event.frame.substr(4), step.seq, event.index,
                                std::move(*subject), step.before, 0});
  }

  // What the log does not hold cannot be published: it is counted and said.
  void skip_gap(const LogFeed::Step& step) {
    dropped_.inc(step.missed_events);
    KX_LOG_WARN(log::kNats, "NATS sink passes over what the event log does not hold",
                log::integer("after_us", step.after_us), log::integer("before_us", step.before_us),
                log::uinteger("missed_events", step.missed_events));
    position_ = subscribe::Start{step.before_us - 1, std::nullopt};
  }

  // Caught up with what the log has written: a receiver of the bus takes
  // every message after the newest one now, and the log, written out, holds
  // every one up to it. Once the log is read up to there, the bus takes over.
  void at_end() {
    if (handover_) {
      count_served();
      feed_.reset();
      handover_.reset();
      live_ = std::move(pending_);
      pending_.reset();
      return;
    }
    pending_ = bus_.subscribe();
    handover_ = appender_.last_time_us().value_or(position_.time_us);
    appender_.write();
  }

  // Takes the next item of the bus; false once the bus has closed.
  asio::awaitable<bool> take_live() {
    EventBus::Item item = co_await live_->next();
    switch (item.kind) {
      case EventBus::Item::Kind::Event:
        take_event(std::move(item.event));
        co_return true;
      case EventBus::Item::Kind::Lagged:
        // The log holds what the bus let go.
        start_reading(position_);
        co_return true;
      case EventBus::Item::Kind::Closed:
        co_return false;
    }
    co_return false;
  }

  void take_event(EventPtr event) {
    const std::int64_t time_us = event->event().time_us;
    const std::uint64_t handled =
        position_.time_us == time_us && position_.handled ? *position_.handled : 0;
    const subscribe::Start before{time_us, handled};
    // The log leaves out a payload too large to be a frame, and so does the sink.
    if (!ipc::frame_fits(event->payload().size())) return;
    if (sink_.backlog_size() >= settings_.max_backlog) {
      // NATS is slow or away: the log holds this event and those after it.
      start_reading(before);
      return;
    }
    position_ = after(before);
    std::optional<std::string> subject = subject_for(settings_.subject_prefix, event->event());
    if (!subject) {
      unroutable_.inc();
      sink_.pass(before);
      return;
    }
    Outgoing outgoing = outgoing_of(std::move(event), std::move(*subject));
    outgoing.before = before;
    sink_.offer_logged(std::move(outgoing));
  }

  // Counts the log bytes the feed has read since last counted.
  void count_served() {
    if (!feed_) return;
    served_.inc(feed_->bytes_read() - counted_);
    counted_ = feed_->bytes_read();
  }

  void start_reading(subscribe::Start from) {
    count_served();
    live_.reset();
    pending_.reset();
    handover_.reset();
    feed_.emplace(appender_.log(), from);
    counted_ = 0;
    position_ = from;
  }

  NatsSink& sink_;
  const config::NatsSettings& settings_;
  event_log::Appender& appender_;
  EventBus::Sender bus_;
  std::optional<LogFeed> feed_;                // while reading the log
  std::optional<EventBus::Receiver> pending_;  // the receiver the log hands over to
  std::optional<std::int64_t> handover_;       // the newest message the log serves
  std::optional<EventBus::Receiver> live_;     // while taking from the bus
  subscribe::Start position_;                  // just before the next event to hand over
  std::uint64_t counted_ = 0;                  // of the feed's bytes, those counted as served
  metrics::Counter& served_ = metrics::event_log_bytes_served_total();
  metrics::Counter& unroutable_ = metrics::events_dropped_total().with("nats_subject");
  metrics::Counter& dropped_ = metrics::events_dropped_total().with("nats_backlog");
};

}  // namespace

asio::awaitable<Result<void>> run_nats_sink_from_log(config::NatsSettings settings,
                                                     event_log::Appender& log, EventBus::Sender bus,
                                                     std::filesystem::path acked_path) {
  Result<std::optional<subscribe::Start>> kept = load_acked(acked_path);
  if (!kept) co_return std::move(kept).error().wrap("start the NATS sink");
  // Without a kept point the stream starts at the live end, kept at once: a
  // crash before the first acknowledgement goes on from there.
  const subscribe::Start start =
      kept->value_or(subscribe::Start{log.last_time_us().value_or(0), std::nullopt});
  if (!*kept) {
    if (Result<void> stored = store_acked(acked_path, start); !stored) {
      co_return std::move(stored).error().wrap("start the NATS sink");
    }
  }
  KX_LOG_INFO(log::kNats, "NATS sink reads the event log",
              log::display("from", (*kept ? "the acknowledged point" : "the live end")),
              log::integer("after_us", start.time_us));
  Result<std::unique_ptr<NatsSink>> sink = co_await NatsSink::start(settings, acked_path);
  if (!sink) co_return std::move(sink).error();
  (*sink)->start_at(start);
  LogFeeder feeder(**sink, settings, log, std::move(bus), start);
  co_return co_await feeder.run();
}

}  // namespace kestrelix::nats
