// What the event log's tests share: messages that own their bytes, a log in a
// temporary directory, and entries read back as one line of text each, so a
// failed comparison shows the entries themselves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_log/log.h"
#include "kestrelix/bytes.h"
#include "kestrelix/testing/files.h"
#include "kestrelix/testing/temp_dir.h"

namespace kestrelix::event_log::fixture {

inline constexpr std::string_view kUrl = "wss://relay.example/xrpc/subscribe";
inline constexpr std::int64_t kSecondUs = 1'000'000;
// A time well after the epoch, so that segment names look like real ones.
inline constexpr std::int64_t kBaseUs = 1'700'000'000'000'000;

struct OwnedEvent {
  decode::EventKind kind = decode::EventKind::Commit;
  std::string did, collection, frame;
  std::uint32_t index = 0;  // among its message's events before a filter
};

struct Message {
  std::int64_t time_us = 0;
  std::optional<std::int64_t> seq;
  std::vector<OwnedEvent> events;
};

// A frame as subscribers get it: the payload's length, then the payload.
inline std::string frame_of(std::string_view json) {
  std::string out;
  append_u32_le(out, static_cast<std::uint32_t>(json.size()));
  out += json;
  return out;
}

// A commit event of `did` whose frame carries `n` and `padding` filler bytes.
inline OwnedEvent commit(std::string did, int n, std::size_t padding = 0) {
  return {
      decode::EventKind::Commit, std::move(did), "app.example.post",
      frame_of("{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(padding, 'x') + "\"}")};
}
inline OwnedEvent identity(std::string did) {
  return {decode::EventKind::Identity, did, "", frame_of("{\"identity\":\"" + did + "\"}")};
}

// Message i of a plain sequence: a second apart, seq i, i % 4 events.
inline Message numbered(int i, std::size_t padding = 0) {
  Message m{kBaseUs + i * kSecondUs, i, {}};
  for (int k = 0; k < i % 4; ++k) {
    m.events.push_back(commit("did:example:alice", i, padding));
    m.events.back().index = static_cast<std::uint32_t>(2 * k + 1);  // as if a filter took some
  }
  return m;
}

// The message's events as a reader gives them back.
inline std::vector<EventEntry> views(const Message& m) {
  std::vector<EventEntry> out;
  for (const OwnedEvent& e : m.events) {
    out.push_back({e.kind, e.did, e.collection, e.frame, e.index});
  }
  return out;
}

inline void append(Log& log, const Message& m) {
  std::vector<NewEvent> events;
  for (const OwnedEvent& e : m.events) {
    events.push_back({e.kind, e.did, e.collection, std::string_view(e.frame).substr(4), e.index});
  }
  log.append_message(m.time_us, m.seq, events);
}

// Appends and writes each message in turn.
inline void write_each(Log& log, const std::vector<Message>& messages) {
  for (const Message& m : messages) {
    append(log, m);
    Result<void> written = log.write();
    ASSERT_TRUE(written) << written.error().message();
  }
}

inline std::string describe(const Entry& e) {
  switch (e.kind) {
    case Entry::Kind::Message: {
      std::string out = "message " + std::to_string(e.time_us) + " seq " +
                        (e.seq ? std::to_string(*e.seq) : "-") + " [";
      for (const EventEntry& ev : e.events) {
        out += std::string(decode::label(ev.kind)) + " #" + std::to_string(ev.index) + " " +
               std::string(ev.did) + " " + std::string(ev.collection) + " " +
               std::string(ev.frame) + ";";
      }
      return out + "]";
    }
    case Entry::Kind::Gap:
      return "gap " + std::to_string(e.time_us) + " after " + std::to_string(e.missing_after_us) +
             " messages " + std::to_string(e.missed_messages) + " events " +
             std::to_string(e.missed_events);
    case Entry::Kind::Missing:
      return "missing " + std::to_string(e.time_us) + " after " +
             std::to_string(e.missing_after_us);
  }
  return "?";
}

inline std::string describe(const Message& m) {
  Entry e;
  e.time_us = m.time_us;
  e.seq = m.seq;
  e.events = views(m);
  return describe(e);
}
inline std::vector<std::string> describe(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(describe(m));
  return out;
}
inline std::string missing(std::int64_t time_us, std::int64_t after_us) {
  return "missing " + std::to_string(time_us) + " after " + std::to_string(after_us);
}

// Every entry the reader has now, read `max_bytes` at a time. The batches are
// all kept until the end and described only then, so that a view into a
// block freed too early shows.
inline std::vector<std::string> read_all(Reader& reader, std::size_t max_bytes = 1 << 20) {
  std::vector<Batch> batches;
  for (int calls = 0; calls < 100000; ++calls) {
    Result<Batch> batch = reader.next(max_bytes);
    if (!batch) {
      ADD_FAILURE() << batch.error().message();
      break;
    }
    if (batch->entries.empty()) break;
    batches.push_back(std::move(*batch));
  }
  std::vector<std::string> out;
  for (const Batch& b : batches) {
    for (const Entry& e : b.entries) out.push_back(describe(e));
  }
  return out;
}

inline Settings settings_in(const test::TempDir& dir, std::uint64_t segment_bytes = 64 << 20) {
  return Settings{dir / "log", std::uint64_t{1} << 40, 0, segment_bytes};
}

inline std::unique_ptr<Log> open_log(const Settings& s, std::string_view url = kUrl,
                                     std::optional<std::int64_t> cursor_seq = std::nullopt) {
  Result<std::unique_ptr<Log>> log = Log::open(s, std::string(url), cursor_seq);
  if (!log) {
    ADD_FAILURE() << log.error().message();
    return nullptr;
  }
  return std::move(*log);
}

// The segment files of the log, oldest first.
inline std::vector<std::filesystem::path> segment_files(const Settings& s) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(s.path)) {
    if (entry.path().extension() == ".seg") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kestrelix::event_log::fixture
