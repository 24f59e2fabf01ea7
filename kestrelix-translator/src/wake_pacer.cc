/*
 * Runs an io_context with rests between bursts: handlers reach the thread's pacer through
 * current() and report messages, and run_paced sleeps when a rest is due, then calls rested to
 * adapt the next one.
 */
#include "wake_pacer.h"

#include <algorithm>
#include <thread>

namespace kestrelix {
namespace {

thread_local WakePacer* t_pacer = nullptr;

}  // namespace

WakePacer* WakePacer::current() { return t_pacer; }

void WakePacer::set_window(std::chrono::microseconds window) {
  window_ = std::clamp(window, std::chrono::microseconds::zero(), kMaxWindow);
  rest_ = window_;
  if (window_.count() == 0) rest_due_ = false;
}

void WakePacer::rested() {
  rest_due_ = false;
  if (batch_ >= kFullBatch) {
    // From 1000 us, full batches give 500, 250, then 0, as 125 is too short. Small batches climb
    // back from 250; 32 to 63 messages change nothing.
    rest_ = rest_ / 2 < kShortestRest ? std::chrono::microseconds::zero() : rest_ / 2;
  } else if (batch_ < kFullBatch / 2) {
    rest_ = std::min(window_, std::max(kShortestRest, rest_ * 2));
  }
  batch_ = 0;
}

void run_paced(boost::asio::io_context& ctx, WakePacer& pacer) {
  WakePacer* const outer = t_pacer;
  t_pacer = &pacer;
  struct Restore {
    WakePacer* outer;
    ~Restore() { t_pacer = outer; }
  } restore{outer};
  while (ctx.run_one() > 0) {
    if (!pacer.rest_due()) continue;
    // Whatever this wake-up brought is handled, and its events written out,
    // before the rest.
    while (ctx.poll_one() > 0) {
    }
    if (ctx.stopped()) break;
    std::this_thread::sleep_until(pacer.rest_end());
    pacer.rested();
  }
}

}  // namespace kestrelix
