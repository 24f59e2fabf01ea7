// decode_frame over a recorded firehose capture: every message decodes, the
// events add up, their JSON means what the events hold, and damaged messages
// fail cleanly; on all of them, and on the fuzz seeds, the one-pass decoder
// gives exactly what the tree-building oracle gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_reparse.h"
#include "kestrelix/capture.h"
#include "kestrelix/decode/car.h"
#include "kestrelix/decode/cbor.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/dag_cbor.h"
#include "kestrelix/decode/frame.h"
#include "kestrelix/ipc/event_json.h"
#include "kestrelix/testing/files.h"
#include "kestrelix/testing/frame_oracle.h"
#include "kestrelix/testing/record_value.h"
#include "test_util.h"

namespace kestrelix::decode {
namespace {

// The messages of the bundled capture.
std::vector<std::vector<std::uint8_t>> load_capture() {
  const std::vector<std::uint8_t> file = test::read_testdata("firehose-small.frames");
  Result<std::vector<Bytes>> split = split_capture(file);
  // The exception names the capture file, so a broken file shows up as such and not as a wrong
  // count further on.
  if (!split) throw std::runtime_error("firehose-small.frames: " + split.error().message());
  std::vector<std::vector<std::uint8_t>> messages;
  // Each message is copied into a vector of its own, because file is gone once the function
  // returns.
  for (const Bytes m : *split) messages.emplace_back(m.begin(), m.end());
  return messages;
}

const std::vector<std::vector<std::uint8_t>>& capture() {
  // Loaded on the first call and shared by the tests. The vector is never deleted, so references
  // into it, such as commit in the damage test, stay valid until the program ends.
  static const auto* messages = new std::vector<std::vector<std::uint8_t>>(load_capture());
  return *messages;
}

// The receive time in microseconds. It is fixed so that each event's time_us can be compared with
// it.
constexpr std::int64_t kCaptureNow = 1741000000000000;

TEST(DecodeFrameCapture, EveryMessageDecodes) {
  ASSERT_EQ(capture().size(), 2000u);
  std::map<std::string, int> frames, events, operations, collections;
  std::optional<std::int64_t> last_seq;
  int without_seq = 0, without_time = 0;
  for (std::size_t i = 0; i < capture().size(); ++i) {
    Result<DecodedFrame, DecodeError> frame = decode_frame(capture()[i], kCaptureNow);
    ASSERT_TRUE(frame) << "message " << i << ": " << describe(frame.error());
    ++frames[std::string(label(frame->kind))];
    if (frame->seq) {
      // The first seq has nothing before it to compare with. Later ones must be greater than the
      // last one seen; gaps are allowed, and a message without a seq leaves last_seq as it was.
      if (last_seq) {
        EXPECT_GT(*frame->seq, *last_seq) << "message " << i;
      }
      last_seq = frame->seq;
    } else {
      ++without_seq;
    }
    if (!frame->frame_time_us) ++without_time;
    for (const Event& e : frame->events) {
      ++events[std::string(label(e.kind()))];
      EXPECT_EQ(e.time_us, kCaptureNow);
      if (e.commit()) {
        ++operations[std::string(label(e.commit()->operation))];
        ++collections[std::string(e.commit()->collection)];
        // Creates and updates must carry both a record and its cid, deletes neither.
        EXPECT_EQ(e.commit()->record.has_value(), e.commit()->operation != Operation::Delete);
        EXPECT_EQ(e.commit()->cid.has_value(), e.commit()->operation != Operation::Delete);
      }
    }
  }
  // The kinds add up to the 2000 messages. Sync and info messages yield no events, so they are
  // absent from the next map, while 1933 commits give 2087 events because a commit may hold
  // several operations.
  EXPECT_EQ(frames,
            (std::map<std::string, int>{
                {"commit", 1933}, {"identity", 38}, {"account", 20}, {"sync", 8}, {"info", 1}}));
  EXPECT_EQ(events,
            (std::map<std::string, int>{{"commit", 2087}, {"identity", 38}, {"account", 20}}));
  // 1902 + 29 + 156 = 2087, the number of commit events; the collection counts below add up to the
  // same number.
  EXPECT_EQ(operations,
            (std::map<std::string, int>{{"create", 1902}, {"update", 29}, {"delete", 156}}));
  EXPECT_EQ(collections, (std::map<std::string, int>{{"app.example.feed.like", 963},
                                                     {"app.example.feed.post", 438},
                                                     {"app.example.graph.follow", 376},
                                                     {"app.example.feed.repost", 237},
                                                     {"app.example.actor.profile", 28},
                                                     {"app.example.graph.listitem", 19},
                                                     {"app.example.graph.block", 18},
                                                     {"com.example.game.score", 8}}));
  EXPECT_EQ(without_seq, 1);  // the info message
  ASSERT_TRUE(last_seq);
  EXPECT_GT(*last_seq, 7845123000);
  EXPECT_EQ(without_time, 1);  // the info message
}

// The keys of a parsed object, in text order.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  // ordered_json keeps members in the order they were parsed. The plain json type would sort them,
  // and the checks of member order would prove nothing.
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Every record of the capture reads as the independent oracle reads it.
TEST(DecodeFrameCapture, RecordTextIsTheOraclesText) {
  int checked = 0;
  for (const std::vector<std::uint8_t>& message : capture()) {
    // One reader serves both items: the second read starts where the header ended, so the two
    // calls must stay in this order.
    ByteReader in(message);
    Result<CborValue, CborError> header = read_cbor(in);
    Result<CborValue, CborError> body = read_cbor(in);
    ASSERT_TRUE(header && body);
    const CborValue* blocks = body->find("blocks");
    const CborValue* ops = body->find("ops");
    if (blocks == nullptr || ops == nullptr) continue;
    Result<BlockMap, CarError> map = read_car_blocks(blocks->as_bytes());
    ASSERT_TRUE(map);
    for (const CborValue& op : ops->items()) {
      const CborValue* link = op.find("cid");
      // Without a cid, or with one that names no block of the archive, block stays null and the
      // operation is skipped, as there is no record to compare.
      std::optional<Cid> cid = link == nullptr ? std::nullopt : cid_from_link(*link);
      const Bytes* block = cid ? map->find(*cid) : nullptr;
      if (block == nullptr) continue;
      Result<test::RecordValue, RecordError> value = test::read_record_value(*block);
      Result<JsonText, DecodeError> text = decode_record(*block, *cid);
      ASSERT_TRUE(value && text);
      ASSERT_EQ(*text, JsonText{test::record_json(*value)});
      ++checked;
    }
  }
  // The skips above could hide a broken lookup, so the test also fails when too few records were
  // compared.
  EXPECT_GT(checked, 1000);
}

// Every event of the capture, written as JSON and read back by an independent
// parser, holds exactly the event's values in the fixed member order.
TEST(DecodeFrameCapture, EventJsonReadsBackAsTheEvent) {
  using Keys = std::vector<std::string>;
  int checked = 0;
  for (const std::vector<std::uint8_t>& message : capture()) {
    Result<DecodedFrame, DecodeError> frame = decode_frame(message, kCaptureNow);
    ASSERT_TRUE(frame);
    for (const Event& e : frame->events) {
      const std::string text = ipc::encode_event(e);
      // The last argument turns exceptions off, so bad JSON comes back as a discarded value and
      // the next check can print the text.
      const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << text;
      ASSERT_EQ(j["did"], std::string(e.did));
      ASSERT_EQ(j["time_us"], e.time_us);
      ASSERT_EQ(j["kind"], label(e.kind()));
      if (e.commit()) {
        const CommitEvent& c = *e.commit();
        ASSERT_EQ(keys(j), (Keys{"did", "time_us", "kind", "commit"}));
        const auto& o = j["commit"];
        ASSERT_EQ(o["rev"], c.rev);
        ASSERT_EQ(o["operation"], label(c.operation));
        ASSERT_EQ(o["collection"], std::string(c.collection));
        ASSERT_EQ(o["rkey"], c.rkey);
        // Comparing whole key lists also rules out extra members: a delete must leave out cid and
        // record, not write them as null.
        if (c.operation == Operation::Delete) {
          ASSERT_EQ(keys(o), (Keys{"rev", "operation", "collection", "rkey"}));
        } else {
          ASSERT_EQ(keys(o), (Keys{"rev", "operation", "collection", "rkey", "cid", "record"}));
          ASSERT_EQ(o["cid"], std::string(*c.cid));
          // Both sides are parsed values, so the record must be embedded as JSON and not as a
          // quoted string.
          ASSERT_EQ(o["record"], nlohmann::ordered_json::parse(c.record->text)) << text;
        }
      } else if (e.account()) {
        const AccountEvent& a = *e.account();
        ASSERT_EQ(keys(j), (Keys{"did", "time_us", "kind", "account"}));
        const auto& o = j["account"];
        ASSERT_EQ(o["seq"], a.seq);
        ASSERT_EQ(o["did"], a.did);
        ASSERT_EQ(o["time"], a.time);
        ASSERT_EQ(o["active"], a.active);
        // An unset status must be left out of the object, not written as null; handle below
        // follows the same rule.
        ASSERT_EQ(o.contains("status"), a.status.has_value());
        if (a.status) {
          ASSERT_EQ(o["status"], *a.status);
        }
      } else {
        // Reached when the event is neither a commit nor an account, and identity() is used
        // without a check, so a further kind of event needs its own branch before this one.
        const IdentityEvent& i = *e.identity();
        ASSERT_EQ(keys(j), (Keys{"did", "time_us", "kind", "identity"}));
        const auto& o = j["identity"];
        ASSERT_EQ(o["seq"], i.seq);
        ASSERT_EQ(o["did"], i.did);
        ASSERT_EQ(o["time"], i.time);
        ASSERT_EQ(o.contains("handle"), i.handle.has_value());
        if (i.handle) {
          ASSERT_EQ(o["handle"], *i.handle);
        }
      }
      ++checked;
    }
  }
  // 2087 commit, 38 identity and 20 account events, as counted in the first test.
  EXPECT_EQ(checked, 2145);
}

// The frame, or the error, of the tree-building oracle.
::testing::AssertionResult decodes_as_the_oracle(Bytes message) {
  // Both decoders get the same receive time, since it ends up in the events and would make equal
  // frames differ.
  const Result<DecodedFrame, DecodeError> fast = decode_frame(message, kCaptureNow);
  const Result<DecodedFrame, DecodeError> tree = test::decode_frame_with_tree(message, kCaptureNow);
  if (test::same_result(fast, tree)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "decode_frame and the oracle differ:\n"
                                       << test::describe_difference(fast, tree);
}

TEST(DecodeFrameCapture, EveryMessageAndFuzzSeedDecodesAsTheOracle) {
  for (std::size_t i = 0; i < capture().size(); ++i) {
    EXPECT_TRUE(decodes_as_the_oracle(capture()[i])) << "message " << i;
  }
  // The path is relative to the test data directory. If the seeds are moved, directory_iterator
  // throws and the test fails.
  const std::filesystem::path seeds =
      std::filesystem::path(KESTRELIX_TESTDATA_DIR) / "../../fuzz/corpus/frame";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    const std::string seed = test::read_file(entry.path());
    EXPECT_TRUE(decodes_as_the_oracle(as_bytes(seed))) << entry.path().filename();
    ++seen;
  }
  // An empty directory would pass the loop unnoticed, so at least 41 seeds are required.
  EXPECT_GT(seen, 40u);
}

// Damaged messages give a value or an error, never a crash (the sanitizer
// builds make any out-of-bounds read fatal here), and the same one as the
// oracle's.
TEST(DecodeFrameCapture, DamagedMessagesFailAsTheOracleDoes) {
  // The fixed seed repeats the same damage each time, so the run number in a failure leads back to
  // the same message.
  std::mt19937_64 rng(99);
  // Gives 0 to n - 1. n must not be zero; the edit loop below sees to that by stopping once m is
  // empty.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t failures = 0, runs = 0;
  auto run = [&](const std::vector<std::uint8_t>& m) {
    ++runs;
    if (!decode_frame(m, kCaptureNow)) ++failures;
    EXPECT_TRUE(decodes_as_the_oracle(m)) << "run " << runs;
  };
  // Every prefix of one commit message.
  const std::vector<std::uint8_t>& commit = capture()[1];
  // n stops short of commit.size(), so the runs go from the empty message to one that lacks just
  // its last byte.
  for (std::size_t n = 0; n < commit.size(); ++n) {
    run(std::vector<std::uint8_t>(commit.begin(), commit.begin() + n));
  }
  // Random byte changes, deletions and insertions in sampled messages.
  for (std::size_t i = 0; i < capture().size(); i += 7) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> m = capture()[i];
      // One to four edits. A deletion may empty m, which leaves no position to pick, so the loop
      // can end early.
      for (std::size_t edits = 1 + pick(4); edits > 0 && !m.empty(); --edits) {
        const std::size_t at = pick(m.size());
        switch (pick(3)) {
          case 0:
            m[at] = static_cast<std::uint8_t>(rng());
            break;
          case 1:
            // Removes one to eight bytes, but not past the end: with 12 bytes, at = 10 and a pick
            // of 5, the end is min(12, 16) = 12 and two bytes go.
            m.erase(m.begin() + at, m.begin() + std::min(m.size(), at + 1 + pick(8)));
            break;
          default:
            m.insert(m.begin() + at, static_cast<std::uint8_t>(rng()));
        }
      }
      run(m);
    }
  }
  // Short random byte strings.
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> m(pick(24));
    for (std::uint8_t& b : m) b = static_cast<std::uint8_t>(rng());
    run(m);
  }
  EXPECT_GT(failures, runs / 2);  // the damage is seen, not waved through
}

}  // namespace
}  // namespace kestrelix::decode
