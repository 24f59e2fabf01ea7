#include "event_bus.h"

#include <algorithm>
#include <bit>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kestrelix/ipc/event_json.h"

namespace kestrelix {

namespace asio = boost::asio;

PublishedEvent::PublishedEvent(decode::Event&& event, std::optional<std::int64_t> frame_seq,
                               std::size_t index_in_frame)
    : event_(std::move(event)),
      frame_seq_(frame_seq),
      index_in_frame_(index_in_frame),
      payload_(ipc::encode_event(event_)) {
  if (decode::CommitEvent* commit = event_.commit()) commit->record.reset();
}

namespace detail {

// Wakes one waiting receiver. A channel rather than a bare handler: a wait
// that is pending when its execution context is destroyed is destroyed with
// it, like any socket operation, and completion always goes through the
// receiver's own executor.
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Event i (counting stored events from 0) lives in slot i & mask_, so the bus
// holds the events [oldest_, next_): at most one per slot, and no more than
// fit into the byte budget. A receiver's position is the index of the next
// event it wants.
//
// A slot also counts the receivers that still want its event; the last one
// to take it takes the bus's reference too, so an event every receiver has
// is freed by the last of them, while its memory is still in cache, rather
// than when its slot is reused thousands of events later. What receivers see
// is unchanged: the slot still counts as held until then.
//
// Each event's frame is made as it is sent, under the lock, so the frames of
// consecutive events lie end to end in the frame log's blocks. A receiver
// that takes frames holds their blocks, never the events.
class BusState {
 public:
  BusState(std::size_t slot_count, std::size_t byte_budget)
      : slots_(slot_count),
        mask_(slot_count - 1),
        byte_budget_(byte_budget),
        max_deferred_(std::clamp<std::size_t>(slot_count / 2, 1, EventBus::kMaxDeferredWakes)) {}

  std::size_t capacity() const { return slots_.size(); }

  std::size_t receiver_count() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }

  std::uint64_t add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
    return next_;
  }

  // For a receiver at `position` that goes away: the events it would still
  // have taken no longer wait for it.
  void remove_receiver(std::uint64_t position) {
    std::vector<Held> released;  // freed after the lock
    std::lock_guard lock(mu_);
    --receivers_;
    for (std::uint64_t i = std::max(position, oldest_); i < next_; ++i) {
      Slot& slot = slots_[i & mask_];
      if (--slot.wanted_by == 0) released.push_back(std::move(slot.held));
    }
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void remove_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) ring_all();  // waiting receivers now see closed
  }

  bool has_receivers() const {
    std::lock_guard lock(mu_);
    return receivers_ != 0;
  }

  // `event` is not yet shared: its payload moves into its frame here.
  bool send(std::shared_ptr<PublishedEvent> event, std::size_t bytes, EventBus::Wake wake) {
    std::vector<Held> dropped;  // released after the lock, it may hold the last owners
    std::lock_guard lock(mu_);
    if (receivers_ == 0) return false;
    // The frame first, before any slot changes: its block may fail to be allocated.
    std::optional<ipc::SharedFrame> frame = frames_.append(event->payload());
    if (frame) event->keep_payload_in(*frame);
    // Make room: a free slot, and the bytes of the new event within the
    // budget (an event larger than the whole budget is still held alone).
    while (oldest_ < next_ &&
           (next_ - oldest_ == slots_.size() || held_bytes_ + bytes > byte_budget_)) {
      Slot& slot = slots_[oldest_++ & mask_];
      dropped.push_back(std::move(slot.held));
      held_bytes_ -= slot.bytes;
    }
    Slot& slot = slots_[next_++ & mask_];
    slot.held = Held{std::move(event), frame ? std::move(*frame) : ipc::SharedFrame{}};
    slot.bytes = bytes;
    slot.wanted_by = receivers_;
    held_bytes_ += bytes;
    if (wake == EventBus::Wake::Now || ++deferred_ >= max_deferred_) ring_all();
    return true;
  }

  void wake() {
    std::lock_guard lock(mu_);
    ring_all();
  }

  // The next item for a receiver at `position`, which it advances; nullopt
  // when the receiver is up to date and the bus open. In that case `bell`,
  // when given, is registered to be rung by the next send or close.
  std::optional<EventBus::Item> take(std::uint64_t& position, Doorbell* bell) {
    ipc::SharedFrame released;  // freed after the lock
    std::lock_guard lock(mu_);
    if (position < oldest_) {
      const std::uint64_t missed = oldest_ - position;
      position = oldest_;
      return EventBus::Item{EventBus::Item::Kind::Lagged, nullptr, missed};
    }
    if (position < next_) {
      Slot& slot = slots_[position++ & mask_];
      if (--slot.wanted_by == 0) {
        released = std::move(slot.held.frame);
        return EventBus::Item{EventBus::Item::Kind::Event, std::move(slot.held.event), 0};
      }
      return EventBus::Item{EventBus::Item::Kind::Event, slot.held.event, 0};
    }
    if (senders_ == 0) return EventBus::Item{};
    if (bell != nullptr) waiters_.push_back(bell);
    return std::nullopt;
  }

  // What take() would return for a receiver at `position`, as frames added
  // to `burst`, up to the first event that has none.
  EventBus::Taken take_frames(std::uint64_t& position, ipc::FrameBurst& burst) {
    std::vector<EventPtr> released;  // freed after the lock
    EventBus::Taken taken;
    std::lock_guard lock(mu_);
    if (position < oldest_) {
      taken.missed = oldest_ - position;
      position = oldest_;
    }
    while (position < next_ && !burst.full()) {
      Slot& slot = slots_[position++ & mask_];
      const bool framed = slot.held.frame.block != nullptr;
      if (framed) burst.add(slot.held.frame);
      // The burst holds the frame's block now: letting the slot's reference
      // go here frees nothing.
      if (--slot.wanted_by == 0) {
        if (released.empty()) released.reserve(ipc::FrameBurst::kMaxFrames);
        released.push_back(std::move(slot.held.event));
        slot.held.frame = {};
      }
      if (!framed) {
        taken.refused = ipc::check_frame_size(slot.bytes);
        return taken;
      }
    }
    taken.closed = position == next_ && senders_ == 0;
    return taken;
  }

  // True when take() would return an item for a receiver at `position`.
  // Otherwise `bell`, when given, is registered to be rung by the next send
  // or close.
  bool ready(std::uint64_t position, Doorbell* bell) {
    std::lock_guard lock(mu_);
    if (position < next_ || senders_ == 0) return true;
    if (bell != nullptr) waiters_.push_back(bell);
    return false;
  }

  void forget(Doorbell* bell) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, bell);
  }

 private:
  // Under mu_. The channel posts each waiting receiver's resumption to that
  // receiver's executor, so no receiver runs here.
  void ring_all() {
    for (Doorbell* bell : waiters_) bell->try_send(boost::system::error_code());
    waiters_.clear();
    deferred_ = 0;
  }

  // What a slot holds of its event until every receiver has it.
  struct Held {
    EventPtr event;
    ipc::SharedFrame frame;  // no block when the payload may not be framed
  };

  struct Slot {
    Held held;                  // empty once every receiver that wanted it has it
    std::size_t bytes = 0;      // its payload bytes, held until the slot is reused
    std::size_t wanted_by = 0;  // receivers yet to take it
  };

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  const std::uint64_t mask_;
  const std::size_t byte_budget_;
  std::size_t held_bytes_ = 0;
  std::uint64_t oldest_ = 0;
  std::uint64_t next_ = 0;
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  ipc::FrameLog frames_;
  std::vector<Doorbell*> waiters_;
  const std::size_t max_deferred_;  // sends with Wake::Later before ring_all runs anyway
  std::size_t deferred_ = 0;        // such sends since ring_all last ran
};

}  // namespace detail

namespace {

// Takes a doorbell off the waiting list when the wait ends, however it ends.
class WaitRegistration {
 public:
  WaitRegistration(detail::BusState& state, detail::Doorbell& bell) : state_(state), bell_(bell) {}
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  ~WaitRegistration() { state_.forget(&bell_); }

 private:
  detail::BusState& state_;
  detail::Doorbell& bell_;
};

}  // namespace

EventBus::Receiver::Receiver(std::shared_ptr<detail::BusState> state, std::uint64_t position)
    : state_(std::move(state)), position_(position) {}

EventBus::Receiver::Receiver(Receiver&& other) noexcept
    : state_(std::move(other.state_)), position_(other.position_) {}

EventBus::Receiver& EventBus::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->remove_receiver(position_);
    state_ = std::move(other.state_);
    position_ = other.position_;
  }
  return *this;
}

EventBus::Receiver::~Receiver() {
  if (state_) state_->remove_receiver(position_);
}

std::optional<EventBus::Item> EventBus::Receiver::try_next() {
  if (!state_) return Item{};
  return state_->take(position_, nullptr);
}

asio::awaitable<EventBus::Item> EventBus::Receiver::next() {
  for (;;) {
    if (std::optional<Item> item = try_next()) co_return std::move(*item);
    co_await wait();
  }
}

asio::awaitable<void> EventBus::Receiver::wait() {
  if (!state_) co_return;
  // A wake-up may find nothing new: a wake() rings every receiver waiting.
  for (;;) {
    // Most calls find an item ready at once and never build a doorbell.
    if (state_->ready(position_, nullptr)) co_return;
    detail::Doorbell bell(co_await asio::this_coro::executor, 1);
    if (state_->ready(position_, &bell)) co_return;
    WaitRegistration registration(*state_, bell);
    co_await bell.async_receive(asio::use_awaitable);
  }
}

EventBus::Taken EventBus::Receiver::take_frames(ipc::FrameBurst& burst) {
  if (!state_) return Taken{0, std::nullopt, true};
  return state_->take_frames(position_, burst);
}

EventBus::Sender::Sender(std::shared_ptr<detail::BusState> state) : state_(std::move(state)) {}

EventBus::Sender::Sender(const Sender& other) : state_(other.state_) {
  if (state_) state_->add_sender();
}

EventBus::Sender& EventBus::Sender::operator=(const Sender& other) {
  if (this != &other) *this = Sender(other);
  return *this;
}

EventBus::Sender::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

EventBus::Sender& EventBus::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->remove_sender();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventBus::Sender::~Sender() {
  if (state_) state_->remove_sender();
}

namespace {

// What an event's payload counts against the byte budget.
std::size_t payload_bytes(const PublishedEvent& event) { return event.payload().size(); }

}  // namespace

bool EventBus::Sender::send(decode::Event event) { return send(std::move(event), std::nullopt, 0); }

bool EventBus::Sender::send(decode::Event event, std::optional<std::int64_t> frame_seq,
                            std::size_t index_in_frame, Wake wake) {
  if (!state_->has_receivers()) return false;  // spares the encoding; send checks again
  // Made (and encoded) here, outside the bus's lock.
  auto published = std::make_shared<PublishedEvent>(std::move(event), frame_seq, index_in_frame);
  const std::size_t bytes = payload_bytes(*published);
  return state_->send(std::move(published), bytes, wake);
}

void EventBus::Sender::wake() { state_->wake(); }

EventBus::Receiver EventBus::Sender::subscribe() const {
  const std::uint64_t position = state_->add_receiver();
  return Receiver(state_, position);
}

std::size_t EventBus::Sender::capacity() const { return state_->capacity(); }

std::size_t EventBus::Sender::receiver_count() const { return state_->receiver_count(); }

Result<EventBus::Sender> EventBus::create(std::size_t broadcast_buffer, std::size_t byte_budget) {
  if (broadcast_buffer == 0) return Error("broadcast_buffer must be at least 1");
  if (broadcast_buffer > kMaxBroadcastBuffer) {
    return Error("broadcast_buffer " + std::to_string(broadcast_buffer) +
                 " exceeds the maximum of " + std::to_string(kMaxBroadcastBuffer));
  }
  const std::size_t slot_count = std::bit_ceil(broadcast_buffer);
  try {
    return Sender(std::make_shared<detail::BusState>(slot_count, byte_budget));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Error("cannot allocate " + std::to_string(slot_count) + " event slots");
}

}  // namespace kestrelix
