/*
 * Writes and reads the byte records of the event log. On the writing side a record is sized first,
 * start_record grows the string by that much, Out fills the body, and finish_record then derives
 * the length and checksum from the bytes in place. On the reading side parse_record checks length
 * and checksum before it decodes a field, and In keeps each later read inside the body. Writer and
 * reader must agree on field order and widths, so a change to one side needs the same change on
 * the other.
 */
#include "event_log/record.h"

#include <bit>
#include <cstring>

#include "event_log/crc32c.h"

namespace kestrelix::event_log::record {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the log's integers are little-endian and copied as they are in memory");

constexpr char kMagic[8] = {'\x89', 'K', 'X', 'E', 'L', 'O', 'G', '\n'};
constexpr std::uint32_t kVersion = 1;

constexpr std::uint8_t kTypeMessage = 0;
constexpr std::uint8_t kTypeGap = 1;
constexpr std::uint8_t kFlagHasSeq = 1;
constexpr std::uint8_t kFlagIndexed = 2;
// parse_record refuses a record with any other bit set, so a new flag has to be added here before
// it can be read back.
constexpr std::uint8_t kKnownFlags = kFlagHasSeq | kFlagIndexed;

// time, type, flags, seq.
constexpr std::size_t kCommonBytes = 8 + 1 + 1 + 8;
constexpr std::size_t kGapBytes = kCommonBytes + 8 + 8 + 8;
// kind, frame length, DID length, collection length; index when indexed.
constexpr std::size_t kEventFixedBytes = 1 + 4 + 4 + 4;
// Counted only for records flagged kFlagIndexed; parse_message also reads records without the
// flag, whose events are 13 fixed bytes instead of 17.
constexpr std::size_t kIndexBytes = 4;
// A frame's length prefix.
constexpr std::size_t kFrameLengthBytes = 4;

// Copies integers into a buffer sized beforehand.
class Out {
 public:
  // Nothing here checks bounds: the caller's size sum must match the puts exactly.
  explicit Out(char* p) : p_(p) {}
  template <class T>
  void put(T v) {
    // The width written is that of T, which is why callers cast sizes to uint32_t first; a bare
    // size_t would take eight bytes on a 64-bit build and shift every field after it.
    std::memcpy(p_, &v, sizeof v);
    p_ += sizeof v;
  }
  void put(std::string_view s) {
    if (s.empty()) return;  // an empty view's data may be null, which memcpy must not get
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

 private:
  char* p_;
};

// Takes integers and byte runs off the front of a body, refusing to go past its end.
class In {
 public:
  explicit In(std::string_view s) : s_(s) {}
  template <class T>
  bool get(T& v) {
    // A failed read leaves both `v` and the position as they were.
    if (s_.size() < sizeof v) return false;
    std::memcpy(&v, s_.data(), sizeof v);
    s_.remove_prefix(sizeof v);
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    if (s_.size() < n) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool skip(std::size_t n) {
    if (s_.size() < n) return false;
    s_.remove_prefix(n);
    return true;
  }
  std::size_t remaining() const { return s_.size(); }

 private:
  std::string_view s_;
};

// Copies instead of casting the pointer, since a record can start at any offset and `p` need not
// be aligned. The caller must already know that sizeof(T) bytes are there.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Makes room for a record of `body_bytes`, returning where its body goes.
char* start_record(std::string& out, std::size_t body_bytes, std::size_t* head_at) {
  *head_at = out.size();
  // The resize may move the buffer, so the body pointer is taken after it and holds only until
  // `out` grows again. The head is handed back as an offset for the same reason.
  out.resize(out.size() + kHeadBytes + body_bytes);
  return out.data() + *head_at + kHeadBytes;
}

// Takes everything after the head as the body, so it must run once the body is filled and before
// anything else is appended to `out`.
void finish_record(std::string& out, std::size_t head_at) {
  const std::size_t body_bytes = out.size() - head_at - kHeadBytes;
  const std::string_view body(out.data() + head_at + kHeadBytes, body_bytes);
  Out head(out.data() + head_at);
  head.put(static_cast<std::uint32_t>(body_bytes));
  head.put(crc32c(body));
}

void put_common(Out& o, std::int64_t time_us, std::uint8_t type, std::uint8_t flags,
                std::optional<std::int64_t> seq) {
  o.put(time_us);
  o.put(type);
  // The flag tells a real sequence number of 0 from an absent one, which is also stored as 0.
  o.put(static_cast<std::uint8_t>(flags | (seq ? kFlagHasSeq : 0)));
  o.put(seq.value_or(0));
}

// The fixed parts and names of the events come first, then their frames in
// one run: a first pass checks the names and sums the frames' lengths, a
// second hands out the frames.
bool parse_message(In& in, Entry& entry, bool indexed) {
  const std::size_t fixed_bytes = kEventFixedBytes + (indexed ? kIndexBytes : 0);
  std::uint32_t count = 0;
  // Bounds the count before the resize, so a bogus count cannot ask for a huge allocation: with
  // 100 bytes left and 17 per event, at most 5 pass. Dividing avoids the overflow that multiplying
  // the count could bring.
  if (!in.get(count) || count > in.remaining() / fixed_bytes) return false;
  entry.events.resize(count);
  // A copy of the position, so the second pass can reread the fixed parts while `in` moves on to
  // the frames.
  In fixed = in;
  // 64 bits hold the sum of any 32-bit count of 32-bit lengths without wrapping.
  std::uint64_t frame_total = 0;
  std::uint32_t position = 0;
  for (EventEntry& e : entry.events) {
    std::uint8_t kind = 0;
    std::uint32_t frame_bytes = 0, did_bytes = 0, collection_bytes = 0;
    in.get(kind);
    // Without stored indexes an event's index is its position in the message.
    e.index = position++;
    if (indexed) in.get(e.index);
    in.get(frame_bytes);
    in.get(did_bytes);
    // Checking the last read is enough: when an earlier one runs short, too few bytes remain for
    // this one as well.
    if (!in.get(collection_bytes)) return false;
    if (kind > static_cast<std::uint8_t>(decode::EventKind::Account)) return false;
    e.kind = static_cast<decode::EventKind>(kind);
    if (!in.take(did_bytes, e.did) || !in.take(collection_bytes, e.collection)) return false;
    frame_total += frame_bytes;
  }
  // The frames must fill the rest of the body exactly, which rules out trailing bytes and means no
  // take in the second pass can fail.
  if (frame_total != in.remaining()) return false;
  for (EventEntry& e : entry.events) {
    std::uint8_t kind = 0;
    std::uint32_t frame_bytes = 0;
    fixed.get(kind);
    if (indexed) fixed.skip(kIndexBytes);
    fixed.get(frame_bytes);
    // The 8 is the two length fields of the DID and the collection, whose values the first pass
    // already turned into views.
    fixed.skip(8 + e.did.size() + e.collection.size());
    in.take(frame_bytes, e.frame);
    // A frame goes out as it is: its length prefix must be its length.
    if (e.frame.size() < kFrameLengthBytes ||
        load<std::uint32_t>(e.frame.data()) != e.frame.size() - kFrameLengthBytes) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string segment_header(std::string_view url) {
  url = url.substr(0, kMaxUrlBytes);
  std::string out(kSegmentHeaderFixedBytes + url.size(), '\0');
  Out o(out.data());
  o.put(std::string_view(kMagic, sizeof kMagic));
  o.put(kVersion);
  o.put(static_cast<std::uint32_t>(url.size()));
  o.put(url);
  // The checksum covers all bytes before it: a 10-byte URL makes a 30-byte header, with the
  // checksum over the first 26.
  o.put(crc32c(std::string_view(out).substr(0, out.size() - 4)));
  return out;
}

ParsedHeader parse_segment_header(std::string_view bytes) {
  ParsedHeader h;
  const std::size_t fixed_before_url = sizeof kMagic + 4 + 4;
  if (bytes.size() < fixed_before_url) {
    h.status = Status::Incomplete;
    return h;
  }
  const auto url_bytes = load<std::uint32_t>(bytes.data() + sizeof kMagic + 4);
  // Tested before the length is used, so a wrong magic or an oversized URL length gives Bad and
  // not a request for more bytes.
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      load<std::uint32_t>(bytes.data() + sizeof kMagic) != kVersion || url_bytes > kMaxUrlBytes) {
    return h;
  }
  const std::size_t total = kSegmentHeaderFixedBytes + url_bytes;
  if (bytes.size() < total) {
    h.status = Status::Incomplete;
    return h;
  }
  if (load<std::uint32_t>(bytes.data() + total - 4) != crc32c(bytes.substr(0, total - 4))) {
    return h;
  }
  h.status = Status::Ok;
  h.url.assign(bytes.substr(fixed_before_url, url_bytes));
  h.bytes = total;
  return h;
}

void append_message(std::string& out, std::int64_t time_us, std::optional<std::int64_t> seq,
                    std::span<const NewEvent> events) {
  // Must add up to exactly what is put below. One event with a 20-byte DID, a 10-byte collection
  // and a 100-byte payload gives 22 + 17 + 20 + 10 + 4 + 100 = 173.
  std::size_t body_bytes = kCommonBytes + 4;
  for (const NewEvent& e : events) {
    body_bytes += kEventFixedBytes + kIndexBytes + e.did.size() + e.collection.size() +
                  kFrameLengthBytes + e.payload.size();
  }
  std::size_t head_at;
  Out o(start_record(out, body_bytes, &head_at));
  put_common(o, time_us, kTypeMessage, kFlagIndexed, seq);
  o.put(static_cast<std::uint32_t>(events.size()));
  for (const NewEvent& e : events) {
    o.put(static_cast<std::uint8_t>(e.kind));
    o.put(e.index);
    // This length includes the frame's own prefix, while the prefix written in the second loop
    // counts the payload alone.
    o.put(static_cast<std::uint32_t>(kFrameLengthBytes + e.payload.size()));
    o.put(static_cast<std::uint32_t>(e.did.size()));
    o.put(static_cast<std::uint32_t>(e.collection.size()));
    o.put(e.did);
    o.put(e.collection);
  }
  for (const NewEvent& e : events) {
    o.put(static_cast<std::uint32_t>(e.payload.size()));
    o.put(e.payload);
  }
  finish_record(out, head_at);
}

void append_gap(std::string& out, std::int64_t time_us, std::int64_t missing_after_us,
                std::uint64_t missed_messages, std::uint64_t missed_events) {
  std::size_t head_at;
  Out o(start_record(out, kGapBytes, &head_at));
  put_common(o, time_us, kTypeGap, 0, std::nullopt);
  o.put(missing_after_us);
  o.put(missed_messages);
  o.put(missed_events);
  finish_record(out, head_at);
}

ParsedRecord parse_record(std::string_view bytes, Entry& entry) {
  ParsedRecord r;
  if (bytes.size() < kHeadBytes) {
    r.status = Status::Incomplete;
    return r;
  }
  const auto body_bytes = load<std::uint32_t>(bytes.data());
  // Bad, since no body is shorter than the common fields; it also lets the four reads of those
  // fields below go unchecked.
  if (body_bytes < kCommonBytes) return r;
  r.bytes = kHeadBytes + std::size_t{body_bytes};
  if (bytes.size() < r.bytes) {
    r.status = Status::Incomplete;
    return r;
  }
  const std::string_view body = bytes.substr(kHeadBytes, body_bytes);
  if (load<std::uint32_t>(bytes.data() + 4) != crc32c(body)) return r;

  In in(body);
  std::uint8_t type = 0, flags = 0;
  std::int64_t seq = 0;
  in.get(entry.time_us);
  in.get(type);
  in.get(flags);
  in.get(seq);
  // A sequence number without its flag is refused, as put_common writes 0 there.
  if ((flags & ~kKnownFlags) != 0 || ((flags & kFlagHasSeq) == 0 && seq != 0)) return r;
  entry.seq = (flags & kFlagHasSeq) ? std::optional(seq) : std::nullopt;
  // Clears what an earlier record may have left in a reused `entry`.
  entry.events.clear();
  entry.missing_after_us = 0;
  entry.missed_messages = 0;
  entry.missed_events = 0;
  if (type == kTypeMessage) {
    entry.kind = Entry::Kind::Message;
    if (!parse_message(in, entry, (flags & kFlagIndexed) != 0)) return r;
  } else if (type == kTypeGap) {
    entry.kind = Entry::Kind::Gap;
    // A gap carries no sequence number and no indexes, and exactly 24 bytes must follow the common
    // fields.
    if (entry.seq || (flags & kFlagIndexed) != 0 || in.remaining() != kGapBytes - kCommonBytes) {
      return r;
    }
    in.get(entry.missing_after_us);
    in.get(entry.missed_messages);
    in.get(entry.missed_events);
    if (entry.missing_after_us >= entry.time_us) return r;  // a gap ends at its time
  } else {
    return r;
  }
  r.status = Status::Ok;
  return r;
}

// Reads the length field alone, with no check of its range or of the checksum, so the result can
// be larger than `bytes`.
std::size_t record_bytes(std::string_view bytes) {
  if (bytes.size() < kHeadBytes) return kHeadBytes;
  return kHeadBytes + std::size_t{load<std::uint32_t>(bytes.data())};
}

}  // namespace kestrelix::event_log::record
