// What the Log and its Readers share: the segments held, oldest first, with
// their sizes and sparse indexes, and the writer's state. Internal to the
// event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "event_log/log.h"

namespace kestrelix::event_log {

// The sparse index holds a record's time and offset about this often.
inline constexpr std::uint64_t kIndexStrideBytes = std::uint64_t{256} << 10;

struct IndexPoint {
  std::int64_t time_us;
  std::uint64_t offset;
};

struct Segment {
  // Numbers the segments in the order they are held; a segment's successor
  // has the next number, so a reader can tell when one went between.
  std::uint64_t ordinal = 0;
  std::int64_t first_us = 0;  // the time in its name, that of its first entry
  std::filesystem::path path;
  std::uint64_t data_offset = 0;        // where its records start: its header's length
  std::uint64_t bytes = 0;              // its whole records end here
  std::optional<std::int64_t> last_us;  // of its last entry, once known
  // Records at increasing offsets, all before indexed_to; indexed_to moves
  // on as records are written or read in order from the last point.
  std::vector<IndexPoint> index;
  std::uint64_t indexed_to = 0;

  // Notes the record at `offset` for the index, when it is the next in order.
  void note_record(std::uint64_t offset, std::int64_t time_us, std::uint64_t record_bytes) {
    if (offset != indexed_to) return;
    if (index.empty() || offset >= index.back().offset + kIndexStrideBytes) {
      index.push_back({time_us, offset});
    }
    indexed_to = offset + record_bytes;
    if (indexed_to == bytes) last_us = time_us;
  }
  // The offset of the last indexed record with a time at or before `time_us`,
  // else of the first record.
  std::uint64_t offset_for(std::int64_t time_us) const {
    std::uint64_t offset = data_offset;
    for (const IndexPoint& p : index) {
      if (p.time_us > time_us) break;
      offset = p.offset;
    }
    return offset;
  }
};

// A record waiting in the write buffer.
struct BufferedRecord {
  std::size_t offset;  // in the buffer
  std::int64_t time_us;
  std::uint32_t events;
  bool message;  // else the gap's record
};

// Messages dropped while writes fail.
struct PendingGap {
  std::int64_t missing_after_us = 0;
  std::int64_t last_us = 0;
  std::uint64_t messages = 0;
  std::uint64_t events = 0;
};

// A segment file found at open.
struct SegmentFile {
  std::int64_t first_us;
  std::filesystem::path path;
};

struct Log::State {
  ~State();

  // Checks the headers of the segments found (oldest first), drops a newest
  // one whose header is torn, cuts the newest's torn tail and fills in
  // `recovered` and `stats`.
  Result<void> load(std::vector<SegmentFile> found, std::optional<std::int64_t> cursor_seq);
  // Log::write.
  Result<void> write();

  Settings settings;
  std::string url;
  int lock_fd = -1;
  Recovered recovered;
  Stats stats;

  std::deque<Segment> segments;  // oldest first, ordinals consecutive
  std::uint64_t next_ordinal = 0;
  // Whether entries older than the oldest held may have been there: segments
  // were found at open or retention has deleted some.
  bool lost_before_oldest = false;

  int fd = -1;  // the segment being written (the last held), when open
  std::string buffer;
  std::vector<BufferedRecord> records;
  std::optional<std::int64_t> written_us;
  std::optional<std::int64_t> appended_us;
  bool failing = false;
  std::int64_t retry_at_us = 0;
  PendingGap gap;
  std::int64_t retention_at_us = 0;

  // Starts the segment whose first record is the buffered one at `index`.
  Result<void> start_segment(std::size_t index);
  // Writes the buffered records from `index` on into the last segment, as
  // many as it takes before reaching its size; returns the index after the
  // last one written.
  Result<std::size_t> write_records(std::size_t index, bool fresh_segment);
  // Drops the buffered records from `index` on into the pending gap after a
  // failed write, and starts failing.
  void drop_into_gap(std::size_t index);
  // Deletes the oldest segments while retention says so, now or when a
  // second has passed since the last time.
  void apply_retention(bool rotated);

  // The segment numbered `ordinal`, when it is held.
  Segment* find(std::uint64_t ordinal) {
    if (segments.empty() || ordinal < segments.front().ordinal) return nullptr;
    const std::uint64_t at = ordinal - segments.front().ordinal;
    return at < segments.size() ? &segments[at] : nullptr;
  }
  // The oldest held segment numbered after `ordinal`.
  Segment* after(std::uint64_t ordinal) {
    if (segments.empty() || ordinal >= segments.back().ordinal) return nullptr;
    if (ordinal < segments.front().ordinal) return &segments.front();
    return &segments[ordinal + 1 - segments.front().ordinal];
  }
};

}  // namespace kestrelix::event_log
