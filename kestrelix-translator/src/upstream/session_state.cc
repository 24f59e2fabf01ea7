/*
 * Carries each message from payload to subscribers. handle_binary decodes and counts it, records
 * its sequence number in latest_seq_, then sends its events through publish, or through
 * publish_logged when there is a log; both filter with pass. Events are sent with deferred
 * wake-ups, so wake_subscribers has to follow before the thread waits or blocks. check_flush and
 * final_flush share flush, which compares latest_seq_ with flushed_seq_ to decide whether the
 * cursor file needs writing.
 */
#include "upstream/session_state.h"

#include <limits>
#include <string>
#include <utility>

#include "kestrelix/decode/frame.h"
#include "kestrelix/ipc/event_json.h"
#include "logging.h"
#include "upstream/cursor_store.h"

namespace kestrelix::upstream {
namespace {

// cursor_flush_secs as a duration; values beyond the clock's range mean "never".
SessionState::Clock::duration flush_interval_of(std::uint64_t secs) {
  using Clock = SessionState::Clock;
  constexpr auto kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
  // Compared while still unsigned, so the cast below cannot turn a huge setting into a negative
  // interval. With a nanosecond clock the limit is 9,223,372,036 seconds.
  if (secs >= static_cast<std::uint64_t>(kMaxSecs.count())) return Clock::duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// (receive - frame) / 1e6 truncated toward zero. The difference of two
// 64-bit values can exceed 64 bits; the quotient cannot.
std::int64_t lag_seconds(std::int64_t receive_time_us, std::int64_t frame_time_us) {
  // Widened before subtracting, since a frame time near the lowest 64-bit value would overflow. A
  // frame stamped 1,500,000 us ahead of the receive time gives -1, not -2.
  const __int128 diff = static_cast<__int128>(receive_time_us) - frame_time_us;
  return static_cast<std::int64_t>(diff / 1'000'000);
}

}  // namespace

metrics::Counter& SessionState::LazySeries::get(metrics::LabelledCounter& family,
                                                std::string_view label) {
  // The label matters only on the first call; later calls return the cached counter. A slot must
  // therefore always be used with the same family and label, which the callers ensure by indexing
  // on the variant or kind.
  if (counter == nullptr) counter = &family.with(label);
  return *counter;
}

// The flush clock starts at connected_at, so the first periodic flush is due one full interval
// after the handshake.
SessionState::SessionState(std::filesystem::path cursor_path, const WantedSet& wanted,
                           EventBus::Sender& bus, std::uint64_t cursor_flush_secs,
                           Clock::time_point connected_at, event_log::Appender* log)
    : cursor_path_(std::move(cursor_path)),
      wanted_(wanted),
      bus_(bus),
      log_(log),
      flush_interval_(flush_interval_of(cursor_flush_secs)),
      last_flush_at_(connected_at),
      bytes_received_(metrics::upstream_bytes_received_total()),
      cursor_seq_(metrics::cursor_seq()),
      lag_seconds_(metrics::upstream_lag_seconds()),
      received_(metrics::events_received_total()),
      emitted_(metrics::events_emitted_total()),
      dropped_(metrics::events_dropped_total()),
      parse_errors_(metrics::parse_errors_total()) {}

Next SessionState::handle_binary(Bytes payload, std::int64_t receive_time_us) {
  // Counted before decoding, so the bytes of undecodable messages are included.
  bytes_received_.inc(payload.size());
  const std::int64_t time_us =
      log_ != nullptr ? log_->message_time(receive_time_us) : receive_time_us;
  Result<decode::DecodedFrame, decode::DecodeError> decoded =
      decode::decode_frame(payload, time_us);
  if (!decoded) {
    const decode::DecodeError& e = decoded.error();
    parse_errors_by_variant_[static_cast<std::size_t>(e.variant)]
        .get(parse_errors_, decode::label(e))
        .inc();
    if (e.variant == decode::DecodeError::Variant::UpstreamError) {
      KX_LOG_WARN(log::kUpstream, "upstream #error frame \u2014 aborting connection",
                  log::str("error", e.error), log::str("message", e.message));
      return Next::Leave;
    }
    KX_LOG_DEBUG(log::kUpstream, "parse error", log::debug("err", decode::describe(e)));
    return Next::Continue;
  }

  decode::DecodedFrame& frame = *decoded;
  received_by_frame_kind_[static_cast<std::size_t>(frame.kind)]
      .get(received_, decode::label(frame.kind))
      .inc();
  // A frame without a sequence number leaves the cursor where it was. The file is written only by
  // a later flush, after this call has sent the frame's events, so the stored cursor does not run
  // ahead of them.
  if (frame.seq) {
    latest_seq_ = frame.seq;
    cursor_seq_.set(*frame.seq);
  }
  // Measured from the real receive time, not from time_us, which the log may have supplied.
  if (frame.frame_time_us) lag_seconds_.set(lag_seconds(receive_time_us, *frame.frame_time_us));
  if (log_ != nullptr) {
    publish_logged(frame, time_us);
    return Next::Continue;
  }
  for (std::size_t i = 0; i < frame.events.size(); ++i) {
    publish(std::move(frame.events[i]), frame.seq, i);
  }
  return Next::Continue;
}

bool SessionState::pass(const decode::Event& event) {
  if (!wanted_.passes(event)) {
    dropped_by_filter_.get(dropped_, "translator_filter").inc();
    return false;
  }
  emitted_by_event_kind_[static_cast<std::size_t>(event.kind())]
      .get(emitted_, decode::label(event.kind()))
      .inc();
  return true;
}

void SessionState::publish(decode::Event&& event, std::optional<std::int64_t> seq,
                           std::size_t index) {
  // A filtered event still uses up its index: if the first of three events is dropped, the others
  // go out as 1 and 2.
  if (!pass(event)) return;
  // Nobody listening is no failure: the event was counted and is gone.
  bus_.send(std::move(event), seq, index, EventBus::Wake::Later);
}

void SessionState::publish_logged(decode::DecodedFrame& frame, std::int64_t time_us) {
  std::vector<std::size_t>& indexes = logged_indexes_;
  std::vector<const decode::Event*>& events = logged_events_;
  std::vector<std::string>& payloads = logged_payloads_;
  // Entry k of all three lists describes the same passed event. Clearing also discards the
  // pointers into the previous frame, which are stale by now.
  indexes.clear();
  events.clear();
  payloads.clear();
  for (std::size_t i = 0; i < frame.events.size(); ++i) {
    if (!pass(frame.events[i])) continue;
    indexes.push_back(i);
    events.push_back(&frame.events[i]);
    payloads.push_back(ipc::encode_event(frame.events[i]));
  }
  // Logged first: whatever a subscriber was sent, the log holds. The bus
  // wakes the subscribers by itself after so many events: before it would,
  // they are woken here, the log written first.
  log_->append(time_us, frame.seq, events, indexes, payloads);
  // With a limit of 100, 98 events unwoken and 3 passed here, 101 reaches the limit: the log is
  // written and the count restarts at 0, then becomes 3. The frame was appended above, so that
  // write comes before its events are sent.
  if (unwoken_ + indexes.size() >= bus_.deferred_limit()) wake_subscribers();
  unwoken_ += indexes.size();
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    // Moving the events is possible only now, because append read them through pointers into the
    // frame.
    bus_.send(std::move(frame.events[indexes[k]]), std::move(payloads[k]), frame.seq, indexes[k],
              EventBus::Wake::Later);
  }
}

void SessionState::handle_text(std::size_t len) {
  KX_LOG_WARN(log::kUpstream, "unexpected text frame", log::uinteger("len", len));
}

Result<bool> SessionState::flush() {
  // False means there was nothing to write. flushed_seq_ starts empty, so the first sequence
  // number of a connection is written even if the file already holds it.
  if (!latest_seq_ || latest_seq_ == flushed_seq_) return false;
  wake_subscribers();  // the write blocks this thread for a while
  Result<void> stored = CursorStore::store(cursor_path_, *latest_seq_);
  if (!stored) return std::move(stored).error();
  // Set only after a successful store, so a failed write stays pending for the next flush.
  flushed_seq_ = latest_seq_;
  return true;
}

void SessionState::check_flush(Clock::time_point now) {
  // A time before the last flush counts as zero elapsed instead of a negative duration. With an
  // interval of 0 the test below never returns early, so every check tries to flush.
  const Clock::duration elapsed =
      now > last_flush_at_ ? now - last_flush_at_ : Clock::duration::zero();
  if (elapsed < flush_interval_) return;
  Result<bool> flushed = flush();
  if (!flushed) {
    KX_LOG_ERROR(log::kUpstream, "cursor flush failed",
                 log::display("err", flushed.error().message()));
  } else if (*flushed) {
    KX_LOG_DEBUG(log::kUpstream, "cursor flushed", log::integer("seq", *flushed_seq_));
  }
  // Moved on after a failure or an idle check too, so a failing disk is tried once per interval
  // and not after every message.
  last_flush_at_ = now;
}

void SessionState::final_flush() {
  Result<bool> flushed = flush();
  if (!flushed) {
    KX_LOG_ERROR(log::kUpstream, "final cursor flush failed",
                 log::display("err", flushed.error().message()));
  }
}

std::int64_t realtime_now_us() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return us < 0 ? 0 : us;
}

}  // namespace kestrelix::upstream
