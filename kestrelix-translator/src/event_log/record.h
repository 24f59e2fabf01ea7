// The bytes of the event log's segment files: the segment header and the
// records (messages and gaps), written and read back. The layout is set out
// at the top of log.cc. Reading takes bytes that may be damaged or hostile:
// every length is checked against the bytes there before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "event_log/log.h"

namespace kestrelix::event_log::record {

// A record's head: the body's length, then the body's CRC-32C.
inline constexpr std::size_t kHeadBytes = 8;
// A segment header without its URL: magic, version, URL length, CRC-32C.
inline constexpr std::size_t kSegmentHeaderFixedBytes = 20;
// The longest upstream URL a segment header holds.
inline constexpr std::size_t kMaxUrlBytes = 64 << 10;

// The segment header for `url` (cut to kMaxUrlBytes).
std::string segment_header(std::string_view url);

enum class Status : std::uint8_t {
  Ok,
  Incomplete,  // the bytes end before the header or record does
  Bad,         // a check failed: not a header or record this version wrote
};

struct ParsedHeader {
  Status status = Status::Bad;
  std::string url;
  std::size_t bytes = 0;  // Ok: the header's length
};
// Reads the segment header at the front of `bytes`.
ParsedHeader parse_segment_header(std::string_view bytes);

// Appends a message's record, each payload framed.
void append_message(std::string& out, std::int64_t time_us, std::optional<std::int64_t> seq,
                    std::span<const NewEvent> events);
// Appends a gap's record.
void append_gap(std::string& out, std::int64_t time_us, std::int64_t missing_after_us,
                std::uint64_t missed_messages, std::uint64_t missed_events);

struct ParsedRecord {
  Status status = Status::Bad;
  // Ok: the record's length. Incomplete: the length the whole record needs,
  // when its head is there, else kHeadBytes.
  std::size_t bytes = kHeadBytes;
};
// Reads the record at the front of `bytes` into `entry` (a Message or a
// Gap; its views point into `bytes`). The checksum and the body's structure
// are both checked; `entry` is meaningful only when the result is Ok.
ParsedRecord parse_record(std::string_view bytes, Entry& entry);

// The length of the record at the front of `bytes` by its head, when the
// head is there, else kHeadBytes.
std::size_t record_bytes(std::string_view bytes);

}  // namespace kestrelix::event_log::record
