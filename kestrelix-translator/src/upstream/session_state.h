// What one upstream connection remembers between messages, and what it does
// with each of them once the socket has delivered it: decode a binary message,
// count it, move the cursor, filter the events and publish them; write the
// cursor file at most once per flush interval and once more at the end.
// Nothing here touches a socket or reads a clock: the read loop passes the
// receive time and the monotonic "now", so tests can drive it message by
// message.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "event_bus.h"
#include "event_log/appender.h"
#include "kestrelix/bytes.h"
#include "kestrelix/decode/frame.h"
#include "metrics/registry.h"
#include "upstream/wanted_set.h"

namespace kestrelix::upstream {

// Whether the read loop goes on after a message.
enum class Next : std::uint8_t { Continue, Leave };

class SessionState {
 public:
  using Clock = std::chrono::steady_clock;

  // The state of a connection whose handshake completed at `connected_at`.
  // `wanted`, `bus` and `log` (when given) must outlive the state. With a
  // log, each message's time comes from it and the message is appended to it
  // before its events are published.
  SessionState(std::filesystem::path cursor_path, const WantedSet& wanted, EventBus::Sender& bus,
               std::uint64_t cursor_flush_secs, Clock::time_point connected_at,
               event_log::Appender* log = nullptr);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;
  ~SessionState() { wake_subscribers(); }

  // Handles the payload of one binary message received at `receive_time_us`
  // (microseconds since the Unix epoch). Leave after the upstream's own
  // error frame; an undecodable frame is counted, logged at debug level and
  // skipped.
  Next handle_binary(Bytes payload, std::int64_t receive_time_us);

  // Wakes the subscribers waiting for the events published so far, which
  // are sent without waking anyone: a burst of messages already received
  // reaches each subscriber as one batch. The log, when there is one, is
  // written first. Run before anything that may wait; the destructor runs it
  // too.
  void wake_subscribers() {
    if (log_ != nullptr) log_->write();
    bus_.wake();
    unwoken_ = 0;
  }

  // Logs a text message, which carries nothing the translator uses.
  void handle_text(std::size_t len);

  // The periodic flush check, run after every message the loop goes on from.
  void check_flush(Clock::time_point now);

  // Writes the newest sequence number if the file does not hold it yet; run
  // once when the read loop ends cleanly.
  void final_flush();

  std::optional<std::int64_t> latest_seq() const { return latest_seq_; }
  std::optional<std::int64_t> flushed_seq() const { return flushed_seq_; }

 private:
  // Flushes when latest_seq_ differs from flushed_seq_; the error when the write failed.
  Result<bool> flush();
  // `index` counts the frame's events before the filter, so an event keeps
  // its position, and with it its id downstream, whatever is wanted.
  void publish(decode::Event&& event, std::optional<std::int64_t> seq, std::size_t index);
  // Whether the service-wide filter passes the event; counted either way.
  bool pass(const decode::Event& event);
  // Appends the frame to the log, then publishes the events it passes.
  void publish_logged(decode::DecodedFrame& frame, std::int64_t time_us);

  // A series of a labelled counter, looked up on first use only: a label
  // value appears in the exposition once something has been counted under it.
  struct LazySeries {
    metrics::Counter* counter = nullptr;
    metrics::Counter& get(metrics::LabelledCounter& family, std::string_view label);
  };

  std::filesystem::path cursor_path_;
  const WantedSet& wanted_;
  EventBus::Sender& bus_;
  event_log::Appender* log_;
  std::size_t unwoken_ = 0;  // events sent since the subscribers were last woken
  // publish_logged's lists, kept to spare their allocations.
  std::vector<std::size_t> logged_indexes_;
  std::vector<const decode::Event*> logged_events_;
  std::vector<std::string> logged_payloads_;
  Clock::duration flush_interval_;
  std::optional<std::int64_t> latest_seq_;
  std::optional<std::int64_t> flushed_seq_;
  Clock::time_point last_flush_at_;

  metrics::Counter& bytes_received_;
  metrics::Gauge& cursor_seq_;
  metrics::Gauge& lag_seconds_;
  metrics::LabelledCounter& received_;
  metrics::LabelledCounter& emitted_;
  metrics::LabelledCounter& dropped_;
  metrics::LabelledCounter& parse_errors_;
  std::array<LazySeries, decode::kFrameKinds> received_by_frame_kind_;
  std::array<LazySeries, decode::kEventKinds> emitted_by_event_kind_;
  LazySeries dropped_by_filter_;
  std::array<LazySeries, decode::DecodeError::kVariants> parse_errors_by_variant_;
};

// The real-time clock in microseconds since the Unix epoch; 0 before it.
std::int64_t realtime_now_us();

}  // namespace kestrelix::upstream
