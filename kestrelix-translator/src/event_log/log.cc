// The event log on disk. Every integer is little-endian.
//
// FORMAT   the text "kestrelix-event-log 2\n" (1: records are never indexed).
// LOCK     empty; flock(LOCK_EX) held while a process has the log open.
// NNNNNNNNNNNNNNNNNNNN.seg, a segment: the time in microseconds of its
// first entry, 20 digits with leading zeros, so names sort in time order.
//
// Segment header:
//   8  magic 89 'K' 'X' 'E' 'L' 'O' 'G' 0a
//   u32 version, 1
//   u32 URL length (at most 64 KiB), then the upstream URL's bytes
//   u32 CRC-32C of the header's bytes before it
// Then records, back to back, until the end of the file:
//   u32 body length, u32 CRC-32C of the body, then the body:
//   i64 time_us, strictly increasing through the log
//   u8  type: 0 a message, 1 a gap
//   u8  flags: bit 0 set when the message has a seq, bit 1 when its events
//     are indexed (every message this version writes; no other bits)
//   i64 seq, 0 when absent
//   a message, then:
//     u32 event count
//     per event: u8 kind (0 commit, 1 identity, 2 account), when indexed
//       u32 index among the message's events before the service-wide
//       filter, u32 frame length, u32 DID length, u32 collection length, the
//       DID, the collection
//     the events' frames, back to back, their lengths summing to the rest
//   a gap (no seq), then:
//     i64 missing_after_us (before time_us), u64 missed messages, u64 missed events
// Nothing may follow a body's end inside the body's length.
//
// Writes go to the page cache without fsync: a crash of the process loses
// nothing written, a power loss may lose the newest segment's tail (or leave
// it half written), and the next open cuts it back to the last whole record.
// Only the newest segment is scanned at open; older ones are checked by name
// and header only, which keeps opening a large log fast, and a damaged record
// in one shows up to a reader as a Missing entry.
#include "event_log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "event_log/file.h"
#include "event_log/log_state.h"
#include "event_log/record.h"

namespace kestrelix::event_log {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kRetryAfterUs = 1'000'000;
constexpr std::int64_t kRetentionEveryUs = 1'000'000;

std::string shown(const fs::path& path) { return path.string(); }

// Times move on and back without wrapping: the caller's times are not checked.
std::int64_t plus(std::int64_t t, std::int64_t d) {
  std::int64_t out;
  if (__builtin_add_overflow(t, d, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}
std::int64_t minus(std::int64_t t, std::int64_t d) {
  std::int64_t out;
  if (__builtin_sub_overflow(t, d, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

std::string segment_name(std::int64_t time_us) {
  char name[32];
  std::snprintf(name, sizeof name, "%020lld.seg", static_cast<long long>(time_us));
  return name;
}

}  // namespace

Log::State::~State() {
  if (fd >= 0) ::close(fd);
  if (lock_fd >= 0) ::close(lock_fd);
}

Log::Log(std::unique_ptr<State> state) : state_(std::move(state)) {}

Log::~Log() {
  if (!state_->buffer.empty() && !state_->failing) (void)write();
}

const Recovered& Log::recovered() const { return state_->recovered; }

void Log::append_message(std::int64_t time_us, std::optional<std::int64_t> seq,
                         std::span<const NewEvent> events) {
  State& s = *state_;
  s.appended_us = time_us;
  if (s.failing) {
    s.gap.last_us = time_us;
    ++s.gap.messages;
    s.gap.events += events.size();
    return;
  }
  const std::size_t at = s.buffer.size();
  record::append_message(s.buffer, time_us, seq, events);
  s.records.push_back({at, time_us, static_cast<std::uint32_t>(events.size()), true});
  ++s.stats.appended_messages;
  s.stats.appended_bytes += s.buffer.size() - at;
}

std::size_t Log::buffered_bytes() const { return state_->buffer.size(); }

std::optional<std::int64_t> Log::written_time_us() const { return state_->written_us; }

bool Log::failing() const { return state_->failing; }

Stats Log::stats() const { return state_->stats; }

Result<void> Log::write() { return state_->write(); }

Result<void> Log::State::write() {
  if (failing) {
    if (!appended_us || *appended_us < retry_at_us) return {};
    records.push_back({buffer.size(), gap.last_us, 0, false});
    record::append_gap(buffer, gap.last_us, gap.missing_after_us, gap.messages, gap.events);
  }
  bool rotated = false;
  std::optional<Error> failure;
  std::size_t next = 0;
  while (next < records.size()) {
    const bool fresh = fd < 0 || segments.back().bytes >= settings.segment_bytes;
    if (fresh) {
      Result<void> started = start_segment(next);
      if (!started) {
        failure = std::move(started).error();
        break;
      }
      rotated = true;
    }
    Result<std::size_t> written = write_records(next, fresh);
    if (!written) {
      failure = std::move(written).error();
      break;
    }
    next = *written;
  }
  if (failure) {
    drop_into_gap(next);
  } else if (failing) {
    failing = false;
    gap = {};
  }
  buffer.clear();
  records.clear();
  apply_retention(rotated);
  if (failure) return std::move(*failure);
  return {};
}

Result<void> Log::State::start_segment(std::size_t index) {
  const std::int64_t time_us = records[index].time_us;
  if (time_us < 0) return Error("a segment cannot be named for a time before 1970");
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  Segment seg;
  seg.path = settings.path / segment_name(time_us);
  fd = ::open(seg.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno).wrap("create the event log segment " + shown(seg.path));
  seg.ordinal = next_ordinal++;
  seg.first_us = time_us;
  seg.data_offset = record::segment_header(url).size();
  seg.bytes = seg.data_offset;
  seg.indexed_to = seg.data_offset;
  segments.push_back(std::move(seg));
  return {};
}

Result<std::size_t> Log::State::write_records(std::size_t index, bool fresh_segment) {
  Segment& seg = segments.back();
  const auto end_of = [&](std::size_t k) {
    return k + 1 < records.size() ? records[k + 1].offset : buffer.size();
  };
  // Records go in while the segment is below its size: a record is never split.
  std::size_t last = index;
  std::uint64_t size = seg.bytes + (end_of(last) - records[last].offset);
  while (last + 1 < records.size() && size < settings.segment_bytes) {
    ++last;
    size += end_of(last) - records[last].offset;
  }
  const std::string_view chunk(buffer.data() + records[index].offset,
                               end_of(last) - records[index].offset);
  Result<void> put;
  if (fresh_segment) put = write_at(fd, record::segment_header(url), 0);
  if (put) put = write_at(fd, chunk, seg.bytes);
  if (!put) {
    Error error = std::move(put).error().wrap("write the event log segment " + shown(seg.path));
    if (fresh_segment) {
      // Nothing whole went in: the segment goes, and the next write starts another.
      ::close(fd);
      fd = -1;
      ::unlink(seg.path.c_str());
      segments.pop_back();
      --next_ordinal;
    } else if (::ftruncate(fd, static_cast<off_t>(seg.bytes)) != 0) {
      // The tail may hold part of a record: write no more after it.
      ::close(fd);
      fd = -1;
    }
    return error;
  }

  std::uint64_t offset = seg.bytes;
  seg.bytes += chunk.size();
  for (std::size_t k = index; k <= last; ++k) {
    seg.note_record(offset, records[k].time_us, end_of(k) - records[k].offset);
    offset += end_of(k) - records[k].offset;
  }
  seg.last_us = records[last].time_us;
  written_us = records[last].time_us;
  stats.bytes += chunk.size();
  if (fresh_segment) {
    stats.bytes += seg.data_offset;
    ++stats.segments;
    stats.oldest_time_us = segments.front().first_us;
  }
  return last + 1;
}

void Log::State::drop_into_gap(std::size_t index) {
  if (!failing) {
    gap = {};
    gap.missing_after_us = written_us.value_or(minus(records[index].time_us, 1));
  }
  for (std::size_t k = index; k < records.size(); ++k) {
    if (!records[k].message) continue;
    gap.last_us = records[k].time_us;
    ++gap.messages;
    gap.events += records[k].events;
  }
  failing = true;
  retry_at_us = plus(*appended_us, kRetryAfterUs);
  ++stats.write_errors;
}

void Log::State::apply_retention(bool rotated) {
  if (!appended_us || (!rotated && *appended_us < retention_at_us)) return;
  retention_at_us = plus(*appended_us, kRetentionEveryUs);
  constexpr std::uint64_t kLongestAgeSecs = std::numeric_limits<std::int64_t>::max() / 4'000'000;
  std::optional<std::int64_t> cutoff_us;
  if (settings.max_age_secs > 0 && settings.max_age_secs <= kLongestAgeSecs) {
    cutoff_us = minus(*appended_us, static_cast<std::int64_t>(settings.max_age_secs) * 1'000'000);
  }
  // The newest segment stays, whatever its size or age.
  while (segments.size() > 1) {
    const Segment& oldest = segments.front();
    // An older segment's last entry comes before the next one's first.
    const std::int64_t last_us = oldest.last_us.value_or(segments[1].first_us - 1);
    if (stats.bytes <= settings.max_bytes && !(cutoff_us && last_us < *cutoff_us)) break;
    if (::unlink(oldest.path.c_str()) != 0 && errno != ENOENT) break;  // tried again later
    stats.bytes -= oldest.bytes;
    --stats.segments;
    ++stats.segments_deleted;
    segments.pop_front();
    lost_before_oldest = true;
    stats.oldest_time_us = segments.front().first_us;
  }
}

}  // namespace kestrelix::event_log
