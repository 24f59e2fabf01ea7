#include "subscribe/history.h"

#include <utility>

#include "subscribe/notices.h"

namespace kestrelix::subscribe {

History::History(const event_log::Log& log, const Request& request, Start start)
    // A resume names a message that is still partly to come: read from it.
    : reader_(log.read_after(start.handled ? start.time_us - 1 : start.time_us)),
      filter_(1),
      position_(start),
      skip_(start.handled) {
  filter_.set(0, request);
}

void History::refilter(const Request& request) { filter_.set(0, request); }

Result<bool> History::fill(ipc::FrameBurst& burst, std::optional<std::int64_t> until_us) {
  for (;;) {
    if (next_entry_ == batch_.entries.size()) {
      Result<event_log::Batch> read = reader_.next();
      if (!read) return std::move(read).error();
      batch_ = std::move(*read);
      bytes_read_ += batch_.bytes;
      next_entry_ = 0;
      next_event_ = 0;
      passed_in_entry_ = 0;
      if (batch_.entries.empty()) return false;
    }
    if (until_us && batch_.entries[next_entry_].time_us > *until_us) return false;
    if (burst.full()) return true;
    if (!take_entry(batch_.entries[next_entry_], burst)) return true;
    ++next_entry_;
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
    burst.add(ipc::SharedFrame{batch_.block, event.frame});
    ++passed_in_entry_;
    ++events_;
  }
  position_ = Start{entry.time_us, std::nullopt};
  skip_.reset();
  return true;
}

}  // namespace kestrelix::subscribe
