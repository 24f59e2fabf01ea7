// Reading the log from a time on. A reader finds its first segment by the
// times in the segments' names and its first record by the segment's sparse
// index, then goes through the records in order, segment after segment,
// skipping those at or before its position. It keeps the file of the
// segment it is in open between calls; when retention deletes that segment
// meanwhile, the open file still serves it to its end. A reader learns what
// was deleted under it by the segments' ordinals: the next segment held must
// be numbered one after its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "event_log/file.h"
#include "event_log/log.h"
#include "event_log/log_state.h"
#include "event_log/record.h"

namespace kestrelix::event_log {
namespace {

// The time just after `t`, as far as there is one.
std::int64_t just_after(std::int64_t t) {
  return t == std::numeric_limits<std::int64_t>::max() ? t : t + 1;
}

}  // namespace

struct Reader::State {
  // What one block read came to.
  enum class Read : std::uint8_t {
    Entries,  // entries for the batch, in a block
    Waiting,  // at the end of the newest segment: more may come
    Done,     // at the end of a segment that another follows
    Lost,     // the rest of the segment cannot be read: its file is gone or damaged
  };

  State(Log::State* log, std::int64_t after_us) : log(log), position_us(after_us) {}

  // What parsing a block came to.
  struct Parsed {
    std::size_t bytes = 0;    // of the whole records parsed
    std::size_t entries = 0;  // added to the batch
    bool lost = false;        // a record is damaged, or the file ends inside one
  };

  // Finds the segment and offset to start from; false when the log holds none.
  bool place(Batch& batch);
  // The end of the segment's records, its file open; nothing when its file is gone.
  Result<std::optional<std::uint64_t>> open_segment();
  // Reads about `max_bytes` of whole records into the batch, skipping those
  // at or before the position.
  Result<Read> read_block(std::size_t max_bytes, Batch& batch);
  Parsed parse_block(std::string_view bytes, std::uint64_t end, Batch& batch);
  // Moves to the segment after the one read, with a Missing entry when what
  // was between is gone or the rest of the old one was `lost`; false when no
  // segment follows yet.
  bool move_on(Batch& batch, bool lost);
  void add_missing(Batch& batch, std::int64_t next_us);

  Log::State* log;
  std::int64_t position_us;
  bool placed = false;
  std::uint64_t ordinal = 0;
  Fd fd;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> deleted_bytes;  // the size of a segment read after its deletion
  bool exhausted = false;                      // nothing more to read in this segment
};

void Reader::State::add_missing(Batch& batch, std::int64_t next_us) {
  if (position_us == std::numeric_limits<std::int64_t>::max()) return;  // nothing can come after
  Entry missing;
  missing.kind = Entry::Kind::Missing;
  missing.missing_after_us = position_us;
  missing.time_us = std::max(next_us, position_us + 1);
  position_us = missing.time_us - 1;
  batch.entries.push_back(std::move(missing));
}

bool Reader::State::place(Batch& batch) {
  const std::deque<Segment>& segments = log->segments;
  if (segments.empty()) return false;
  const Segment& oldest = segments.front();
  if (log->lost_before_oldest && position_us < oldest.first_us - 1) {
    add_missing(batch, oldest.first_us);
  }
  // The last segment whose first entry is at most just after the position:
  // those before it end before the position.
  auto it =
      std::upper_bound(segments.begin(), segments.end(), position_us,
                       [](std::int64_t pos, const Segment& seg) { return pos < seg.first_us - 1; });
  const Segment& seg = it == segments.begin() ? oldest : *std::prev(it);
  ordinal = seg.ordinal;
  offset = seg.offset_for(position_us);
  placed = true;
  return true;
}

Result<std::optional<std::uint64_t>> Reader::State::open_segment() {
  Segment* seg = log->find(ordinal);
  if (!fd.valid()) {
    if (seg == nullptr) return std::nullopt;  // deleted before the reader got to it
    Fd opened(::open(seg->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened.valid()) {
      if (errno == ENOENT) return std::nullopt;
      return os_error(errno).wrap("open " + seg->path.string());
    }
    fd = std::move(opened);
  }
  if (seg != nullptr) return seg->bytes;
  if (!deleted_bytes) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno).wrap("read a deleted segment");
    deleted_bytes = static_cast<std::uint64_t>(st.st_size);
  }
  return *deleted_bytes;
}

Reader::State::Parsed Reader::State::parse_block(std::string_view bytes, std::uint64_t end,
                                                 Batch& batch) {
  Segment* seg = log->find(ordinal);
  Parsed out;
  Entry entry;
  while (out.bytes < bytes.size()) {
    const record::ParsedRecord r = record::parse_record(bytes.substr(out.bytes), entry);
    if (r.status == record::Status::Incomplete && out.bytes > 0 &&
        offset + out.bytes + r.bytes <= end) {
      return out;  // the rest comes with the next block
    }
    if (r.status != record::Status::Ok) break;  // damaged, or the file ends too soon
    if (seg != nullptr) seg->note_record(offset + out.bytes, entry.time_us, r.bytes);
    out.bytes += r.bytes;
    if (entry.time_us <= position_us) continue;
    position_us = entry.time_us;
    batch.entries.push_back(std::move(entry));
    entry = Entry{};
    ++out.entries;
  }
  out.lost = out.bytes < bytes.size() || out.bytes == 0;
  return out;
}

Result<Reader::State::Read> Reader::State::read_block(std::size_t max_bytes, Batch& batch) {
  if (exhausted) return Read::Done;
  Result<std::optional<std::uint64_t>> opened = open_segment();
  if (!opened) return std::move(opened).error();
  if (!*opened) {
    exhausted = true;
    return Read::Lost;
  }
  const std::uint64_t end = **opened;
  for (;;) {
    if (offset >= end) {
      const bool newest = log->find(ordinal) != nullptr && log->after(ordinal) == nullptr;
      return newest ? Read::Waiting : Read::Done;
    }
    std::size_t want =
        std::min<std::uint64_t>(end - offset, std::max(max_bytes, record::kHeadBytes));
    std::shared_ptr<char[]> block(new char[want]);
    Result<std::size_t> got = read_at(fd.get(), block.get(), want, offset);
    // A record bigger than the block is read whole into its own.
    if (got && *got == want) {
      const std::size_t first = record::record_bytes(std::string_view(block.get(), want));
      if (first > want && offset + first <= end) {
        want = first;
        block.reset(new char[want]);
        got = read_at(fd.get(), block.get(), want, offset);
      }
    }
    if (!got) return std::move(got).error().wrap("read a segment of the event log");
    const Parsed parsed = parse_block(std::string_view(block.get(), *got), end, batch);
    offset += parsed.bytes;
    batch.bytes += parsed.bytes;
    if (parsed.entries > 0) batch.block = std::move(block);
    if (parsed.lost) {
      exhausted = true;
      return Read::Lost;
    }
    if (parsed.entries > 0) return Read::Entries;
  }
}

bool Reader::State::move_on(Batch& batch, bool lost) {
  const Segment* next = log->after(ordinal);
  if (next == nullptr) {
    if (lost) add_missing(batch, just_after(position_us));
    return false;
  }
  if (lost || next->ordinal != ordinal + 1) add_missing(batch, next->first_us);
  ordinal = next->ordinal;
  fd = Fd();
  offset = next->data_offset;
  deleted_bytes.reset();
  exhausted = false;
  return true;
}

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Batch> Reader::next(std::size_t max_bytes) {
  State& s = *state_;
  Batch batch;
  if (!s.placed && !s.place(batch)) return batch;
  for (;;) {
    Result<State::Read> read = s.read_block(max_bytes, batch);
    if (!read) return std::move(read).error();
    switch (*read) {
      case State::Read::Entries:
      case State::Read::Waiting:
        return batch;
      case State::Read::Done:
      case State::Read::Lost:
        if (!s.move_on(batch, *read == State::Read::Lost) || batch.block) return batch;
        break;
    }
  }
}

std::int64_t Reader::position_us() const { return state_->position_us; }

Reader Log::read_after(std::int64_t after_us) const {
  return Reader(std::make_unique<Reader::State>(state_.get(), after_us));
}

Result<const Entry*> EntryCursor::current() {
  if (next_ == batch_.entries.size()) {
    Result<Batch> read = reader_.next();
    if (!read) return std::move(read).error();
    batch_ = std::move(*read);
    bytes_read_ += batch_.bytes;
    next_ = 0;
    if (batch_.entries.empty()) return nullptr;
  }
  return &batch_.entries[next_];
}

}  // namespace kestrelix::event_log
