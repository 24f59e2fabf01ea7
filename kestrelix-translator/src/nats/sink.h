// The NATS stream sink: one more receiver of the event bus that publishes
// every event, with the bytes the Unix socket carries, to a NATS stream.
//
// It never holds the upstream back. Events go into a bounded backlog in
// memory; a publisher thread of its own takes them out while the connection
// is up and at most max_in_flight publishes await their acknowledgement.
// When NATS is slow or away the backlog fills and then loses its oldest
// events (counted as dropped, reason "nats_backlog", one WARN per outage).
// Publishes that fail or are still unanswered when the connection drops go
// back to the front of the backlog; the frame's seq and the event's index
// make a message id, so the NATS stream's duplicate window drops what was already
// stored, and what a relay resends after a reconnect or restart.
//
// With the event log, nothing is lost on the way either: the sink takes its
// events from the log, from the point the stream acknowledged last (kept in
// a file beside the log, so across a crash too), and from the bus once it has
// caught up. When NATS is slow or away the backlog no longer drops anything:
// the sink leaves the bus and reads the log again from where it stands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "config.h"
#include "event_bus.h"
#include "kestrelix/error.h"
#include "nats/backlog.h"
#include "subscribe/request.h"

namespace kestrelix::nats {

class Publisher;

class NatsSink {
 public:
  // Starts the publisher thread, which connects (a first attempt to each
  // server, then retrying for ever in the background), and waits for the
  // first attempt without holding the calling coroutine's worker. Fails only
  // for settings the client refuses (a malformed URL, an unreadable token
  // file, a TLS file it cannot load; a credentials file is read when
  // connecting); the message names the file, never its contents.
  // With `acked_path`, the sink is fed from the event log (offer_logged,
  // pass, start_at) and keeps there the point the stream has acknowledged.
  static boost::asio::awaitable<Result<std::unique_ptr<NatsSink>>> start(
      config::NatsSettings settings,
      std::optional<std::filesystem::path> acked_path = std::nullopt);
  // Closes the connection; events not yet acknowledged are lost here and
  // come again from the relay after the next start (with the event log:
  // from the log, the acknowledged point written last).
  ~NatsSink();
  NatsSink(const NatsSink&) = delete;
  NatsSink& operator=(const NatsSink&) = delete;

  // Queues one event, sharing it with the bus, without waiting. Commit events
  // whose collection cannot form a subject are dropped (reason "nats_subject").
  void offer(EventPtr event);
  // Counts `missed` events that never reached the sink as dropped.
  void lost(std::uint64_t missed);

  // Fed from the event log: where the sink starts (the acknowledged point
  // until an event is acknowledged), an event with its point in the log
  // (`outgoing.before`), and an event passed over (it has no subject).
  void start_at(subscribe::Start start);
  void offer_logged(Outgoing outgoing);
  void pass(subscribe::Start before);
  // The events waiting to be published.
  std::size_t backlog_size() const;

 private:
  explicit NatsSink(std::unique_ptr<Publisher> publisher);
  std::unique_ptr<Publisher> publisher_;
};

// The "nats" task: starts the sink and feeds it every event `events` yields
// until the bus closes. Returns an error only when the sink cannot start.
boost::asio::awaitable<Result<void>> run_nats_sink(config::NatsSettings settings,
                                                   EventBus::Receiver events);

}  // namespace kestrelix::nats
