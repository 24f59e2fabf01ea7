/*
 * Sits between the event path and the log: message_time picks a time, append buffers the message
 * under it, and write flushes the buffer and brings the metrics up to date. Only append moves the
 * last time on, so each message_time needs its append before the next call.
 */
#include "event_log/appender.h"

#include "kestrelix/ipc/frame_writer.h"
#include "logging.h"
#include "metrics/registry.h"

namespace kestrelix::event_log {

Appender::Appender(Log& log) : log_(log), last_time_us_(log.recovered().last_time_us) {
  metrics::event_log_torn_bytes_total().inc(log.recovered().torn_bytes);
  publish_stats();
}

std::int64_t Appender::message_time(std::int64_t receive_time_us) const {
  // With a last time of 1000, a receive time of 990 or 1000 gives 1001, and 1005 stays 1005.
  if (last_time_us_ && receive_time_us <= *last_time_us_) return *last_time_us_ + 1;
  return receive_time_us;
}

void Appender::append(std::int64_t time_us, std::optional<std::int64_t> seq,
                      std::span<const decode::Event* const> events,
                      std::span<const std::size_t> indexes, std::span<const std::string> payloads) {
  entries_.clear();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!ipc::frame_fits(payloads[i].size())) continue;
    const decode::Event& event = *events[i];
    const decode::CommitEvent* commit = event.commit();
    entries_.push_back(
        {event.kind(), event.did,
         commit != nullptr ? std::string_view(commit->collection) : std::string_view(), payloads[i],
         static_cast<std::uint32_t>(indexes[i])});
  }
  // Runs even when no entry is left, so the message's time and seq still reach the log.
  log_.append_message(time_us, seq, entries_);
  last_time_us_ = time_us;
  appended_ = true;
  if (seq) last_seq_ = seq;
  if (log_.buffered_bytes() >= kMaxBufferedBytes) write();
}

void Appender::write() {
  // A failing log buffers nothing but counts messages into a gap, so it must still be called to
  // get its retry.
  if (log_.buffered_bytes() == 0 && !log_.failing()) return;
  Result<void> written = log_.write();
  publish_stats();
  if (!written) {
    if (!failing_) {
      KX_LOG_ERROR(log::kEventLog, "event log write failed; publishing without logging",
                   log::display("err", describe(written.error())));
    }
    failing_ = true;
    return;
  }
  // While the log waits for its retry time, write succeeds without writing, so success alone does
  // not end the failure.
  if (failing_ && !log_.failing()) {
    KX_LOG_INFO(log::kEventLog, "event log writing again");
    failing_ = false;
  }
}

void Appender::publish_stats() {
  const Stats now = log_.stats();
  metrics::event_log_bytes().set(static_cast<std::int64_t>(now.bytes));
  metrics::event_log_segments().set(static_cast<std::int64_t>(now.segments));
  metrics::event_log_oldest_time_seconds().set(now.oldest_time_us ? *now.oldest_time_us / 1000000
                                                                  : 0);
  // Counters take only the growth since the last publish: 10 shown and 14 now adds 4.
  metrics::event_log_appended_messages_total().inc(now.appended_messages -
                                                   published_.appended_messages);
  metrics::event_log_appended_bytes_total().inc(now.appended_bytes - published_.appended_bytes);
  metrics::event_log_write_errors_total().inc(now.write_errors - published_.write_errors);
  published_ = now;
}

std::optional<std::int64_t> Appender::resume_seq(std::optional<std::int64_t> cursor) const {
  if (appended_) return last_seq_ ? last_seq_ : cursor;
  const std::optional<std::int64_t> recovered = log_.recovered().resume_seq;
  return recovered ? recovered : cursor;
}

}  // namespace kestrelix::event_log
