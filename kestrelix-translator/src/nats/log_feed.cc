#include "nats/log_feed.h"

#include <utility>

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
