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

  // Finds the segment and offset to start from; false when the log holds none.
  bool place(Batch& batch);
  Result<Read> read_block(std::size_t max_bytes, Batch& batch);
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
  Entry missing;
  missing.kind = Entry::Kind::Missing;
  missing.missing_after_us = position_us;
  missing.time_us = std::max(next_us, just_after(position_us));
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

Result<Reader::State::Read> Reader::State::read_block(std::size_t max_bytes, Batch& batch) {
  if (exhausted) return Read::Done;
  Segment* seg = log->find(ordinal);
  if (fd.get() < 0) {
    if (seg == nullptr) return Read::Lost;
    Fd opened(::open(seg->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.get() < 0) {
      if (errno == ENOENT) return Read::Lost;
      return os_error(errno).wrap("open " + seg->path.string());
    }
    fd = Fd(opened.release());
  }
  if (seg == nullptr && !deleted_bytes) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno).wrap("read a deleted segment");
    deleted_bytes = static_cast<std::uint64_t>(st.st_size);
  }
  const std::uint64_t end = seg != nullptr ? seg->bytes : *deleted_bytes;
  Entry entry;
  for (;;) {
    if (offset >= end) {
      return seg != nullptr && log->after(ordinal) == nullptr ? Read::Waiting : Read::Done;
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
    const std::string_view bytes(block.get(), *got);
    std::size_t pos = 0;
    std::size_t added = 0;
    bool lost = false;
    while (pos < bytes.size()) {
      const record::ParsedRecord r = record::parse_record(bytes.substr(pos), entry);
      if (r.status == record::Status::Incomplete && pos > 0 && offset + pos + r.bytes <= end) {
        break;  // the rest comes with the next block
      }
      if (r.status != record::Status::Ok) {
        lost = true;  // damaged, or cut short
        break;
      }
      if (seg != nullptr) seg->note_record(offset + pos, entry.time_us, r.bytes);
      pos += r.bytes;
      if (entry.time_us <= position_us) continue;
      position_us = entry.time_us;
      batch.entries.push_back(std::move(entry));
      entry = Entry{};
      ++added;
    }
    if (pos == 0) lost = true;  // the file ends before the segment should
    offset += pos;
    batch.bytes += pos;
    if (added > 0) batch.block = std::move(block);
    if (lost) {
      exhausted = true;
      return Read::Lost;
    }
    if (added > 0) return Read::Entries;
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

}  // namespace kestrelix::event_log
