// The event log: every message the service takes from the upstream, in
// order, with its events' frames exactly as subscribers receive them and what
// a filter needs of each event (kind, DID, collection) beside them, in
// segment files under one directory. Whole segments go by retention (size
// and age). A subscriber that comes back, or falls behind, is served from it
// without decoding or encoding anything again.
//
// The directory holds FORMAT (the format's name and version), LOCK (held
// with an exclusive lock while a process has the log open) and the segments,
// each named after the time of its first entry (20 decimal digits, ".seg").
// A segment starts with a header that names the upstream URL it was written
// from; then come records, each a message or a gap (messages published
// without being logged), each with a checksum. A record that is not whole or
// does not check out at the end of the newest segment is a torn tail: cut
// away when the log is opened.
//
// Appending and reading happen on one thread (the event path's); nothing here
// is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/decode/event.h"
#include "kestrelix/error.h"

namespace kestrelix::event_log {

// The first line of FORMAT: the format this version writes.
inline constexpr std::string_view kFormat = "kestrelix-event-log 2";
// The one older format this version reads too: its records lack the events'
// indexes in their messages. Opening such a log makes it kFormat (records of
// both kinds read alike), so that no older version misreads what follows.
inline constexpr std::string_view kFormatWithoutIndexes = "kestrelix-event-log 1";

struct Settings {
  std::filesystem::path path;  // the directory, created when absent (not its parents)
  std::uint64_t max_bytes;     // segments are deleted, oldest first, while they hold more
  std::uint64_t max_age_secs;  // and while the newest entry of the oldest is older than this
  // A new segment starts when the current one has reached this size.
  std::uint64_t segment_bytes = std::uint64_t{64} << 20;
};

// One event as the log holds it, read back. Every view is into memory the
// Batch owns.
struct EventEntry {
  decode::EventKind kind = decode::EventKind::Commit;
  std::string_view did;
  std::string_view collection;  // a commit's; empty for the other kinds
  std::string_view frame;       // 4-byte little-endian length, then the JSON payload
  // Its index among its message's events before the service-wide filter,
  // which, with the message's seq, names it across restarts. Records of the
  // older format lack it: there it is the event's index in the record.
  std::uint32_t index = 0;
};

// One event to append: the views are into memory the caller owns. The log
// frames the payload itself.
struct NewEvent {
  decode::EventKind kind = decode::EventKind::Commit;
  std::string_view did;
  std::string_view collection;
  std::string_view payload;  // the JSON, at most ipc::kMaxFrameBytes
  std::uint32_t index = 0;
};

// A record read back: a message and its events, a gap the log recorded (the
// messages the service published while it could not write), or a part of
// the log that is missing to this reader (deleted by retention before it got
// there, or unreadable).
struct Entry {
  enum class Kind : std::uint8_t { Message, Gap, Missing };
  Kind kind = Kind::Message;
  // Message: the message's time. Gap: the time of the last message missed.
  // Missing: the time of the first entry after what is missing, or the
  // reader's position + 1 when nothing follows yet.
  std::int64_t time_us = 0;
  std::optional<std::int64_t> seq;  // Message: the upstream's seq, when the message had one
  // Gap and Missing: the time after which entries are missing (exclusive).
  std::int64_t missing_after_us = 0;
  std::uint64_t missed_messages = 0;  // Gap only
  std::uint64_t missed_events = 0;    // Gap only
  std::vector<EventEntry> events;     // Message only
};

// Entries read together, and the memory their views point into.
struct Batch {
  std::shared_ptr<const char[]> block;
  std::vector<Entry> entries;
  std::size_t bytes = 0;  // bytes of the log read for this batch
};

// What opening the log found.
struct Recovered {
  std::optional<std::int64_t> last_time_us;  // of the newest entry held
  // Where the upstream should resume given the cursor file's value passed to
  // open(): the seq of the newest message held, when the newest segment was
  // written from the same upstream URL, the newest entry is a message with a
  // seq, and either the cursor file has none, or its seq is among the newest
  // segment's messages (then the log is at or past it in the order the
  // messages came, even if the relay's seq went backwards), or the log's seq
  // is greater. nullopt: use the cursor file.
  std::optional<std::int64_t> resume_seq;
  std::uint64_t torn_bytes = 0;  // cut from the end of the newest segment
  std::uint64_t segments = 0;
  std::uint64_t bytes = 0;
};

// Counters of what the log did since it was opened, for the metrics.
struct Stats {
  std::uint64_t segments = 0;                  // held now
  std::uint64_t bytes = 0;                     // held now
  std::optional<std::int64_t> oldest_time_us;  // of the oldest entry held
  std::uint64_t appended_messages = 0;
  std::uint64_t appended_bytes = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t segments_deleted = 0;
};

class Log;

// Reads entries from a position on: those with a time after `after_us`.
// Holds no file open between calls beyond the segment it is in. A reader
// uses the Log that made it, and must not outlive it.
class Reader {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entries in order, about `max_bytes` of the log (at least one
  // whole entry when any is there); an empty batch at the end of what has
  // been written. A reader whose next entry was deleted before it got there
  // (or whose start is before the oldest entry held, by more than nothing
  // can be between, when older entries may have been there: the log held
  // segments when opened, or retention has deleted some) reads a Missing
  // entry first. Fails only when a file the reader needs cannot be read for
  // another reason than its deletion.
  Result<Batch> next(std::size_t max_bytes = std::size_t{1} << 20);

  // The time after which the next entry read will be.
  std::int64_t position_us() const;

 private:
  friend class Log;
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The entries a Reader gives, one at a time: the entry at the cursor stays
// there (its views valid) until advance(), and the next batch is read when
// the cursor has passed the last one.
class EntryCursor {
 public:
  explicit EntryCursor(Reader reader) : reader_(std::move(reader)) {}

  // The entry at the cursor; nullptr when the log has no more written yet
  // (a later call may find more). Fails when the log cannot be read.
  Result<const Entry*> current();
  void advance() { ++next_; }
  // The memory the current entry's views point into.
  const std::shared_ptr<const char[]>& block() const { return batch_.block; }
  // Log bytes read so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  Reader reader_;
  Batch batch_;
  std::size_t next_ = 0;
  std::uint64_t bytes_read_ = 0;
};

class Log {
 public:
  // Opens the log at settings.path for `upstream_url`: creates the directory
  // and FORMAT when the directory is absent or empty, takes LOCK, checks
  // every segment's name and header, cuts a torn tail from the newest
  // segment, and works out Recovered (see there) given the seq in the cursor
  // file. Appending starts a new segment. Fails, with a message that names
  // the path, when another process holds the lock ("the event log PATH is in
  // use by another process"), when FORMAT is absent beside segments or names
  // another format ("the event log PATH has format X; this version reads Y"),
  // or when the directory cannot be made, read or written.
  static Result<std::unique_ptr<Log>> open(Settings settings, std::string upstream_url,
                                           std::optional<std::int64_t> cursor_seq);
  // Writes what is still buffered (unless writes are failing; a failure
  // here goes unreported, so callers that care call write() first), then
  // releases the lock.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const Recovered& recovered() const;

  // Adds a message's record to the write buffer. `time_us` is greater than
  // every time appended before (the caller sees to it). Payloads larger than
  // the frame limit are not passed in.
  void append_message(std::int64_t time_us, std::optional<std::int64_t> seq,
                      std::span<const NewEvent> events);
  // The bytes appended but not yet written.
  std::size_t buffered_bytes() const;
  // Writes the buffer to the current segment, starting a new segment and
  // applying retention as needed. When the write fails (a full disk, an I/O
  // error), the segment is cut back to its last whole record, the buffered
  // messages are dropped and counted as a gap, the error is returned, and
  // later appends are dropped into the same gap until a write is tried again,
  // at most once a second (by the times appended); the gap's record is
  // written before the first message that follows it. A gap counts toward
  // Stats::write_errors once per failed write. Between tries, write()
  // writes nothing and succeeds; failing() stays true.
  Result<void> write();

  // The time of the newest entry written (not merely buffered).
  std::optional<std::int64_t> written_time_us() const;
  // Whether writes are failing: appends are being dropped into a gap.
  bool failing() const;
  Stats stats() const;

  // A reader of the entries with a time after `after_us`.
  Reader read_after(std::int64_t after_us) const;

 private:
  struct State;
  explicit Log(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend class Reader;
};

}  // namespace kestrelix::event_log
