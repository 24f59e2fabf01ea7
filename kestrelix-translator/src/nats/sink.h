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
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "config.h"
#include "event_bus.h"
#include "kestrelix/error.h"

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
  static boost::asio::awaitable<Result<std::unique_ptr<NatsSink>>> start(
      config::NatsSettings settings);
  // Closes the connection; events not yet acknowledged are lost here and
  // come again from the relay after the next start.
  ~NatsSink();
  NatsSink(const NatsSink&) = delete;
  NatsSink& operator=(const NatsSink&) = delete;

  // Queues one event, sharing it with the bus, without waiting. Commit events
  // whose collection cannot form a subject are dropped (reason "nats_subject").
  void offer(EventPtr event);
  // Counts `missed` events that never reached the sink as dropped.
  void lost(std::uint64_t missed);

 private:
  explicit NatsSink(std::unique_ptr<Publisher> publisher);
  std::unique_ptr<Publisher> publisher_;
};

// The "nats" task: starts the sink and feeds it every event `events` yields
// until the bus closes. Returns an error only when the sink cannot start.
boost::asio::awaitable<Result<void>> run_nats_sink(config::NatsSettings settings,
                                                   EventBus::Receiver events);

}  // namespace kestrelix::nats
