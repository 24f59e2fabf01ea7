#include "nats/log_feed.h"

#include <utility>

namespace kestrelix::nats {

LogFeed::LogFeed(const event_log::Log& log, subscribe::Start start)
    // A start inside a message reads that message again and passes over what was handled.
    : reader_(log.read_after(start.handled ? start.time_us - 1 : start.time_us)), start_(start) {}

Result<LogFeed::Step> LogFeed::next(std::optional<std::int64_t> until_us) {
  using Kind = event_log::Entry::Kind;
  for (;;) {
    if (next_entry_ == batch_.entries.size()) {
      Result<event_log::Batch> read = reader_.next();
      if (!read) return std::move(read).error();
      batch_ = std::move(*read);
      bytes_read_ += batch_.bytes;
      next_entry_ = 0;
      next_event_ = 0;
      if (batch_.entries.empty()) return Step{};
    }
    const event_log::Entry& entry = batch_.entries[next_entry_];
    if (until_us && entry.time_us > *until_us) return Step{};
    if (entry.kind != Kind::Message) {
      ++next_entry_;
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
      ++next_entry_;
      next_event_ = 0;
      continue;
    }
    Step event;
    event.kind = Step::Kind::Event;
    event.event = &entry.events[next_event_];
    event.seq = entry.seq;
    event.block = batch_.block;
    event.before = subscribe::Start{entry.time_us, next_event_};
    ++next_event_;
    return event;
  }
}

}  // namespace kestrelix::nats
