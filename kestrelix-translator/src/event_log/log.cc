// The event log on disk. Every integer is little-endian.
//
// FORMAT   the text "kestrelix-event-log 1\n".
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
//   u8  flags: bit 0 set when the message has a seq (no other bits)
//   i64 seq, 0 when absent
//   a message, then:
//     u32 event count
//     per event: u8 kind (0 commit, 1 identity, 2 account), u32 frame length,
//       u32 DID length, u32 collection length, the DID, the collection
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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "event_log/file.h"
#include "event_log/log_state.h"
#include "event_log/record.h"
#include "read_file.h"

namespace kestrelix::event_log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::size_t kSegmentNameDigits = 20;
constexpr std::size_t kScanChunkBytes = std::size_t{1} << 20;
constexpr std::int64_t kRetryAfterUs = 1'000'000;
constexpr std::int64_t kRetentionEveryUs = 1'000'000;

std::string shown(const fs::path& path) { return path.string(); }

Error log_error(const fs::path& dir, std::string_view what) {
  return Error("the event log " + shown(dir) + " " + std::string(what));
}

// The time a segment's file name gives, when the name is one of a segment.
std::optional<std::int64_t> segment_time(std::string_view name) {
  if (name.size() != kSegmentNameDigits + kSegmentSuffix.size() ||
      !name.ends_with(kSegmentSuffix)) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const char* end = name.data() + kSegmentNameDigits;
  const auto [p, ec] = std::from_chars(name.data(), end, v);
  if (ec != std::errc() || p != end || name[0] == '+' ||
      v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

std::string segment_name(std::int64_t time_us) {
  char name[32];
  std::snprintf(name, sizeof name, "%020lld.seg", static_cast<long long>(time_us));
  return name;
}

// A text read from a file, for a message: at most 80 bytes, printable ASCII.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

Result<void> make_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      return os_error(errno).wrap("open the event log " + shown(dir));
    }
    if (!S_ISDIR(st.st_mode)) return log_error(dir, "is not a directory");
    return {};
  }
  return os_error(errno).wrap("create the event log " + shown(dir));
}

Result<int> take_lock(const fs::path& dir) {
  const fs::path path = dir / "LOCK";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return os_error(errno).wrap("open " + shown(path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return log_error(dir, "is in use by another process");
    return os_error(errno).wrap("lock " + shown(path));
  }
  return fd.release();
}

// The segments in the directory, oldest first.
Result<std::vector<SegmentFile>> list_segments(const fs::path& dir) {
  std::vector<SegmentFile> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::optional<std::int64_t> t = segment_time(name)) out.push_back({*t, it->path()});
  }
  if (ec) return Error(ec.message()).wrap("list the event log " + shown(dir));
  std::sort(out.begin(), out.end(),
            [](const SegmentFile& a, const SegmentFile& b) { return a.first_us < b.first_us; });
  return out;
}

Result<void> check_format(const fs::path& dir, bool has_segments) {
  const fs::path path = dir / "FORMAT";
  Result<std::optional<std::string>> text = read_regular_file(path, ErrnoNumber::Omitted);
  if (!text) return std::move(text).error().wrap("read " + shown(path));
  const std::string wanted = std::string(kFormat) + "\n";
  if (!text->has_value()) {
    if (has_segments) {
      return log_error(dir,
                       "has segments but no FORMAT; this version reads " + std::string(kFormat));
    }
    const fs::path temp = dir / "FORMAT.tmp";
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return os_error(errno).wrap("create " + shown(temp));
    Result<void> written = write_at(fd.get(), wanted, 0);
    if (!written) return std::move(written).error().wrap("write " + shown(temp));
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return os_error(errno).wrap("create " + shown(path));
    }
    return {};
  }
  const std::string_view found = **text;
  const std::string_view line = found.substr(0, found.find('\n'));
  if (line != kFormat) {
    return log_error(
        dir, "has format \"" + printable(line) + "\"; this version reads " + std::string(kFormat));
  }
  return {};
}

// What the scan of the newest segment found.
struct Scanned {
  std::uint64_t good_end = 0;  // whole records end here
  std::optional<Entry> last;   // its events are not kept
  std::unordered_set<std::int64_t> seqs;
};

// Reads the records of `seg` from its first one, in windows, until the end
// of the file or the first record that is not whole, fails its checks or
// breaks the order of times; notes them in the segment's index.
Result<Scanned> scan_segment(Segment& seg) {
  Fd fd(::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno).wrap("open " + shown(seg.path));
  Scanned out;
  std::string window;
  std::uint64_t window_at = seg.data_offset;  // the file offset of window[0]
  std::size_t pos = 0;
  std::size_t need = record::kHeadBytes;
  Entry entry;
  for (;;) {
    if (window.size() - pos < need) {
      const std::uint64_t read_to = window_at + window.size();
      if (window_at + pos + need > seg.bytes) break;  // the file ends inside the record
      window.erase(0, pos);
      window_at += pos;
      pos = 0;
      const std::size_t more =
          std::min<std::uint64_t>(seg.bytes - read_to, std::max(kScanChunkBytes, need));
      const std::size_t had = window.size();
      window.resize(had + more);
      Result<std::size_t> got = read_at(fd.get(), window.data() + had, more, read_to);
      if (!got) return std::move(got).error().wrap("read " + shown(seg.path));
      window.resize(had + *got);
      if (*got < more) {
        seg.bytes = read_to + *got;  // the file shrank under us: what is there is all
        continue;
      }
    }
    const std::string_view rest = std::string_view(window).substr(pos);
    const record::ParsedRecord r = record::parse_record(rest, entry);
    if (r.status == record::Status::Incomplete) {
      need = r.bytes;
      continue;
    }
    if (r.status == record::Status::Bad || entry.time_us < seg.first_us ||
        (out.last && entry.time_us <= out.last->time_us)) {
      break;
    }
    const std::uint64_t offset = window_at + pos;
    seg.note_record(offset, entry.time_us, r.bytes);
    if (entry.kind == Entry::Kind::Message && entry.seq) out.seqs.insert(*entry.seq);
    entry.events.clear();
    out.last = entry;
    pos += r.bytes;
    need = record::kHeadBytes;
  }
  out.good_end = window_at + pos;
  return out;
}

// Works out where the upstream resumes from the newest segment's scan.
std::optional<std::int64_t> resume_seq(const Scanned& newest, bool same_url,
                                       std::optional<std::int64_t> cursor_seq) {
  if (!same_url || !newest.last || newest.last->kind != Entry::Kind::Message || !newest.last->seq) {
    return std::nullopt;
  }
  const std::int64_t seq = *newest.last->seq;
  if (!cursor_seq || newest.seqs.contains(*cursor_seq) || seq > *cursor_seq) return seq;
  return std::nullopt;
}

}  // namespace

Log::State::~State() {
  if (fd >= 0) ::close(fd);
  if (lock_fd >= 0) ::close(lock_fd);
}

Result<void> Log::State::load(std::vector<SegmentFile> listed,
                              std::optional<std::int64_t> cursor_seq) {
  Recovered& rec = recovered;
  lost_before_oldest = !listed.empty();
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const bool newest = i + 1 == listed.size();
    Segment seg;
    seg.first_us = listed[i].first_us;
    seg.path = std::move(listed[i].path);
    Fd fd(::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      return os_error(errno).wrap("open " + shown(seg.path));
    }
    seg.bytes = static_cast<std::uint64_t>(st.st_size);
    std::string head(
        std::min<std::uint64_t>(seg.bytes, record::kSegmentHeaderFixedBytes + record::kMaxUrlBytes),
        '\0');
    Result<std::size_t> got = read_at(fd.get(), head.data(), head.size(), 0);
    if (!got) return std::move(got).error().wrap("read " + shown(seg.path));
    head.resize(*got);
    record::ParsedHeader h = record::parse_segment_header(head);
    if (h.status == record::Status::Incomplete && newest) {
      if (::unlink(seg.path.c_str()) != 0) {
        return os_error(errno).wrap("delete the torn segment " + shown(seg.path));
      }
      rec.torn_bytes += seg.bytes;
      continue;
    }
    if (h.status != record::Status::Ok) {
      return Error("the event log segment " + shown(seg.path) + " has a damaged header");
    }
    seg.data_offset = h.bytes;
    seg.indexed_to = h.bytes;
    urls.push_back(std::move(h.url));
    segments.push_back(std::move(seg));
  }

  Scanned newest;
  while (!segments.empty()) {
    Segment& seg = segments.back();
    Result<Scanned> scanned = scan_segment(seg);
    if (!scanned) return std::move(scanned).error();
    if (scanned->good_end < seg.bytes) {
      if (::truncate(seg.path.c_str(), static_cast<off_t>(scanned->good_end)) != 0) {
        return os_error(errno).wrap("cut the torn tail of " + shown(seg.path));
      }
      rec.torn_bytes += seg.bytes - scanned->good_end;
      seg.bytes = scanned->good_end;
    }
    if (scanned->last) {
      seg.last_us = scanned->last->time_us;
      newest = std::move(*scanned);
      break;
    }
    // Nothing whole in it: it holds no entry, and goes.
    if (::unlink(seg.path.c_str()) != 0) {
      return os_error(errno).wrap("delete the empty segment " + shown(seg.path));
    }
    segments.pop_back();
    urls.pop_back();
  }

  for (Segment& seg : segments) {
    seg.ordinal = next_ordinal++;
    stats.bytes += seg.bytes;
  }
  stats.segments = segments.size();
  if (!segments.empty()) {
    stats.oldest_time_us = segments.front().first_us;
    rec.last_time_us = newest.last->time_us;
    rec.resume_seq = resume_seq(newest, urls.back() == url, cursor_seq);
  }
  rec.segments = stats.segments;
  rec.bytes = stats.bytes;
  written_us = rec.last_time_us;
  appended_us = rec.last_time_us;
  return {};
}

Result<std::unique_ptr<Log>> Log::open(Settings settings, std::string upstream_url,
                                       std::optional<std::int64_t> cursor_seq) {
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->url = std::move(upstream_url);
  const fs::path& dir = state->settings.path;
  KX_TRY(make_directory(dir));
  Result<int> lock = take_lock(dir);
  if (!lock) return std::move(lock).error();
  state->lock_fd = *lock;
  Result<std::vector<SegmentFile>> listed = list_segments(dir);
  if (!listed) return std::move(listed).error();
  KX_TRY(check_format(dir, !listed->empty()));
  KX_TRY(state->load(std::move(*listed), cursor_seq));
  return std::unique_ptr<Log>(new Log(std::move(state)));
}

Log::Log(std::unique_ptr<State> state) : state_(std::move(state)) {}

Log::~Log() {
  if (!state_->buffer.empty() && !state_->failing) (void)write();
}

const Recovered& Log::recovered() const { return state_->recovered; }

void Log::append_message(std::int64_t time_us, std::optional<std::int64_t> seq,
                         std::span<const EventEntry> events) {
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
    gap.missing_after_us = written_us.value_or(records[index].time_us - 1);
  }
  for (std::size_t k = index; k < records.size(); ++k) {
    if (!records[k].message) continue;
    gap.last_us = records[k].time_us;
    ++gap.messages;
    gap.events += records[k].events;
  }
  failing = true;
  retry_at_us = *appended_us + kRetryAfterUs;
  ++stats.write_errors;
}

void Log::State::apply_retention(bool rotated) {
  if (!appended_us || (!rotated && *appended_us < retention_at_us)) return;
  retention_at_us = *appended_us + kRetentionEveryUs;
  constexpr std::uint64_t kLongestAgeSecs = std::numeric_limits<std::int64_t>::max() / 4'000'000;
  std::optional<std::int64_t> cutoff_us;
  if (settings.max_age_secs > 0 && settings.max_age_secs <= kLongestAgeSecs) {
    cutoff_us = *appended_us - static_cast<std::int64_t>(settings.max_age_secs) * 1'000'000;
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
