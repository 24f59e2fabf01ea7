/*
 * Computes the publisher's transitions without holding any state: the caller stores the result,
 * which Publisher does under its mutex.
 */
#include "nats/publisher_state.h"

namespace kestrelix::nats {

State next_state(State state, Signal signal) {
  if (state == State::Closed) return state;
  if (state == State::Stopping && signal != Signal::Closed) return state;
  switch (signal) {
    case Signal::Connected:
      return state == State::Connecting ? State::CheckingStream : state;
    case Signal::Reconnected:
      // Taken even in the middle of a stream check: CheckingStream becomes Resuming, so the
      // StreamReady that check reports afterwards changes nothing.
      return State::Resuming;
    case Signal::Disconnected:
      return State::Lost;
    case Signal::TakenBack:
      return state == State::Resuming ? State::CheckingStream : state;
    case Signal::StreamReady:
      return state == State::CheckingStream ? State::Publishing : state;
    case Signal::Stop:
      return State::Stopping;
    case Signal::Closed:
      return State::Closed;
  }
  return state;
}

bool connected(State state) {
  return state == State::CheckingStream || state == State::Publishing || state == State::Resuming;
}

}  // namespace kestrelix::nats
