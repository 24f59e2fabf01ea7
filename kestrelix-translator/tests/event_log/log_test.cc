/*
 * Tests a log kept as a directory of segment files, from its checksums up to its behaviour when
 * writes fail. The tests open a log in a temporary directory, append messages, write them out and
 * compare what a Reader returns with text lines made by describe, missing and gap. Many then
 * destroy the log, damage or handcraft its files and open it again to see what recovery reports.
 * The old log has to be destroyed before the next open, because an open log locks its directory.
 * Time is taken from the messages, not from a clock, so nothing here sleeps.
 */
#include "event_log/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "event_log/crc32c.h"
#include "event_log/fixture.h"
#include "event_log/record.h"

namespace kestrelix::event_log {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

TEST(EventLogCrc32c, KnownValuesAndBothPathsAgree) {
  struct Case {
    std::string name, data;
    std::uint32_t want;
  };
  std::string counting(32, '\0');
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<char>(i);
  const Case kCases[] = {
      {"empty", "", 0},
      {"digits", "123456789", 0xe3069283},
      {"32 zeros", std::string(32, '\0'), 0x8a9136aa},
      {"32 ones", std::string(32, '\xff'), 0x62a8ab43},
      {"counting up", counting, 0x46dd794e},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crc32c(c.data), c.want);
    EXPECT_EQ(crc32c_portable(c.data), c.want);
  }
  // Every length and alignment around the 8-byte steps and the runs taken
  // three parts at a time (3 x 64 and 3 x 256 bytes), whole and in two parts.
  std::string bytes(1700, '\0');
  // 37 is odd, so the pattern runs through 256 different byte values before it repeats.
  // Neighbouring bytes differ, and a read shifted by one byte gives another checksum.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  for (std::size_t start = 0; start < 8; ++start) {
    // 1700 bytes hold two runs of 3 x 256 (1536 bytes) and still leave a tail for the shorter
    // steps, even from start 7.
    for (std::size_t n = 0; start + n <= bytes.size(); ++n) {
      const std::string_view s = std::string_view(bytes).substr(start, n);
      const std::uint32_t whole = crc32c_portable(s);
      ASSERT_EQ(crc32c(s), whole) << start << " " << n;
      // The second argument is the checksum of the bytes before, so two chained calls must equal
      // one call over the whole. For n = 1000 the parts are 333 and 667 bytes, which also moves
      // the second part's alignment. Below n = 3 the first part is empty and its checksum is 0.
      ASSERT_EQ(crc32c(s.substr(n / 3), crc32c(s.substr(0, n / 3))), whole) << start << " " << n;
    }
  }
}

TEST(EventLogRoundTrip, ReadsBackWhatWasWritten) {
  std::vector<Message> messages;
  for (int i = 0; i < 40; ++i) messages.push_back(numbered(i));
  // Messages 5 and 6 leave the regular pattern: one has no seq, the other carries two events of
  // different kinds and dids.
  messages[5].seq.reset();
  messages[6].events = {identity("did:example:bob"), commit("did:example:carol", 6)};
  struct Case {
    std::string name;
    std::uint64_t segment_bytes;
    // The byte limit given to each read. A limit of 1 still yields a record, so a reader can't get
    // stuck on a record larger than its limit.
    std::size_t read_bytes;
    bool many_segments;
  };
  const Case kCases[] = {
      {"one segment, large reads", 64 << 20, 1 << 20, false},
      {"one segment, one record a read", 64 << 20, 1, false},
      {"small segments, large reads", 400, 1 << 20, true},
      {"small segments, small reads", 400, 100, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const Settings s = settings_in(dir, c.segment_bytes);
    std::unique_ptr<Log> log = open_log(s);
    ASSERT_TRUE(log);
    // Written in a few buffers of several messages each.
    for (std::size_t i = 0; i < messages.size(); ++i) {
      append(*log, messages[i]);
      // Writes after messages 6, 13, 20, 27 and 34, and once more after 39. Without the second
      // condition the last five messages would stay in the buffer and be absent from the reads
      // below.
      if (i % 7 == 6 || i + 1 == messages.size()) {
        ASSERT_TRUE(log->write());
      }
    }
    EXPECT_EQ(log->buffered_bytes(), 0u);
    EXPECT_EQ(log->written_time_us(), messages.back().time_us);
    const Stats stats = log->stats();
    EXPECT_EQ(stats.appended_messages, messages.size());
    EXPECT_EQ(stats.segments, segment_files(s).size());
    EXPECT_EQ(stats.segments > 1, c.many_segments);
    EXPECT_EQ(stats.oldest_time_us, messages.front().time_us);

    Reader reader = log->read_after(0);
    EXPECT_EQ(read_all(reader, c.read_bytes), describe(messages));
    EXPECT_EQ(reader.position_us(), messages.back().time_us);

    // Opened again, the log holds the same; what came before it is unknown.
    log.reset();
    // The reset has to be a separate step. In a plain assignment the new open would run while the
    // old log still held its lock, and would be refused.
    log = open_log(s);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->recovered().torn_bytes, 0u);
    EXPECT_EQ(log->recovered().segments, stats.segments);
    EXPECT_EQ(log->recovered().bytes, stats.bytes);
    Reader again = log->read_after(0);
    std::vector<std::string> want = describe(messages);
    // The reopened log can't tell whether it once held older messages, so a reader starting at 0
    // is first told of a stretch missing up to the first message's time.
    want.insert(want.begin(), missing(messages.front().time_us, 0));
    EXPECT_EQ(read_all(again, c.read_bytes), want);
  }
}

// A log of three messages in one segment, and the segment's size after the
// second.
struct ThreeMessages {
  std::vector<Message> messages = {numbered(1), numbered(2), numbered(3)};
  // Also the offset at which the third record starts, which the recovery cases use to aim their
  // damage.
  std::uint64_t two_bytes = 0;
  fs::path segment;
};

// The log is closed on return, so callers are free to change the file and open it again.
ThreeMessages write_three(const Settings& s) {
  ThreeMessages out;
  std::unique_ptr<Log> log = open_log(s);
  write_each(*log, {out.messages[0], out.messages[1]});
  out.segment = segment_files(s).at(0);
  // Has to be measured between the two writes: the file then ends exactly after the second record.
  out.two_bytes = fs::file_size(out.segment);
  write_each(*log, {out.messages[2]});
  return out;
}

TEST(EventLogRecovery, CutsATornTail) {
  test::TempDir dir;
  const Settings s = settings_in(dir);
  const ThreeMessages log3 = write_three(s);
  const std::string pristine = test::read_file(log3.segment);
  const std::size_t two = log3.two_bytes;
  struct Case {
    std::string name;
    std::size_t cut_at;               // the file is cut to this size, when below its size
    std::optional<std::size_t> flip;  // a byte flipped
    std::string appended;             // bytes added after the last record
    std::size_t kept;                 // messages left
  };
  // Offsets count from the third record: bytes 0 to 3 are its length, 4 to 7 its checksum, and the
  // body starts at 8 with the time. So two + 5 hits the checksum and two + 9 the time. The zeros
  // are a subtle case: a head of zeros means length 0 and checksum 0, which is what crc32c gives
  // for an empty body, so a matching checksum alone is not enough to accept a record.
  const Case kCases[] = {
      {"cut inside the length", two + 1, {}, "", 2},
      {"cut inside the checksum", two + 7, {}, "", 2},
      {"cut after the head", two + 8, {}, "", 2},
      {"cut inside the body", two + 30, {}, "", 2},
      {"one byte short", pristine.size() - 1, {}, "", 2},
      {"length changed", pristine.size(), two, "", 2},
      {"checksum changed", pristine.size(), two + 5, "", 2},
      {"time changed", pristine.size(), two + 9, "", 2},
      {"last byte changed", pristine.size(), pristine.size() - 1, "", 2},
      {"zeros after the last record", pristine.size(), {}, std::string(20, '\0'), 3},
      {"half a head after the last record", pristine.size(), {}, "\x10\0\0", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string damaged = pristine.substr(0, c.cut_at) + c.appended;
    // Flipping one bit is sure to change the byte, whatever it held.
    if (c.flip) damaged[*c.flip] ^= 0x01;
    write_bytes(log3.segment, damaged);
    const std::size_t want_size = c.kept == 2 ? two : pristine.size();

    std::unique_ptr<Log> log = open_log(s);
    ASSERT_TRUE(log);
    // Everything past the last good record counts as torn. The cut after the head leaves 8 such
    // bytes, the added zeros 20.
    EXPECT_EQ(log->recovered().torn_bytes, damaged.size() - want_size);
    EXPECT_EQ(log->recovered().last_time_us, log3.messages[c.kept - 1].time_us);
    EXPECT_EQ(fs::file_size(log3.segment), want_size);
    // Starting one microsecond before the first message keeps a Missing entry out of the result,
    // though the log was reopened.
    Reader reader = log->read_after(log3.messages[0].time_us - 1);
    const std::vector<Message> kept(log3.messages.begin(), log3.messages.begin() + c.kept);
    EXPECT_EQ(read_all(reader), describe(kept));
    log.reset();
    log = open_log(s);
    // Nothing is left to cut the second time, because the first open shortened the file itself.
    EXPECT_EQ(log->recovered().torn_bytes, 0u);
  }
}

TEST(EventLogRecovery, DropsANewestSegmentWhoseHeaderIsTorn) {
  test::TempDir dir;
  const Settings s = settings_in(dir);
  const ThreeMessages log3 = write_three(s);
  {
    // A second segment, cut inside its header as a crash might leave it.
    std::unique_ptr<Log> log = open_log(s);
    // An opened log doesn't continue the last segment but starts a new file with its first write,
    // hence the second segment here.
    write_each(*log, {numbered(4)});
  }
  const fs::path newest = segment_files(s).at(1);
  fs::resize_file(newest, 10);
  std::unique_ptr<Log> log = open_log(s);
  ASSERT_TRUE(log);
  // With no whole header nothing in the file can be used, so its full 10 bytes count as torn and
  // the last time comes from the segment before.
  EXPECT_EQ(log->recovered().torn_bytes, 10u);
  EXPECT_EQ(log->recovered().segments, 1u);
  EXPECT_EQ(log->recovered().last_time_us, log3.messages[2].time_us);
  EXPECT_FALSE(fs::exists(newest));
}

TEST(EventLogRecovery, ResumeSeq) {
  using Seqs = std::vector<std::optional<std::int64_t>>;
  struct Case {
    std::string name;
    std::vector<Seqs> segments;  // each written by one open of the log
    bool gap_last = false;       // a gap's record after the last message
    std::string_view url = kUrl;
    // The seq the caller had reached by its own account, if it has one.
    std::optional<std::int64_t> cursor;
    std::optional<std::int64_t> want;
  };
  // The log's newest seq is the answer if it is not behind the cursor, or if the cursor is found
  // beside it after seqs went back. With 100, 101, 5, 6, cursor 101 gives 6, while cursor 50 gives
  // nothing. Holding the cursor in an older segment is not enough: 50, 51 and then 1, 2 with
  // cursor 51 gives nothing. Messages without a seq are passed over to find an earlier one, even
  // in the segment before, but a gap as the newest entry or another upstream leaves no answer.
  const Case kCases[] = {
      {"no cursor", {{1, 2, 3}}, false, kUrl, std::nullopt, 3},
      {"another upstream", {{1, 2, 3}}, false, "wss://other.example/", std::nullopt, std::nullopt},
      {"log past the cursor", {{1, 2, 3}}, false, kUrl, 2, 3},
      {"log past a cursor it does not hold", {{5, 6}}, false, kUrl, 2, 6},
      {"log behind the cursor", {{1, 2, 3}}, false, kUrl, 10, std::nullopt},
      {"seq went back, cursor held", {{100, 101, 5, 6}}, false, kUrl, 101, 6},
      {"seq went back, cursor not held", {{100, 101, 5, 6}}, false, kUrl, 50, std::nullopt},
      {"cursor only in an older segment", {{50, 51}, {1, 2}}, false, kUrl, 51, std::nullopt},
      {"newest message without a seq", {{1, 2, std::nullopt}}, false, kUrl, {}, 2},
      {"newest segment without a seq", {{1, 2}, {std::nullopt}}, false, kUrl, {}, 2},
      {"newest segment without a seq, cursor held before",
       {{1, 2}, {std::nullopt}},
       false,
       kUrl,
       1,
       2},
      {"newest entry a gap", {{1, 2}}, true, kUrl, std::nullopt, std::nullopt},
      {"a gap then messages without a seq", {{1, 2}}, true, kUrl, 2, std::nullopt},
      {"empty log", {}, false, kUrl, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const Settings s = settings_in(dir);
    // Runs on across the segments, so times keep rising from one open to the next.
    std::int64_t t = kBaseUs;
    for (const Seqs& seqs : c.segments) {
      // Lives for one round of the loop, which gives each group its own segment and frees the lock
      // for the next open.
      std::unique_ptr<Log> log = open_log(s);
      for (std::optional<std::int64_t> seq : seqs) {
        t += kSecondUs;
        append(*log, Message{t, seq, {commit("did:example:alice", 1)}});
      }
      ASSERT_TRUE(log->write());
    }
    if (c.gap_last) {
      // The gap takes a later time than the last message, and the check of last_time_us below
      // expects that time: a gap counts as an entry there.
      t += kSecondUs;
      std::string gap;
      record::append_gap(gap, t, t - kSecondUs, 1, 1);
      const fs::path newest = segment_files(s).back();
      // Added by hand to the closed file, as no write has failed here that would make the log
      // record a gap itself.
      write_bytes(newest, test::read_file(newest) + gap);
    }
    std::unique_ptr<Log> log = open_log(s, c.url, c.cursor);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->recovered().resume_seq, c.want);
    EXPECT_EQ(log->recovered().segments, c.segments.size());
    EXPECT_EQ(log->recovered().last_time_us, c.segments.empty() ? std::nullopt : std::optional(t));
  }
}

TEST(EventLogOpen, CreatesTheDirectoryAndIgnoresOtherFiles) {
  test::TempDir dir;
  const Settings s = settings_in(dir);
  {
    std::unique_ptr<Log> log = open_log(s);
    ASSERT_TRUE(log);
    // Opening creates the directory but no segment; the first one comes with the first write.
    EXPECT_EQ(log->recovered().segments, 0u);
    write_each(*log, {numbered(1)});
  }
  EXPECT_EQ(test::read_file(s.path / "FORMAT"), "kestrelix-event-log 2\n");
  write_bytes(s.path / "notes.txt", "kept");
  // Segment names have 20 digits before the extension, so this file is not counted although it
  // ends in .seg.
  write_bytes(s.path / "123.seg", "not a segment's name");
  std::unique_ptr<Log> log = open_log(s);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->recovered().segments, 1u);
  EXPECT_EQ(test::read_file(s.path / "notes.txt"), "kept");
}

// A message record as format 1 wrote it: no flag for indexes, none stored.
std::string unindexed_record(std::int64_t time_us, std::int64_t seq,
                             const std::vector<OwnedEvent>& events) {
  std::string body;
  // Appends the value's bytes as they lie in memory. The argument's type sets the field's width,
  // which is why the calls below cast or name a type.
  const auto put = [&body](auto v) { body.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(time_us);
  put(std::uint8_t{0});
  put(std::uint8_t{1});
  put(seq);
  put(static_cast<std::uint32_t>(events.size()));
  // Each event takes 13 fixed bytes (one of kind, three lengths of four) and then its did and
  // collection.
  for (const OwnedEvent& e : events) {
    put(static_cast<std::uint8_t>(e.kind));
    put(static_cast<std::uint32_t>(e.frame.size()));
    put(static_cast<std::uint32_t>(e.did.size()));
    put(static_cast<std::uint32_t>(e.collection.size()));
    body += e.did + e.collection;
  }
  // The frames follow together after the last event's entry, so this can't be merged into the loop
  // above.
  for (const OwnedEvent& e : events) body += e.frame;
  std::string out;
  // The length counts the body alone, without the 8 bytes of the head, and the checksum covers the
  // same bytes. Both need the finished body.
  append_u32_le(out, static_cast<std::uint32_t>(body.size()));
  append_u32_le(out, crc32c(body));
  return out + body;
}

TEST(EventLogOpen, ReadsTheFormatWithoutIndexesAndMovesItOn) {
  test::TempDir dir;
  const Settings s = settings_in(dir);
  std::filesystem::create_directories(s.path);
  Message old{kBaseUs, 7, {commit("did:example:alice", 1), identity("did:example:bob")}};
  write_bytes(s.path / "FORMAT", "kestrelix-event-log 1\n");
  write_bytes(s.path / "00001700000000000000.seg",
              record::segment_header(kUrl) + unindexed_record(old.time_us, 7, old.events));
  old.events[1].index = 1;  // an old record's events are numbered in order
  const Message added = numbered(3);
  {
    std::unique_ptr<Log> log = open_log(s);
    ASSERT_TRUE(log);
    // FORMAT moves on at open, before anything new is written. The old record stays in its
    // segment, so both kinds have to be readable from here on.
    EXPECT_EQ(test::read_file(s.path / "FORMAT"), "kestrelix-event-log 2\n");
    EXPECT_EQ(log->recovered().resume_seq, 7);
    write_each(*log, {added});
  }
  std::unique_ptr<Log> log = open_log(s);
  ASSERT_TRUE(log);
  Reader reader = log->read_after(old.time_us - 1);
  EXPECT_EQ(read_all(reader), describe(std::vector<Message>{old, added}));
}

TEST(EventLogOpen, Refuses) {
  struct Case {
    std::string name;
    // Damages the log of two segments at `path`, returns the message wanted.
    std::function<std::string(const fs::path&, const std::vector<fs::path>&)> damage;
  };
  const Case kCases[] = {
      {"another format",
       [](const fs::path& path, const std::vector<fs::path>&) {
         // The second line checks that the message quotes only the first line of FORMAT.
         write_bytes(path / "FORMAT", "kestrelix-event-log 7\nmore\n");
         return "the event log " + path.string() +
                " has format kestrelix-event-log 7; this version reads kestrelix-event-log 2";
       }},
      {"segments without FORMAT",
       [](const fs::path& path, const std::vector<fs::path>&) {
         fs::remove(path / "FORMAT");
         return "the event log " + path.string() +
                " has segments but no FORMAT; this version reads kestrelix-event-log 2";
       }},
      {"an older segment's header damaged",
       [](const fs::path&, const std::vector<fs::path>& segments) {
         std::string bytes = test::read_file(segments[0]);
         bytes[12] ^= 0x01;
         write_bytes(segments[0], bytes);
         return "the event log segment " + segments[0].string() + " has a damaged header";
       }},
      {"an older segment's header cut",
       [](const fs::path&, const std::vector<fs::path>& segments) {
         // The same cut that makes a newest segment be dropped. In an older one it is refused,
         // since a crash while starting a segment would damage the newest.
         fs::resize_file(segments[0], 10);
         return "the event log segment " + segments[0].string() + " has a damaged header";
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const Settings s = settings_in(dir);
    // Two opens with one write each give two segments, so segments[0] is an older one for the
    // cases to damage.
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<Log> log = open_log(s);
      write_each(*log, {numbered(i)});
    }
    const std::string want = c.damage(s.path, segment_files(s));
    // Calls Log::open directly because the error itself is checked.
    Result<std::unique_ptr<Log>> log = Log::open(s, std::string(kUrl), std::nullopt);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), want);
  }
}

TEST(EventLogOpen, OneOpenerAtATime) {
  test::TempDir dir;
  const Settings s = settings_in(dir);
  std::unique_ptr<Log> first = open_log(s);
  ASSERT_TRUE(first);
  // flock locks belong to an open file: a second open in the same process is refused too.
  Result<std::unique_ptr<Log>> second = Log::open(s, std::string(kUrl), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "the event log " + s.path.string() + " is in use by another process");
  // Destroying the first log releases the lock, and the same directory opens again.
  first.reset();
  EXPECT_TRUE(open_log(s));
}

// Limits the size of the files this process writes, so that writes past it
// fail with EFBIG (SIGXFSZ ignored), until it goes away.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Has to come before the limit: by default SIGXFSZ ends the process, and the write would not
    // get to return an error.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Starts from the old limits so that only the soft one changes. A lowered hard limit could not
    // be raised again without privileges.
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // A copy would restore the limit and the handler a second time, perhaps in the middle of another
  // limit's life.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Undoes the constructor in reverse, so the signal stays ignored for as long as the low limit
  // holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

// With events = 0 the message is empty but still counts as a message.
Message at(std::int64_t time_us, int events) {
  Message m{time_us, time_us / kSecondUs, {}};
  for (int k = 0; k < events; ++k) m.events.push_back(commit("did:example:alice", k, 40));
  return m;
}

std::string gap(std::int64_t time_us, std::int64_t after_us, int messages, int events) {
  return "gap " + std::to_string(time_us) + " after " + std::to_string(after_us) + " messages " +
         std::to_string(messages) + " events " + std::to_string(events);
}

TEST(EventLogWriteFailure, DropsIntoAGapUntilAWriteSucceeds) {
  test::TempDir dir;
  const Settings s = settings_in(dir);
  std::unique_ptr<Log> log = open_log(s);
  const std::int64_t t = kBaseUs;
  const std::vector<Message> before = {at(t, 1), at(t + 100, 2), at(t + 200, 0)};
  write_each(*log, before);
  const fs::path segment = segment_files(s).at(0);
  const std::uintmax_t whole = fs::file_size(segment);
  {
    // Room for part of a record, not for a whole one.
    FileSizeLimit limit(whole + 10);
    // The 10 bytes of room take the record's 8-byte head and two bytes of its body, so the write
    // stops inside the record.
    append(*log, at(t + 300, 2));
    Result<void> failed = log->write();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "write the event log segment " + segment.string());
    EXPECT_TRUE(log->failing());
    EXPECT_EQ(fs::file_size(segment), whole);  // cut back to the last whole record
    EXPECT_EQ(log->written_time_us(), t + 200);

    // Not tried again within a second of the failed try.
    append(*log, at(t + 300 + kSecondUs / 2, 1));
    // While the log waits to try again it only counts the message towards the gap and keeps none
    // of its bytes.
    EXPECT_EQ(log->buffered_bytes(), 0u);
    // Having nothing due to write is a success, so callers see an error only for a real try and
    // write_errors stays at 1.
    EXPECT_TRUE(log->write());
    EXPECT_EQ(log->stats().write_errors, 1u);

    // Tried a second on, and failing again.
    append(*log, at(t + 300 + kSecondUs, 3));
    EXPECT_FALSE(log->write());
    EXPECT_EQ(log->stats().write_errors, 2u);
  }
  // The limit is gone by now, but this message is just 10 microseconds after the last failed try.
  // The wait is measured in message times.
  append(*log, at(t + 300 + kSecondUs + 10, 1));
  EXPECT_TRUE(log->write());  // too soon to try
  EXPECT_TRUE(log->failing());
  const std::int64_t last_missed = t + 300 + 2 * kSecondUs;
  // This message sets off the try that succeeds, yet it is part of the gap and not stored itself.
  // The next message is the first one kept again.
  append(*log, at(last_missed, 2));
  ASSERT_TRUE(log->write());
  EXPECT_FALSE(log->failing());
  const Message after = at(last_missed + 100, 1);
  write_each(*log, {after});

  std::vector<std::string> want = describe(before);
  // Five messages were lost, with 2 + 1 + 3 + 1 + 2 = 9 events. The gap carries the time of the
  // last one lost and reaches back to t + 200, the last one written.
  want.push_back(gap(last_missed, t + 200, 5, 9));
  want.push_back(describe(after));
  Reader reader = log->read_after(t - 1);
  EXPECT_EQ(read_all(reader), want);
  EXPECT_EQ(log->stats().write_errors, 2u);

  log.reset();
  log = open_log(s);
  // Both failed writes were cut back at once, so recovery finds no torn bytes.
  EXPECT_EQ(log->recovered().torn_bytes, 0u);
  EXPECT_EQ(log->recovered().last_time_us, after.time_us);
}

TEST(EventLogWriteFailure, LeavesNoSegmentItCouldNotStart) {
  test::TempDir dir;
  const Settings s = settings_in(dir);
  std::unique_ptr<Log> log = open_log(s);
  const std::int64_t t = kBaseUs;
  {
    FileSizeLimit limit(10);  // not even a header fits
    append(*log, at(t, 2));
    EXPECT_FALSE(log->write());
  }
  // The file begun for the header is removed again. Left behind, it would be a segment with a torn
  // header.
  EXPECT_TRUE(segment_files(s).empty());
  EXPECT_EQ(log->stats().segments, 0u);
  // A full second after the failed try, so the log tries again and this message joins the gap.
  append(*log, at(t + kSecondUs, 1));
  ASSERT_TRUE(log->write());
  // The gap's record starts the first segment, named after its time.
  const std::vector<fs::path> files = segment_files(s);
  ASSERT_EQ(files.size(), 1u);
  const std::string digits = std::to_string(t + kSecondUs);
  // Zeros pad the time to 20 digits, so sorting by name is sorting by time. A 64-bit time has at
  // most 19 digits, so the subtraction can't go below zero.
  EXPECT_EQ(files[0].filename().string(), std::string(20 - digits.size(), '0') + digits + ".seg");
  const Message after = at(t + kSecondUs + 1, 1);
  write_each(*log, {after});
  // No message had been written before the failure, so the gap reaches back to t - 1, just before
  // the first one lost. It counts two messages with 2 + 1 = 3 events.
  Reader reader = log->read_after(0);
  EXPECT_EQ(read_all(reader),
            (std::vector<std::string>{gap(t + kSecondUs, t - 1, 2, 3), describe(after)}));
}

}  // namespace
}  // namespace kestrelix::event_log
