/*
 * Checks next_state as a table of state, signal and resulting state. The usual path is Connecting,
 * CheckingStream, Publishing; a disconnect leads to Lost, a reconnect to Resuming, and TakenBack
 * from there to CheckingStream again. Signals that come too late for the current state leave it
 * unchanged, so a stop that has begun can still end in Closed.
 */
#include "nats/publisher_state.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kestrelix::nats {
namespace {

TEST(PublisherState, Transitions) {
  struct Case {
    std::string_view name;
    State from;
    Signal signal;
    State want;
  };
  // A late StreamReady in Resuming must not lead to Publishing, since that would skip the wait for
  // TakenBack.
  const Case kCases[] = {
      {"first connection", State::Connecting, Signal::Connected, State::CheckingStream},
      {"stream found", State::CheckingStream, Signal::StreamReady, State::Publishing},
      {"connection drops", State::Publishing, Signal::Disconnected, State::Lost},
      {"reconnected", State::Lost, Signal::Reconnected, State::Resuming},
      {"taken back, then the stream again", State::Resuming, Signal::TakenBack,
       State::CheckingStream},
      {"a check that ends after a reconnect keeps the take-back", State::Resuming,
       Signal::StreamReady, State::Resuming},
      {"a take-back that ends after a drop", State::Lost, Signal::TakenBack, State::Lost},
      {"a check that ends after a drop", State::Lost, Signal::StreamReady, State::Lost},
      {"stop while connecting", State::Connecting, Signal::Stop, State::Stopping},
      {"the sink's own close is no loss", State::Stopping, Signal::Disconnected, State::Stopping},
      {"no reconnect once stopping", State::Stopping, Signal::Reconnected, State::Stopping},
      {"the close ends the stop", State::Stopping, Signal::Closed, State::Closed},
      {"closed stays closed when the sink stops", State::Closed, Signal::Stop, State::Closed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_state(c.from, c.signal), c.want);
  }
}

}  // namespace
}  // namespace kestrelix::nats
