// The bounded broadcast of events from the upstream connection to the IPC
// subscribers. A circular array of slots (broadcast_buffer rounded up to a
// power of two); send never waits and overwrites the oldest event once all
// slots are used or the events held reach the byte budget; a receiver sees only events sent after
// it subscribed; a receiver that falls more than the slot count behind gets a lagged report with
// the exact number missed and resumes at the oldest event still held; receive yields closed once
// every sender is gone and all is taken. Safe from any thread.
//
// A receiver may also subscribe with a filter (a subscriber's request): it
// then takes only the events its filter passes, is woken only for those, and
// a lag counts only those it lost. The filters of all such receivers are
// matched once per event, whatever their number.
//
// Events are immutable once sent, so the bus holds them by shared pointer and
// every receiver gets the same one: "its own copy" at no cost. The JSON payload
// is encoded once, when the event is sent, and shared; so is its frame for the
// IPC subscribers, made end to end with the frames sent before it, so that a
// subscriber writes a run of events from a few long buffers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrelix/decode/event.h"
#include "kestrelix/error.h"
#include "kestrelix/ipc/frame_writer.h"
#include "subscribe/request.h"

namespace kestrelix {

namespace detail {
class BusState;
}

// One sent event and its JSON payload, encoded once when it is made. It may
// carry where it came from: its frame's firehose seq and its index among the
// frame's events, which together name it across reconnects and restarts.
class PublishedEvent {
 public:
  explicit PublishedEvent(decode::Event event)
      : PublishedEvent(std::move(event), std::nullopt, 0) {}
  PublishedEvent(decode::Event&& event, std::optional<std::int64_t> frame_seq,
                 std::size_t index_in_frame);
  // The same with the payload encoded already.
  PublishedEvent(decode::Event&& event, std::string payload, std::optional<std::int64_t> frame_seq,
                 std::size_t index_in_frame);
  // The event as sent, less a commit's record: the payload carries it, and
  // keeping its tree for every event the bus holds would cost memory and,
  // when the oldest goes, cold cache lines to free.
  const decode::Event& event() const { return event_; }
  // The frame's seq; absent when the frame had none or the sender did not say.
  std::optional<std::int64_t> frame_seq() const { return frame_seq_; }
  std::size_t index_in_frame() const { return index_in_frame_; }
  // encode_event of the event. Once the bus has framed the event for the
  // subscribers, a view into that frame: the JSON is held once, whoever reads it.
  std::string_view payload() const {
    return frame_.block != nullptr ? frame_.payload() : std::string_view(payload_);
  }

 private:
  friend class detail::BusState;
  // Lets go of the payload's own copy: `frame` holds it from now on.
  void keep_payload_in(ipc::SharedFrame frame) {
    frame_ = std::move(frame);
    std::string().swap(payload_);
  }

  decode::Event event_;
  std::optional<std::int64_t> frame_seq_;
  std::size_t index_in_frame_ = 0;
  std::string payload_;
  ipc::SharedFrame frame_;
};

using EventPtr = std::shared_ptr<const PublishedEvent>;

class EventBus {
 public:
  // What a receive yields: an event, a lag report, or closed.
  struct Item {
    enum class Kind : std::uint8_t { Event, Lagged, Closed };
    Kind kind = Kind::Closed;
    EventPtr event;            // Kind::Event
    std::uint64_t missed = 0;  // Kind::Lagged
  };

  // What Receiver::take_frames found besides the frames it took.
  struct Taken {
    std::uint64_t missed = 0;      // events lost to lag before the frames taken
    std::optional<Error> refused;  // the payload of the last event taken may not be framed
    bool closed = false;           // every sender is gone and all is taken
    std::size_t events = 0;        // events whose frames were taken
  };

  // When a send wakes the receivers waiting for it.
  enum class Wake : std::uint8_t { Now, Later };

  // The most events sent with Wake::Later before the bus wakes the receivers by itself.
  static constexpr std::size_t kMaxDeferredWakes = 256;

  // How far a receiver has taken the stream, in the terms a resume token
  // uses: the time_us of the last event it took and how many events of that
  // time (one message's) it took; no time before the first.
  struct Progress {
    std::optional<std::int64_t> time_us;
    std::uint64_t taken = 0;
  };

  // A point in the stream of events sent: the events sent before it and
  // those sent after.
  using Mark = std::uint64_t;
  static constexpr Mark kNoMark = UINT64_MAX;

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();
    // Waits for the next item on the calling coroutine's executor, which is
    // also where a sender's wake-up resumes it. One wait at a time per
    // receiver, and the receiver outlives the wait. A cancelled wait ends with
    // the cancellation error, like any other asynchronous operation.
    boost::asio::awaitable<Item> next();
    // The next item when one is ready, without waiting; nullopt otherwise.
    std::optional<Item> try_next();
    // Waits until next() would return at once, on the same terms as next().
    boost::asio::awaitable<void> wait();
    // Takes, without waiting and under one lock, what next() would yield: a
    // lag first, then the events ready, in order, whose frames go into `burst`
    // until it is full, then closed once all is taken. An event whose payload
    // ipc::check_frame_size refuses is taken with that error and ends the
    // take. The burst holds the frames' memory, never the events. Events sent
    // at or after `until` are left for a later take. A filtered receiver's lag
    // is taken alone, before any frame, so that it can be told first.
    Taken take_frames(ipc::FrameBurst& burst, Mark until = kNoMark);

    // For a filtered receiver: makes `request` its filter for the events sent
    // from now on, and returns the mark between the events the old filter
    // decided and those the new one does.
    Mark refilter(const subscribe::Request& request);
    // Whether every event sent before `mark` has been taken or passed over.
    bool reached(Mark mark) const { return position_ >= mark; }
    // For a filtered receiver: makes its pending wait, or else its next one,
    // return at once.
    void interrupt();
    // For a filtered receiver: how far take_frames has taken the stream.
    const Progress& progress() const { return progress_; }

   private:
    friend class EventBus;
    Receiver(std::shared_ptr<detail::BusState> state, std::uint64_t position, std::size_t bit);
    std::shared_ptr<detail::BusState> state_;
    std::uint64_t position_;
    std::size_t bit_;  // kUnfiltered, or the filter's bit
    Progress progress_;
  };

  // The bit of a receiver without a filter.
  static constexpr std::size_t kUnfiltered = SIZE_MAX;

  // A sending handle; copies share the bus. When the last one is destroyed
  // the bus closes for receivers.
  class Sender {
   public:
    Sender(const Sender&);
    Sender& operator=(const Sender&);
    Sender(Sender&&) noexcept;
    Sender& operator=(Sender&&) noexcept;
    ~Sender();

    // Publishes without waiting. False (and the event discarded) when no
    // receiver exists.
    bool send(decode::Event event);
    // The same, for an event that is the `index_in_frame`th of the frame
    // with `frame_seq`. With Wake::Later the receivers already waiting are
    // left asleep, and no receiver takes the event, until wake() or a send
    // that wakes them; the bus wakes them by itself once kMaxDeferredWakes
    // events (or half its slots, when fewer) are waiting (deferred_limit()),
    // so deferring alone never makes a receiver lag.
    bool send(decode::Event event, std::optional<std::int64_t> frame_seq,
              std::size_t index_in_frame, Wake wake = Wake::Now);
    // The same for an event whose payload (encode_event of it) is made already.
    bool send(decode::Event event, std::string payload, std::optional<std::int64_t> frame_seq,
              std::size_t index_in_frame, Wake wake = Wake::Now);
    // Wakes every receiver waiting for an event sent with Wake::Later.
    void wake();
    // A new receiver positioned after the newest event sent so far.
    Receiver subscribe() const;
    // Lets up to `capacity` receivers subscribe with a filter. Once per bus,
    // before the first of them.
    Result<void> enable_filters(std::size_t capacity);
    // A new receiver, positioned as above, that takes only the events
    // `request` passes; nullopt when `capacity` of them exist already.
    std::optional<Receiver> subscribe(const subscribe::Request& request) const;
    // How many events the bus holds at most (slots).
    std::size_t capacity() const;
    // How many events sent with Wake::Later make the bus wake the receivers by itself.
    std::size_t deferred_limit() const;
    std::size_t receiver_count() const;

   private:
    friend class EventBus;
    explicit Sender(std::shared_ptr<detail::BusState> state);
    std::shared_ptr<detail::BusState> state_;
  };

  // The largest broadcast_buffer create accepts: half the range of size_t.
  static constexpr std::size_t kMaxBroadcastBuffer = SIZE_MAX >> 1;
  // The JSON bytes the bus holds at most by default. With ordinary events the
  // slot count is reached long before; it keeps a stream of very large events
  // from filling memory.
  static constexpr std::size_t kDefaultByteBudget = std::size_t{64} << 20;

  // Creates a bus of broadcast_buffer (rounded up to a power of two) slots and
  // returns its first sender; the slot array is allocated here, once. Fails
  // for 0, for more than kMaxBroadcastBuffer and when the slots cannot be
  // allocated.
  // The events held also stay within `byte_budget` bytes of JSON payload:
  // the oldest are let go early to make room (receivers behind them get a
  // lagged report as usual), though the newest event is always held.
  static Result<Sender> create(std::size_t broadcast_buffer,
                               std::size_t byte_budget = kDefaultByteBudget);
};

}  // namespace kestrelix
