// Resting the event path's thread between wake-ups while messages come
// densely.
//
// Each wake-up of a thread costs far more than the bytes it brings, at the
// rates a live relay sends: going to sleep and waking again is most of the
// CPU an event takes. While messages come less than a window apart, the
// thread, once it has handled everything that arrived, rests until a window
// after the first message of its wake-up before it waits on the network
// again: whatever arrives meanwhile is read, decoded and written to each
// subscriber in the next wake-up, together. A rest is a plain sleep, so that
// nothing that arrives during it wakes the thread; a message waits at most
// the window for it. After a quiet spell the first message is read as soon
// as it arrives, and a window of zero never rests. Rests shorten while each
// wake-up finds a full batch without them (see kFullBatch).
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace kestrelix {

class WakePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest window: a longer one is taken as this.
  static constexpr std::chrono::microseconds kMaxWindow = std::chrono::seconds(1);

  explicit WakePacer(std::chrono::microseconds window) { set_window(window); }

  // The pacer of the loop that runs on this thread; null on any other.
  static WakePacer* current();

  void set_window(std::chrono::microseconds window);
  std::chrono::microseconds window() const { return window_; }

  // A wake-up that handled this many messages batches well by itself: the
  // next rest is halved, down to none below kShortestRest. One that handled
  // fewer than half as many doubles it, up to the window. Under a flood the
  // thread is busy long enough for messages to gather anyway, and a longer
  // rest only lets more bytes wait in the socket.
  static constexpr int kFullBatch = 64;
  static constexpr std::chrono::microseconds kShortestRest{250};

  // A whole message was read from the network at `now`. Messages come
  // densely when one comes less than a window after the one before, or after
  // the end of the last rest (it came during the rest).
  void message_read(Clock::time_point now) {
    if (rest_due_) {
      // Counted only as far as a full batch: a wake-up that never ends
      // (catching up) must not overflow it.
      if (batch_ < kFullBatch) ++batch_;
    } else if (window_.count() > 0 && now - std::max(last_message_at_, rest_end_) < window_) {
      rest_due_ = true;
      rest_end_ = now + rest_;
      batch_ = 1;
    }
    last_message_at_ = now;
  }

  // Whether this wake-up ends with a rest, and until when (a rest that has
  // shrunk to none ends at once).
  bool rest_due() const { return rest_due_; }
  Clock::time_point rest_end() const { return rest_end_; }
  // The rest is over: the next message decides again, and the next rest's
  // length follows from how many messages this wake-up handled.
  void rested();

 private:
  std::chrono::microseconds window_{0};
  std::chrono::microseconds rest_{0};  // the next rest's length, at most the window
  int batch_ = 0;                      // messages read since the rest became due, up to kFullBatch
  bool rest_due_ = false;
  Clock::time_point rest_end_;
  Clock::time_point last_message_at_;
};

// Runs `ctx` on this thread until it stops or runs out of work, like
// io_context::run(), with `pacer` as this thread's pacer: once a handler
// leaves a rest due, the handlers ready are run, then the thread sleeps
// until the rest ends.
void run_paced(boost::asio::io_context& ctx, WakePacer& pacer);

}  // namespace kestrelix
