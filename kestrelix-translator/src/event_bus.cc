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
#include "subscribe/filter.h"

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

PublishedEvent::PublishedEvent(decode::Event&& event, std::string payload,
                               std::optional<std::int64_t> frame_seq, std::size_t index_in_frame)
    : event_(std::move(event)),
      frame_seq_(frame_seq),
      index_in_frame_(index_in_frame),
      payload_(std::move(payload)) {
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
// event it wants. Receivers take only the events before visible_: an event
// sent with Wake::Later becomes visible with the wake-up that rings for it,
// so that a sender may finish with a batch (write it to its log) before any
// receiver has any of it.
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
//
// With filters enabled, each slot also has a mask: a bit for every filtered
// receiver that wants the event and has not taken it. Such a receiver passes
// over the slots without its bit, is woken only by an event with its bit,
// and is counted as lagging only for the events with its bit that went
// before it took them (lost_). An event no receiver wants is not held.
class BusState {
 public:
  BusState(std::size_t slot_count, std::size_t byte_budget)
      : slots_(slot_count),
        mask_(slot_count - 1),
        byte_budget_(byte_budget),
        max_deferred_(std::clamp<std::size_t>(slot_count / 2, 1, EventBus::kMaxDeferredWakes)) {}

  std::size_t capacity() const { return slots_.size(); }
  std::size_t deferred_limit() const { return max_deferred_; }

  std::size_t receiver_count() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }

  std::uint64_t add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
    ++unfiltered_;
    return next_;
  }

  Result<void> enable_filters(std::size_t capacity) {
    std::lock_guard lock(mu_);
    if (index_) return Error("filters are enabled already");
    if (capacity == 0) return Error("filtered receivers must be at least 1");
    try {
      index_.emplace(capacity);
      words_ = index_->words();
      masks_.assign(slots_.size() * words_, 0);
      event_mask_.assign(words_, 0);
      deferred_mask_.assign(words_, 0);
      interrupted_.assign(words_, 0);
      lost_.assign(capacity, 0);
      used_bits_.assign(capacity, false);
    } catch (const std::bad_alloc&) {
      index_.reset();
      return Error("cannot allocate the masks of " + std::to_string(capacity) +
                   " filtered receivers");
    }
    return {};
  }

  // The bit and position of a new filtered receiver; nullopt when every bit is in use.
  std::optional<std::pair<std::size_t, std::uint64_t>> add_filtered(
      const subscribe::Request& request) {
    std::lock_guard lock(mu_);
    if (!index_) return std::nullopt;
    const auto free = std::find(used_bits_.begin(), used_bits_.end(), false);
    if (free == used_bits_.end()) return std::nullopt;
    *free = true;
    const auto bit = static_cast<std::size_t>(free - used_bits_.begin());
    index_->set(bit, request);
    lost_[bit] = 0;
    clear_bit(interrupted_.data(), bit);
    ++receivers_;
    return std::pair{bit, next_};
  }

  EventBus::Mark refilter(std::size_t bit, const subscribe::Request& request) {
    std::lock_guard lock(mu_);
    index_->set(bit, request);
    return next_;
  }

  void interrupt(std::size_t bit) {
    std::lock_guard lock(mu_);
    interrupted_[bit / 64] |= one(bit);
    std::erase_if(waiters_, [bit](const Waiter& w) {
      if (w.bit != bit) return false;
      w.bell->try_send(boost::system::error_code());
      return true;
    });
  }

  // For a receiver at `position` that goes away: the events it would still
  // have taken no longer wait for it.
  void remove_receiver(std::uint64_t position, std::size_t bit) {
    std::vector<Held> released;  // freed after the lock
    std::lock_guard lock(mu_);
    --receivers_;
    if (bit == EventBus::kUnfiltered) --unfiltered_;
    for (std::uint64_t i = std::max(position, oldest_); i < next_; ++i) {
      if (bit != EventBus::kUnfiltered && !unwant(i, bit)) continue;
      Slot& slot = slots_[i & mask_];
      if (--slot.wanted_by == 0) released.push_back(std::move(slot.held));
    }
    if (bit != EventBus::kUnfiltered) {
      index_->clear(bit);
      used_bits_[bit] = false;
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
    std::size_t wanted_by = unfiltered_;
    const bool filtered = index_ && receivers_ != unfiltered_;
    if (filtered && index_->select(event->event(), event_mask_.data())) {
      for (const std::uint64_t word : event_mask_) wanted_by += std::popcount(word);
    } else if (index_) {
      std::fill(event_mask_.begin(), event_mask_.end(), 0);
    }
    if (wanted_by == 0) return true;  // sent, and wanted by nobody
    // The frame first, before any slot changes: its block may fail to be allocated.
    std::optional<ipc::SharedFrame> frame = frames_.append(event->payload());
    if (frame) event->keep_payload_in(*frame);
    // Make room: a free slot, and the bytes of the new event within the
    // budget (an event larger than the whole budget is still held alone).
    while (oldest_ < next_ &&
           (next_ - oldest_ == slots_.size() || held_bytes_ + bytes > byte_budget_)) {
      if (index_) count_lost(oldest_);
      Slot& slot = slots_[oldest_++ & mask_];
      dropped.push_back(std::move(slot.held));
      held_bytes_ -= slot.bytes;
    }
    const std::uint64_t index = next_++;
    Slot& slot = slots_[index & mask_];
    slot.held = Held{std::move(event), frame ? std::move(*frame) : ipc::SharedFrame{}};
    slot.bytes = bytes;
    slot.wanted_by = wanted_by;
    held_bytes_ += bytes;
    if (index_) {
      std::copy(event_mask_.begin(), event_mask_.end(), slot_mask(index));
      for (std::size_t i = 0; i < words_; ++i) deferred_mask_[i] |= event_mask_[i];
    }
    if (wake == EventBus::Wake::Now || ++deferred_ >= max_deferred_) ring_deferred();
    return true;
  }

  void wake() {
    std::lock_guard lock(mu_);
    ring_deferred();
  }

  // The next item for a receiver at `position`, which it advances; nullopt
  // when the receiver is up to date and the bus open. In that case `bell`,
  // when given, is registered to be rung by the next send or close.
  std::optional<EventBus::Item> take(std::uint64_t& position, std::size_t bit, Doorbell* bell) {
    ipc::SharedFrame released;  // freed after the lock
    std::lock_guard lock(mu_);
    if (const std::uint64_t missed = catch_up(position, bit); missed != 0) {
      return EventBus::Item{EventBus::Item::Kind::Lagged, nullptr, missed};
    }
    pass_over(position, bit, EventBus::kNoMark);
    if (position < visible_) {
      const std::uint64_t index = position++;
      if (bit != EventBus::kUnfiltered) unwant(index, bit);
      Slot& slot = slots_[index & mask_];
      if (--slot.wanted_by == 0) {
        released = std::move(slot.held.frame);
        return EventBus::Item{EventBus::Item::Kind::Event, std::move(slot.held.event), 0};
      }
      return EventBus::Item{EventBus::Item::Kind::Event, slot.held.event, 0};
    }
    if (senders_ == 0) return EventBus::Item{};
    if (bell != nullptr) waiters_.push_back({bell, bit});
    return std::nullopt;
  }

  // What take() would return for a receiver at `position`, as frames added
  // to `burst`, up to the first event that has none, and before `until`.
  EventBus::Taken take_frames(std::uint64_t& position, std::size_t bit, ipc::FrameBurst& burst,
                              EventBus::Mark until, EventBus::Progress& progress) {
    std::vector<EventPtr> released;  // freed after the lock
    EventBus::Taken taken;
    std::lock_guard lock(mu_);
    taken.missed = catch_up(position, bit);
    if (taken.missed != 0 && bit != EventBus::kUnfiltered) return taken;
    const std::uint64_t end = std::min<std::uint64_t>(visible_, until);
    while (!burst.full()) {
      pass_over(position, bit, end);
      if (position >= end) break;
      const std::uint64_t index = position++;
      if (bit != EventBus::kUnfiltered) unwant(index, bit);
      Slot& slot = slots_[index & mask_];
      const bool framed = slot.held.frame.block != nullptr;
      if (framed) {
        burst.add(slot.held.frame);
        ++taken.events;
        // Only a subscriber with a request resumes from where it stands: the
        // events socket's receivers leave the event's own cache lines alone.
        if (bit != EventBus::kUnfiltered) note_progress(progress, slot.held.event->event().time_us);
      }
      // The burst holds the frame's block now: letting the slot's reference
      // go here frees nothing.
      if (--slot.wanted_by == 0) {
        if (released.empty()) released.reserve(ipc::FrameBurst::kMaxFrames);
        released.push_back(std::move(slot.held.event));
        slot.held.frame = {};
      }
      if (!framed) {
        taken.refused = ipc::check_frame_size(slot.bytes).error();
        return taken;
      }
    }
    if (position < end) pass_over(position, bit, end);
    taken.closed = position == next_ && senders_ == 0;
    return taken;
  }

  // True when take() would return an item for a receiver at `position`, or
  // the receiver was interrupted. Otherwise `bell`, when given, is
  // registered to be rung by the next send for it, an interrupt or close.
  bool ready(std::uint64_t& position, std::size_t bit, Doorbell* bell) {
    std::lock_guard lock(mu_);
    if (bit != EventBus::kUnfiltered) {
      if (has_bit(interrupted_.data(), bit)) {
        clear_bit(interrupted_.data(), bit);
        return true;
      }
      if (position < oldest_) {
        if (lost_[bit] != 0) return true;
        position = oldest_;
      }
      pass_over(position, bit, EventBus::kNoMark);
    }
    if (position < visible_ || senders_ == 0) return true;
    if (bell != nullptr) waiters_.push_back({bell, bit});
    return false;
  }

  void forget(Doorbell* bell) {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [bell](const Waiter& w) { return w.bell == bell; });
  }

 private:
  static std::uint64_t one(std::size_t bit) { return std::uint64_t{1} << (bit % 64); }
  static bool has_bit(const std::uint64_t* mask, std::size_t bit) {
    return (mask[bit / 64] & one(bit)) != 0;
  }
  static void clear_bit(std::uint64_t* mask, std::size_t bit) { mask[bit / 64] &= ~one(bit); }

  // Under mu_, with filters enabled: the mask of event `index`.
  std::uint64_t* slot_mask(std::uint64_t index) { return &masks_[(index & mask_) * words_]; }

  // Under mu_: clears `bit` from event `index`'s mask; false when it was not set.
  bool unwant(std::uint64_t index, std::size_t bit) {
    std::uint64_t* mask = slot_mask(index);
    if (!has_bit(mask, bit)) return false;
    clear_bit(mask, bit);
    return true;
  }

  static void note_progress(EventBus::Progress& progress, std::int64_t time_us) {
    if (progress.time_us == time_us) {
      ++progress.taken;
    } else {
      progress = {time_us, 1};
    }
  }

  // Under mu_: the oldest event goes; the filtered receivers that wanted it
  // and have not taken it lost it.
  void count_lost(std::uint64_t index) {
    std::uint64_t* mask = slot_mask(index);
    for (std::size_t w = 0; w < words_; ++w) {
      for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
        ++lost_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
      }
      mask[w] = 0;
    }
  }

  // Under mu_: brings a receiver behind the oldest event held up to it, and
  // returns how many of the events it wanted went meanwhile.
  std::uint64_t catch_up(std::uint64_t& position, std::size_t bit) {
    if (bit == EventBus::kUnfiltered) {
      if (position >= oldest_) return 0;
      const std::uint64_t missed = oldest_ - position;
      position = oldest_;
      return missed;
    }
    position = std::max(position, oldest_);
    return std::exchange(lost_[bit], 0);
  }

  // Under mu_: moves a filtered receiver past the events before `end` that
  // do not carry its bit.
  void pass_over(std::uint64_t& position, std::size_t bit, std::uint64_t end) {
    if (bit == EventBus::kUnfiltered) return;
    end = std::min(end, visible_);
    while (position < end && !has_bit(slot_mask(position), bit)) ++position;
  }

  // Under mu_. Rings every waiting receiver that may find something new: all
  // those without a filter, and those whose bit an event sent since the last
  // ring carries. The channel posts each resumption to that receiver's
  // executor, so no receiver runs here.
  void ring_deferred() {
    visible_ = next_;
    std::erase_if(waiters_, [this](const Waiter& w) {
      if (w.bit != EventBus::kUnfiltered && !has_bit(deferred_mask_.data(), w.bit)) return false;
      w.bell->try_send(boost::system::error_code());
      return true;
    });
    std::fill(deferred_mask_.begin(), deferred_mask_.end(), 0);
    deferred_ = 0;
  }

  // Under mu_: rings every waiting receiver.
  void ring_all() {
    visible_ = next_;
    for (const Waiter& w : waiters_) w.bell->try_send(boost::system::error_code());
    waiters_.clear();
    std::fill(deferred_mask_.begin(), deferred_mask_.end(), 0);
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

  struct Waiter {
    Doorbell* bell;
    std::size_t bit;  // EventBus::kUnfiltered, or the receiver's filter bit
  };

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  const std::uint64_t mask_;
  const std::size_t byte_budget_;
  std::size_t held_bytes_ = 0;
  std::uint64_t oldest_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t visible_ = 0;  // receivers take events before it: those the sender woke them for
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;   // all of them
  std::size_t unfiltered_ = 0;  // those that want every event
  ipc::FrameLog frames_;
  std::vector<Waiter> waiters_;
  const std::size_t max_deferred_;  // sends with Wake::Later before ring_deferred runs anyway
  std::size_t deferred_ = 0;        // such sends since a ring

  // The filtered receivers, once enabled.
  std::optional<subscribe::FilterIndex> index_;
  std::size_t words_ = 0;                     // of each mask
  std::vector<std::uint64_t> masks_;          // words_ per slot
  std::vector<std::uint64_t> event_mask_;     // the event being sent
  std::vector<std::uint64_t> deferred_mask_;  // the events sent since the last ring
  std::vector<std::uint64_t> interrupted_;    // receivers whose wait must end
  std::vector<std::uint64_t> lost_;           // by bit: wanted events let go untaken
  std::vector<bool> used_bits_;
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

EventBus::Receiver::Receiver(std::shared_ptr<detail::BusState> state, std::uint64_t position,
                             std::size_t bit)
    : state_(std::move(state)), position_(position), bit_(bit) {}

EventBus::Receiver::Receiver(Receiver&& other) noexcept
    : state_(std::move(other.state_)),
      position_(other.position_),
      bit_(other.bit_),
      progress_(other.progress_) {}

EventBus::Receiver& EventBus::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->remove_receiver(position_, bit_);
    state_ = std::move(other.state_);
    position_ = other.position_;
    bit_ = other.bit_;
    progress_ = other.progress_;
  }
  return *this;
}

EventBus::Receiver::~Receiver() {
  if (state_) state_->remove_receiver(position_, bit_);
}

std::optional<EventBus::Item> EventBus::Receiver::try_next() {
  if (!state_) return Item{};
  return state_->take(position_, bit_, nullptr);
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
    if (state_->ready(position_, bit_, nullptr)) co_return;
    detail::Doorbell bell(co_await asio::this_coro::executor, 1);
    if (state_->ready(position_, bit_, &bell)) co_return;
    WaitRegistration registration(*state_, bell);
    co_await bell.async_receive(asio::use_awaitable);
  }
}

EventBus::Taken EventBus::Receiver::take_frames(ipc::FrameBurst& burst, Mark until) {
  if (!state_) return Taken{0, std::nullopt, true};
  return state_->take_frames(position_, bit_, burst, until, progress_);
}

EventBus::Mark EventBus::Receiver::refilter(const subscribe::Request& request) {
  return state_->refilter(bit_, request);
}

void EventBus::Receiver::interrupt() { state_->interrupt(bit_); }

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

bool EventBus::Sender::send(decode::Event event, std::string payload,
                            std::optional<std::int64_t> frame_seq, std::size_t index_in_frame,
                            Wake wake) {
  if (!state_->has_receivers()) return false;
  auto published = std::make_shared<PublishedEvent>(std::move(event), std::move(payload), frame_seq,
                                                    index_in_frame);
  const std::size_t bytes = payload_bytes(*published);
  return state_->send(std::move(published), bytes, wake);
}

void EventBus::Sender::wake() { state_->wake(); }

EventBus::Receiver EventBus::Sender::subscribe() const {
  const std::uint64_t position = state_->add_receiver();
  return Receiver(state_, position, kUnfiltered);
}

Result<void> EventBus::Sender::enable_filters(std::size_t capacity) {
  return state_->enable_filters(capacity);
}

std::optional<EventBus::Receiver> EventBus::Sender::subscribe(
    const subscribe::Request& request) const {
  const auto added = state_->add_filtered(request);
  if (!added) return std::nullopt;
  return Receiver(state_, added->second, added->first);
}

std::size_t EventBus::Sender::capacity() const { return state_->capacity(); }

std::size_t EventBus::Sender::deferred_limit() const { return state_->deferred_limit(); }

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
