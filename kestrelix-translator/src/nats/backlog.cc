/*
 * Queues outgoing events in a bounded deque, refreshing the gauge after insertions and removals
 * and holding back repeated warnings about losses.
 */
#include "nats/backlog.h"

#include <utility>

#include "logging.h"

namespace kestrelix::nats {

Outgoing outgoing_of(EventPtr event, std::string subject) {
  // Read before `event` is moved from: the braces initialise left to right, so a read placed after
  // the move would go through an emptied pointer.
  const std::string_view payload = event->payload();
  const std::optional<std::int64_t> seq = event->frame_seq();
  const std::size_t index = event->index_in_frame();
  return Outgoing{std::move(event), payload, seq, index, std::move(subject), std::nullopt, 0};
}

Backlog::Backlog(std::uint64_t max_events)
    : max_events_(max_events),
      dropped_(metrics::events_dropped_total().with("nats_backlog")),
      gauge_(metrics::nats_backlog()) {}

void Backlog::push(Outgoing outgoing) {
  // One out, one in: when `push_front` has taken the size past the bound, a push keeps it there
  // and only `pop` shrinks it.
  if (events_.size() >= max_events_) {
    events_.pop_front();
    drop(1);
  }
  events_.push_back(std::move(outgoing));
  update_gauge();
}

void Backlog::push_front(Outgoing outgoing) {
  events_.push_front(std::move(outgoing));
  update_gauge();
}

std::optional<Outgoing> Backlog::pop() {
  std::optional<Outgoing> oldest;
  if (!events_.empty()) {
    oldest = std::move(events_.front());
    events_.pop_front();
    update_gauge();
  }
  // Also reached when there was nothing to take, so a warning raised by `drop` on an empty backlog
  // is re-armed too.
  if (events_.empty()) warned_ = false;
  return oldest;
}

void Backlog::drop(std::uint64_t n) {
  if (n == 0) return;
  dropped_.inc(n);
  if (warned_) return;
  warned_ = true;
  KX_LOG_WARN(log::kNats, "NATS backlog full, dropping oldest events",
              log::uinteger("max_backlog", max_events_));
}

void Backlog::update_gauge() { gauge_.set(static_cast<std::int64_t>(events_.size())); }

}  // namespace kestrelix::nats
