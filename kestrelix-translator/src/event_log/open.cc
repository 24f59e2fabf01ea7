// Opening the event log: the directory, its lock and format, the segments'
// names and headers, and the recovery of the newest segment, whose torn tail
// is cut. The layout of the files is set out at the top of log.cc.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "event_log/file.h"
#include "event_log/log.h"
#include "event_log/log_state.h"
#include "event_log/record.h"
#include "small_file.h"

namespace kestrelix::event_log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::size_t kSegmentNameDigits = 20;
constexpr std::size_t kScanChunkBytes = std::size_t{1} << 20;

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
  if (ec != std::errc() || p != end ||
      v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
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

// Makes FORMAT name the format this version writes: a reader sees the old
// text or the new, never a part of one.
Result<void> write_format(const fs::path& dir) {
  const fs::path path = dir / "FORMAT";
  const fs::path temp = dir / "FORMAT.tmp";
  std::string text(kFormat);
  text += '\n';
  Result<void, ReplaceError> replaced = replace_file(path, temp, text, 0644);
  if (!replaced) return std::move(replaced).error().wrap(shown(temp), "create " + shown(path));
  return {};
}

Result<void> check_format(const fs::path& dir, bool has_segments) {
  const fs::path path = dir / "FORMAT";
  Result<std::optional<std::string>> text = read_regular_file(path, ErrnoNumber::Omitted);
  if (!text) return std::move(text).error().wrap("read " + shown(path));
  if (!text->has_value()) {
    if (has_segments) {
      return log_error(dir,
                       "has segments but no FORMAT; this version reads " + std::string(kFormat));
    }
    return write_format(dir);
  }
  const std::string_view found = **text;
  const std::string_view line = found.substr(0, found.find('\n'));
  // The records appended from now on are indexed: a version that reads only
  // the older format must refuse the log rather than take them for damage.
  if (line == kFormatWithoutIndexes) return write_format(dir);
  if (line != kFormat) {
    return log_error(
        dir, "has format " + printable(line) + "; this version reads " + std::string(kFormat));
  }
  return {};
}

// What the scan of the newest segment found.
struct Scanned {
  std::uint64_t good_end = 0;  // whole records end here
  std::optional<Entry> last;   // its events are not kept
  std::unordered_set<std::int64_t> seqs;
  std::optional<std::int64_t> last_seq;  // of the newest message that has one
  bool gap_after_last_seq = false;       // a gap was recorded after that message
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
    if (entry.kind == Entry::Kind::Message && entry.seq) {
      out.seqs.insert(*entry.seq);
      out.last_seq = entry.seq;
      out.gap_after_last_seq = false;
    } else if (entry.kind == Entry::Kind::Gap) {
      out.gap_after_last_seq = true;
    }
    entry.events.clear();
    out.last = entry;
    pos += r.bytes;
    need = record::kHeadBytes;
  }
  out.good_end = window_at + pos;
  return out;
}

// Works out where the upstream resumes from the scan of the newest segment
// that holds a seq.
// Messages without a seq after the last with one change nothing; a gap
// recorded after it means messages were published unlogged, which only the
// cursor file may know.
std::optional<std::int64_t> resume_seq(const Scanned& newest, bool same_url,
                                       std::optional<std::int64_t> cursor_seq) {
  if (!same_url || !newest.last_seq || newest.gap_after_last_seq) return std::nullopt;
  const std::int64_t seq = *newest.last_seq;
  if (!cursor_seq || newest.seqs.contains(*cursor_seq) || seq > *cursor_seq) return seq;
  return std::nullopt;
}

// Reads the header of each segment found, oldest first. A newest segment
// whose header is cut short is a torn one: it goes. Any other bad header
// is damage the log cannot go past.
Result<void> read_headers(std::vector<SegmentFile> found, std::deque<Segment>& segments,
                          std::vector<std::string>& urls, std::uint64_t& torn_bytes) {
  for (std::size_t i = 0; i < found.size(); ++i) {
    Segment seg;
    seg.first_us = found[i].first_us;
    seg.path = std::move(found[i].path);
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
    if (h.status == record::Status::Incomplete && i + 1 == found.size()) {
      if (::unlink(seg.path.c_str()) != 0) {
        return os_error(errno).wrap("delete the torn segment " + shown(seg.path));
      }
      torn_bytes += seg.bytes;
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
  return {};
}

// Scans the newest segment and cuts its torn tail; a segment left with no
// whole record goes, and the one before it is the newest. What the scan of
// the segment that stays newest found; nothing when no segment is left.
Result<Scanned> recover_newest(std::deque<Segment>& segments, std::vector<std::string>& urls,
                               std::uint64_t& torn_bytes) {
  while (!segments.empty()) {
    Segment& seg = segments.back();
    Result<Scanned> scanned = scan_segment(seg);
    if (!scanned) return std::move(scanned).error();
    if (scanned->good_end < seg.bytes) {
      if (::truncate(seg.path.c_str(), static_cast<off_t>(scanned->good_end)) != 0) {
        return os_error(errno).wrap("cut the torn tail of " + shown(seg.path));
      }
      torn_bytes += seg.bytes - scanned->good_end;
      seg.bytes = scanned->good_end;
    }
    if (scanned->last) {
      seg.last_us = scanned->last->time_us;
      return scanned;
    }
    if (::unlink(seg.path.c_str()) != 0) {
      return os_error(errno).wrap("delete the empty segment " + shown(seg.path));
    }
    segments.pop_back();
    urls.pop_back();
  }
  return Scanned{};
}

}  // namespace

Result<void> Log::State::load(std::vector<SegmentFile> found,
                              std::optional<std::int64_t> cursor_seq) {
  lost_before_oldest = !found.empty();
  std::vector<std::string> urls;
  KX_TRY(read_headers(std::move(found), segments, urls, recovered.torn_bytes));
  Result<Scanned> newest = recover_newest(segments, urls, recovered.torn_bytes);
  if (!newest) return std::move(newest).error();

  for (Segment& seg : segments) {
    seg.ordinal = next_ordinal++;
    stats.bytes += seg.bytes;
  }
  stats.segments = segments.size();
  if (!segments.empty()) {
    stats.oldest_time_us = segments.front().first_us;
    recovered.last_time_us = newest->last->time_us;
    // A newest segment of messages without a seq (a relay's notice just
    // after a start, then a crash) says nothing of where the upstream
    // stands: the newest seq is in an older segment from the same upstream.
    Scanned from = std::move(*newest);
    std::size_t at = segments.size() - 1;
    while (!from.last_seq && !from.gap_after_last_seq && at > 0 && urls[at - 1] == urls.back()) {
      Result<Scanned> older = scan_segment(segments[--at]);
      if (!older) return std::move(older).error();
      from = std::move(*older);
    }
    recovered.resume_seq = resume_seq(from, urls.back() == url, cursor_seq);
  }
  recovered.segments = stats.segments;
  recovered.bytes = stats.bytes;
  written_us = recovered.last_time_us;
  appended_us = recovered.last_time_us;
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

}  // namespace kestrelix::event_log
