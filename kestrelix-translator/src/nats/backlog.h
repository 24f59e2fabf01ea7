// The events waiting to be published to the NATS stream, oldest first. The
// backlog shares the events' payloads with the bus (or with the event log's
// blocks read), so an event waiting here costs its subject and a pointer, not
// a copy of its payload.
//
// A new event that finds the backlog full makes room by dropping the oldest
// one. Dropped events are counted in events_dropped_total (reason
// "nats_backlog") and logged once per outage: one WARN, then none until the
// backlog has drained. The backlog size is the nats_backlog gauge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "event_bus.h"
#include "metrics/registry.h"
#include "subscribe/request.h"

namespace kestrelix::nats {

// One event on its way to the stream, and the subject it goes to.
struct Outgoing {
  std::shared_ptr<const void> owner;  // holds the payload's memory
  std::string_view payload;
  std::optional<std::int64_t> seq;  // its frame's; with the index, its message id
  std::size_t index = 0;            // among its frame's events
  std::string subject;
  // With the event log: the point just before it in the log, and its
  // number among the events the acknowledged point waits for.
  std::optional<subscribe::Start> before;
  std::uint64_t number = 0;
};

// An event of the bus on its way to `subject`.
Outgoing outgoing_of(EventPtr event, std::string subject);

// Not synchronised: the owner serialises every call.
class Backlog {
 public:
  explicit Backlog(std::uint64_t max_events);

  // Adds `outgoing` as the newest event, first dropping the oldest when the
  // backlog already holds max_events.
  void push(Outgoing outgoing);
  // Puts back, as the oldest event, one whose publish has to be tried again,
  // whatever the bound: it may already be stored (only its answer was lost),
  // and sending it again costs a duplicate at worst, while dropping it could
  // count as lost an event the stream holds. The owner retries at most
  // max_in_flight events at a time, so the backlog stays within max_events +
  // max_in_flight.
  void push_front(Outgoing outgoing);
  // Takes the oldest event; nullopt when there is none. A backlog that this
  // leaves empty has drained: the next drop warns again.
  std::optional<Outgoing> pop();
  // Counts `n` events as dropped: the oldest one made room for, or events
  // lost before they reached the backlog. Warns unless this outage's WARN is
  // out.
  void drop(std::uint64_t n);

  std::size_t size() const { return events_.size(); }

 private:
  void update_gauge();

  const std::uint64_t max_events_;
  std::deque<Outgoing> events_;
  bool warned_ = false;  // this outage's WARN is out
  metrics::Counter& dropped_;
  metrics::Gauge& gauge_;
};

}  // namespace kestrelix::nats
