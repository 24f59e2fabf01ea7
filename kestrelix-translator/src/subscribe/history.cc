#include "subscribe/history.h"

#include <utility>

#include "subscribe/notices.h"

namespace kestrelix::subscribe {

History::History(const event_log::Log& log, const Request& request, Start start)
    // A resume names a message that is still partly to come: read from it.
    : entries_(log.read_after(start.handled ? start.time_us - 1 : start.time_us)),
      filter_(1),
      position_(start),
      skip_(start.handled) {
  filter_.set(0, request);
}

void History::refilter(const Request& request) { filter_.set(0, request); }

Result<bool> History::fill(ipc::FrameBurst& burst, std::optional<std::int64_t> until_us) {
  for (;;) {
    Result<const event_log::Entry*> entry = entries_.current();
    if (!entry) return std::move(entry).error();
    if (*entry == nullptr) return false;
    if (until_us && (*entry)->time_us > *until_us) return false;
    if (burst.full()) return true;
    if (!take_entry(**entry, burst)) return true;
    entries_.advance();
    next_event_ = 0;
    passed_in_entry_ = 0;
  }
}

bool History::take_entry(const event_log::Entry& entry, ipc::FrameBurst& burst) {
  using Kind = event_log::Entry::Kind;
  if (entry.kind != Kind::Message) {
    // A gap record's time is its last missed message's; a missing part ends
    // before the entry it names.
    const std::int64_t before = entry.kind == Kind::Gap ? entry.time_us + 1 : entry.time_us;
    burst.add(own_frame(gap_payload(entry.missing_after_us, before)));
    position_ = Start{before - 1, std::nullopt};
    skip_.reset();
    return true;
  }
  // The message a resume named may be gone: then nothing of it is skipped.
  if (skip_ && entry.time_us != position_.time_us) skip_.reset();
  std::uint64_t mask = 0;
  for (; next_event_ < entry.events.size(); ++next_event_) {
    const event_log::EventEntry& event = entry.events[next_event_];
    if (!filter_.select(event.kind, event.did, event.collection, &mask)) continue;
    if (skip_ && passed_in_entry_ < *skip_) {
      ++passed_in_entry_;
      continue;
    }
    if (burst.full()) {
      position_ = Start{entry.time_us, passed_in_entry_};
      return false;
    }
    burst.add(ipc::SharedFrame{entries_.block(), event.frame});
    ++passed_in_entry_;
    ++events_;
  }
  position_ = Start{entry.time_us, std::nullopt};
  skip_.reset();
  return true;
}

}  // namespace kestrelix::subscribe
