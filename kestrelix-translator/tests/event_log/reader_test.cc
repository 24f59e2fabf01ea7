#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "event_log/fixture.h"
#include "event_log/log.h"
#include "event_log/record.h"

namespace kestrelix::event_log {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

std::vector<Message> numbered_from(int first, int count, std::size_t padding = 0) {
  std::vector<Message> out;
  for (int i = first; i < first + count; ++i) out.push_back(numbered(i, padding));
  return out;
}

std::vector<std::string> described_from(const std::vector<Message>& messages, std::size_t first) {
  return describe(std::vector<Message>(messages.begin() + first, messages.end()));
}

TEST(EventLogReader, StartsAfterATime) {
  const std::vector<Message> messages = numbered_from(0, 30);
  const std::int64_t first = messages.front().time_us;
  struct Case {
    std::string name;
    std::int64_t after_us;
    std::size_t from;            // the first message read
    bool missing_once_reopened;  // whether the reopened log reads a Missing entry first
  };
  const Case kCases[] = {
      {"long before the first", 0, 0, true},
      {"just before the first", first - 1, 0, false},
      {"at the first", first, 1, false},
      {"at one in the middle", messages[13].time_us, 14, false},
      {"between two", messages[13].time_us + 1, 14, false},
      {"just before one", messages[20].time_us - 1, 20, false},
      {"at the last", messages.back().time_us, 30, false},
      {"after the last", messages.back().time_us + kSecondUs, 30, false},
  };
  test::TempDir dir;
  const Settings s = settings_in(dir, 400);
  std::unique_ptr<Log> log = open_log(s);
  write_each(*log, messages);
  ASSERT_GT(log->stats().segments, 5u);
  for (bool reopened : {false, true}) {
    if (reopened) {
      log.reset();
      log = open_log(s);
    }
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name + (reopened ? ", reopened" : ""));
      std::vector<std::string> want = described_from(messages, c.from);
      if (reopened && c.missing_once_reopened)
        want.insert(want.begin(), missing(first, c.after_us));
      Reader reader = log->read_after(c.after_us);
      EXPECT_EQ(read_all(reader, 150), want);
    }
  }
}

TEST(EventLogReader, FollowsTheWriter) {
  const std::vector<Message> messages = numbered_from(0, 20);
  test::TempDir dir;
  const Settings s = settings_in(dir, 300);
  std::unique_ptr<Log> log = open_log(s);
  Reader reader = log->read_after(0);
  EXPECT_EQ(read_all(reader), std::vector<std::string>{});  // nothing held yet
  write_each(*log, {messages[0], messages[1]});
  EXPECT_EQ(read_all(reader),
            (std::vector<std::string>{describe(messages[0]), describe(messages[1])}));

  append(*log, messages[2]);
  EXPECT_EQ(read_all(reader), std::vector<std::string>{});  // buffered, not written
  ASSERT_TRUE(log->write());
  EXPECT_EQ(read_all(reader), std::vector<std::string>{describe(messages[2])});

  // On through several new segments.
  const std::vector<Message> rest(messages.begin() + 3, messages.end());
  write_each(*log, rest);
  ASSERT_GT(log->stats().segments, 3u);
  EXPECT_EQ(read_all(reader), describe(rest));
  EXPECT_EQ(reader.position_us(), messages.back().time_us);
}

// The first entry a reader after each message's time reads.
void expect_each_start(const Log& log, const std::vector<Message>& messages) {
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    Reader reader = log.read_after(messages[i].time_us);
    Result<Batch> batch = reader.next(1);
    ASSERT_TRUE(batch);
    ASSERT_FALSE(batch->entries.empty()) << "after message " << i;
    ASSERT_EQ(describe(batch->entries[0]), describe(messages[i + 1])) << "after message " << i;
  }
}

TEST(EventLogReader, FindsItsPlaceInALargeSegment) {
  // About 3 MiB in the first segment: its sparse index has points to start from.
  const std::vector<Message> messages = numbered_from(0, 1000, 1000);
  test::TempDir dir;
  const Settings s = settings_in(dir);
  std::unique_ptr<Log> log = open_log(s);
  for (const Message& m : messages) append(*log, m);
  ASSERT_TRUE(log->write());
  {
    SCOPED_TRACE("indexed while written");
    expect_each_start(*log, messages);
  }
  // Opened again with a newer segment after it, the segment is not scanned
  // at open: a reader finds its place without the index, and the index its
  // reading fills in then serves the others.
  log.reset();
  write_each(*open_log(s), {numbered(2000)});
  log = open_log(s);
  std::vector<std::string> want = described_from(messages, 501);
  want.push_back(describe(numbered(2000)));
  Reader reader = log->read_after(messages[500].time_us);
  EXPECT_EQ(read_all(reader, 64 << 10), want);
  {
    SCOPED_TRACE("indexed while read");
    expect_each_start(*log, messages);
  }
}

TEST(EventLogReader, GoesPastADamagedRecordInAnOlderSegment) {
  const std::vector<Message> messages = numbered_from(0, 30);
  test::TempDir dir;
  const Settings s = settings_in(dir, 400);
  write_each(*open_log(s), messages);
  const std::vector<fs::path> files = segment_files(s);
  ASSERT_GT(files.size(), 3u);
  // A byte in the body of the first segment's second record.
  std::string bytes = test::read_file(files[0]);
  const std::size_t first_record = record::segment_header(kUrl).size();
  const std::size_t second_record =
      first_record + record::record_bytes(std::string_view(bytes).substr(first_record));
  ASSERT_LT(second_record + 12, bytes.size());
  bytes[second_record + 12] ^= 0x40;
  write_bytes(files[0], bytes);

  std::unique_ptr<Log> log = open_log(s);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->recovered().torn_bytes, 0u);  // older segments are not scanned at open
  const std::int64_t second_segment_us = std::stoll(files[1].stem().string());
  std::size_t resumed = 0;
  while (messages[resumed].time_us < second_segment_us) ++resumed;
  std::vector<std::string> want = {describe(messages[0]),
                                   missing(second_segment_us, messages[0].time_us)};
  for (const std::string& line : described_from(messages, resumed)) want.push_back(line);
  Reader reader = log->read_after(messages[0].time_us - 1);
  EXPECT_EQ(read_all(reader), want);
}

// One message a segment, messages a second apart.
Settings one_message_a_segment(const test::TempDir& dir, std::uint64_t max_bytes,
                               std::uint64_t max_age_secs) {
  Settings s = settings_in(dir, 1);
  s.max_bytes = max_bytes;
  s.max_age_secs = max_age_secs;
  return s;
}

TEST(EventLogRetention, BySize) {
  test::TempDir dir;
  const Settings s = one_message_a_segment(dir, 1000, 0);
  std::unique_ptr<Log> log = open_log(s);
  const std::vector<Message> messages = numbered_from(0, 30);
  std::vector<std::uintmax_t> sizes;
  for (const Message& m : messages) {
    write_each(*log, {m});
    sizes.push_back(fs::file_size(segment_files(s).back()));
  }
  // As many of the newest segments as fit.
  std::size_t held = 0;
  std::uintmax_t bytes = 0;
  while (held < sizes.size() && bytes + sizes[sizes.size() - 1 - held] <= s.max_bytes) {
    bytes += sizes[sizes.size() - 1 - held];
    ++held;
  }
  ASSERT_GT(held, 1u);
  ASSERT_LT(held, messages.size());
  const Stats stats = log->stats();
  EXPECT_EQ(stats.segments, held);
  EXPECT_EQ(stats.bytes, bytes);
  EXPECT_EQ(stats.segments_deleted, messages.size() - held);
  EXPECT_EQ(segment_files(s).size(), held);
  const std::size_t oldest = messages.size() - held;
  EXPECT_EQ(stats.oldest_time_us, messages[oldest].time_us);

  std::vector<std::string> want = described_from(messages, oldest);
  want.insert(want.begin(), missing(messages[oldest].time_us, 0));
  Reader reader = log->read_after(0);
  EXPECT_EQ(read_all(reader), want);
}

TEST(EventLogRetention, ByAge) {
  struct Case {
    std::string name;
    std::uint64_t max_age_secs;
    std::size_t held, held_after_reopen;  // segments
  };
  const Case kCases[] = {
      {"five seconds", 5, 6, 6},
      {"no limit", 0, 21, 22},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const Settings s = one_message_a_segment(dir, std::uint64_t{1} << 40, c.max_age_secs);
    std::unique_ptr<Log> log = open_log(s);
    write_each(*log, numbered_from(0, 21));
    EXPECT_EQ(log->stats().segments, c.held);
    EXPECT_EQ(log->stats().oldest_time_us, numbered(21 - c.held).time_us);
    // Opened again, the older segments' last times are not known: the next
    // segment's first time bounds them.
    log.reset();
    log = open_log(s);
    write_each(*log, {numbered(21)});
    EXPECT_EQ(log->stats().segments, c.held_after_reopen);
    EXPECT_EQ(segment_files(s).size(), c.held_after_reopen);
    EXPECT_EQ(log->stats().oldest_time_us, numbered(22 - c.held_after_reopen).time_us);
  }
}

TEST(EventLogRetention, ByAgeBetweenRotations) {
  // Segments of a few messages: most writes start no segment, and age still
  // deletes within a second of appended time.
  test::TempDir dir;
  Settings s = settings_in(dir, 600);
  s.max_age_secs = 2;
  std::unique_ptr<Log> log = open_log(s);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    write_each(*log, {numbered(i)});
    const std::vector<fs::path> files = segment_files(s);
    if (files.size() < 2) continue;
    // Messages are a second apart: the oldest segment's last is a second
    // before the next one's first.
    const std::int64_t oldest_last_us = std::stoll(files[1].stem().string()) - kSecondUs;
    EXPECT_GE(oldest_last_us, numbered(i).time_us - 2 * kSecondUs);
  }
  EXPECT_GT(log->stats().segments_deleted, 0u);
}

TEST(EventLogRetention, ReadersSeeWhatWentMissing) {
  test::TempDir dir;
  const Settings s = one_message_a_segment(dir, std::uint64_t{1} << 40, 5);
  std::unique_ptr<Log> log = open_log(s);
  const std::vector<Message> messages = numbered_from(0, 21);
  write_each(*log, {messages[0], messages[1]});
  // One reader inside the first segment, its file open; one not started.
  Reader inside = log->read_after(0);
  Result<Batch> batch = inside.next(1);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->entries.size(), 1u);
  Reader waiting = log->read_after(messages[1].time_us - 1);

  write_each(*log, std::vector<Message>(messages.begin() + 2, messages.end()));
  ASSERT_EQ(log->stats().oldest_time_us, messages[15].time_us);

  // The first serves its open file to the end, then finds the next segments gone.
  std::vector<std::string> want = {missing(messages[15].time_us, messages[0].time_us)};
  for (const std::string& line : described_from(messages, 15)) want.push_back(line);
  EXPECT_EQ(read_all(inside), want);
  want[0] = missing(messages[15].time_us, messages[1].time_us - 1);
  EXPECT_EQ(read_all(waiting), want);
}

}  // namespace
}  // namespace kestrelix::event_log
