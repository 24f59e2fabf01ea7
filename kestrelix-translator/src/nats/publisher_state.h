// Where the NATS sink's publisher stands with the server, and what moves it
// on: the client's callbacks, the publisher thread's own steps and the sink's
// destructor each report a Signal, and next_state alone decides the state
// that follows.
#pragma once

#include <cstdint>

namespace kestrelix::nats {

enum class State : std::uint8_t {
  Connecting,      // the first connection is not up yet
  CheckingStream,  // connected: the stream is looked up, and created when missing
  Publishing,      // connected and the stream is there: the backlog drains
  Lost,            // the connection dropped; the client reconnects by itself
  Resuming,        // reconnected: publishes left unanswered go back to the backlog first
  Stopping,        // the sink is going away: the publisher thread ends
  Closed,          // the client's last callback has run
};

enum class Signal : std::uint8_t {
  Connected,     // the first connection is up
  Reconnected,   // the connection is up again, perhaps to another server
  Disconnected,  // the connection dropped
  TakenBack,     // the publishes left unanswered are back in the backlog
  StreamReady,   // the stream exists
  Stop,          // the sink is being destroyed
  Closed,        // the client has closed the connection for good
};

// The state that follows `state` when `signal` happens. Closed is final; a
// stopping publisher waits for nothing but the close, so a connection the
// sink closes itself is not taken for a lost one. A step of the publisher
// thread that ends after the connection changed under it (TakenBack,
// StreamReady) leaves the newer state alone.
State next_state(State state, Signal signal);

// Whether the connection is up in `state`.
bool connected(State state);

}  // namespace kestrelix::nats
