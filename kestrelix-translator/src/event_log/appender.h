// What the upstream connection does with the event log: gives every message
// a time later than the one before, across reconnects and restarts; appends
// each message, with the frames of the events it publishes, before they are
// published, so that the log holds at least what the subscribers were sent;
// writes the log out before the subscribers are woken; and knows where the
// upstream resumes. One per process, used on the event path only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "event_log/log.h"
#include "kestrelix/decode/event.h"

namespace kestrelix::event_log {

class Appender {
 public:
  // Appended messages are written once they hold this much, if the stream
  // has not gone idle first: the memory the log takes on the event path.
  static constexpr std::size_t kMaxBufferedBytes = std::size_t{1} << 20;

  // `log` must outlive the appender.
  explicit Appender(Log& log);

  // The time of a message received at `receive_time_us`: that time, or one
  // microsecond after the previous message's when the clock has not passed it.
  std::int64_t message_time(std::int64_t receive_time_us) const;

  // Appends the message at `time_us` (from message_time) and the events it
  // publishes, with their indexes among the message's events and their
  // payloads (encode_event of each, in order). A payload too large to be a
  // frame is left out of the log.
  void append(std::int64_t time_us, std::optional<std::int64_t> seq,
              std::span<const decode::Event* const> events, std::span<const std::size_t> indexes,
              std::span<const std::string> payloads);

  // Writes what was appended; a failure is logged once, and its end once
  // more. The metrics follow the log's counts.
  void write();

  // Where the upstream resumes, when the log knows better than the cursor
  // file (`cursor`, its value): after the newest message appended in this
  // process, or else where opening the log found to resume.
  std::optional<std::int64_t> resume_seq(std::optional<std::int64_t> cursor) const;

  Log& log() { return log_; }
  // The time of the newest message appended, in this process or before.
  std::optional<std::int64_t> last_time_us() const { return last_time_us_; }

 private:
  void publish_stats();

  Log& log_;
  Stats published_;  // what the metrics show
  std::optional<std::int64_t> last_time_us_;
  std::optional<std::int64_t> last_seq_;  // of a message appended in this process
  bool appended_ = false;
  bool failing_ = false;
  std::vector<NewEvent> entries_;  // of the message being appended
};

}  // namespace kestrelix::event_log
