/*
 * Builds firehose messages byte by byte and checks what decode_frame makes of them: kind, seq,
 * time and events for good ones, the exact error for bad ones. The small writers return encoded
 * CBOR items as strings, so a message is a header item joined to a body item. commit_fields()
 * gives a valid commit that tests alter with set and erase, and decode() passes the bytes on with
 * a fixed receive time. The key-matching test also compares each result with the tree-building
 * oracle, and the last two tests pin the texts of errors and kinds.
 */
#include "kestrelix/decode/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelix/decode/cid.h"
#include "kestrelix/testing/frame_oracle.h"
#include "kestrelix/varint.h"
#include "test_util.h"

namespace kestrelix::decode {
namespace {

// A small CBOR writer for hand-built messages; every function returns the
// encoded item.
std::string head(int major, std::uint64_t arg) {
  // The first byte holds the major type in its top three bits. An argument below 24 sits in the
  // low five bits; otherwise these hold 24, 25, 26 or 27, and 1, 2, 4 or 8 bytes follow, whichever
  // is the shortest that fits. In hexadecimal, head(3, 7) gives 67 and head(0, 300) gives 19 01
  // 2c.
  std::string out;
  const auto m = static_cast<char>(major << 5);
  if (arg < 24) {
    out.push_back(static_cast<char>(m | arg));
  } else if (arg <= 0xff) {
    out.push_back(static_cast<char>(m | 24));
    out.push_back(static_cast<char>(arg));
  } else if (arg <= 0xffff) {
    out.push_back(static_cast<char>(m | 25));
    // CBOR puts the most significant byte first; the cast keeps the low eight bits of each shifted
    // value.
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<char>(arg >> s));
  } else if (arg <= 0xffffffff) {
    out.push_back(static_cast<char>(m | 26));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(arg >> s));
  } else {
    out.push_back(static_cast<char>(m | 27));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(arg >> s));
  }
  return out;
}
std::string uint(std::uint64_t v) { return head(0, v); }
std::string neg(std::uint64_t arg) { return head(1, arg); }  // -1 - arg
std::string bin(std::string_view b) { return head(2, b.size()) + std::string(b); }
std::string txt(std::string_view s) { return head(3, s.size()) + std::string(s); }
// The items must already be encoded; they are joined unchanged behind a head that holds their
// count.
std::string arr(const std::vector<std::string>& items) {
  std::string out = head(4, items.size());
  for (const std::string& i : items) out += i;
  return out;
}
using Fields = std::vector<std::pair<std::string, std::string>>;  // text key, encoded value
// Fields go out in the order given, and repeated keys are kept and counted, so tests can write
// maps that a strict DAG-CBOR encoder would not produce.
std::string map(const Fields& fields) {
  std::string out = head(5, fields.size());
  for (const auto& [k, v] : fields) out += txt(k) + v;
  return out;
}
std::string tag(std::uint64_t n, const std::string& item) { return head(6, n) + item; }
// Booleans and null are single bytes in CBOR, so these can stand wherever an encoded value is
// wanted.
const std::string kTrue = "\xf5";
const std::string kFalse = "\xf4";
const std::string kNull = "\xf6";

// Replaces the value of the first field with this key, which keeps its place, or adds the field at
// the end. It never makes a key repeat; a test that needs this appends to the Fields itself.
void set(Fields& f, const std::string& key, std::string value) {
  for (auto& [k, v] : f) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  f.emplace_back(key, std::move(value));
}
// Takes out every field with this key and does nothing if there is none. Call it with a
// std::string: given a string literal, argument-dependent lookup prefers the std::erase for
// vectors, which does not compile here.
void erase(Fields& f, const std::string& key) {
  std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
}

// A version-1 dag-cbor CID with a digest of 32 bytes of `fill`, in binary.
std::string cid_binary(char fill) {
  // Version 1, codec 0x71, hash 0x12 and digest length 0x20 (32), then the digest, 36 bytes in
  // all. The digest is not computed from a block; a block and the links to it match because they
  // use the same fill.
  return std::string("\x01\x71\x12\x20", 4) + std::string(32, fill);
}
Cid cid_of(char fill) {
  const std::string b = cid_binary(fill);
  ByteReader in(as_bytes(b));
  Result<Cid, CidError> cid = read_cid(in);
  EXPECT_TRUE(cid);
  return *cid;
}
// A link is tag 42 on a byte string that holds a zero byte and then the binary CID. The zero byte
// is built by count, because a string made from a literal with just a NUL would be empty.
std::string link(char fill) { return tag(42, bin(std::string(1, '\0') + cid_binary(fill))); }

// A CAR stream: a (never decoded) header, then one section per block.
std::string car(const std::vector<std::pair<char, std::string>>& blocks) {
  std::string out;
  const std::string header = map({{"version", uint(1)}, {"roots", arr({})}});
  append_uvarint(out, header.size());
  out += header;
  for (const auto& [fill, data] : blocks) {
    // The length in front of a section covers the CID and the data together: 36 + 9 = 45 for
    // kRecordA.
    const std::string section = cid_binary(fill) + data;
    append_uvarint(out, section.size());
    out += section;
  }
  return out;
}

const std::string kRecordA = map({{"text", txt("hi")}});
// The keys are written with b first, and neg(0) is -1. The JSON that the commit test expects has
// them sorted, a before b.
const std::string kRecordB = map({{"b", uint(1)}, {"a", neg(0)}});

// action and path are plain strings, but cid must be an encoded item, such as link('a') or kNull.
// It goes into the map unchanged, so a test can pass a malformed one as well.
std::string op(std::string_view action, std::string_view path, std::string cid) {
  return map({{"action", txt(action)}, {"path", txt(path)}, {"cid", std::move(cid)}});
}

// A valid commit with three operations, which the commit tests use as their base. The create and
// the update link to blocks a and b of the archive, and the delete has a null cid. Replacing
// blocks or ops can break these links, which leads to an error unless the two are changed
// together.
Fields commit_fields() {
  return {
      {"seq", uint(42)},
      {"repo", txt("did:example:alice")},
      {"rev", txt("3kabc")},
      {"time", txt("2024-01-02T03:04:05.678901234Z")},
      {"tooBig", kFalse},
      {"blocks", bin(car({{'a', kRecordA}, {'b', kRecordB}}))},
      {"ops",
       arr({op("create", "app.x.post/1", link('a')), op("update", "app.x.like/a/b", link('b')),
            op("delete", "app.x.post/2", kNull)})},
  };
}

// Negative numbers have their own CBOR type, whose argument is -1 minus the value, so op -1 is
// written as neg(0) and op -2 as neg(1). The parameter hides the function op in here.
std::string header(std::string_view t, std::int64_t op = 1) {
  return map({{"op", op < 0 ? neg(static_cast<std::uint64_t>(-1 - op)) : uint(op)}, {"t", txt(t)}});
}

// The receive time, expected back as time_us of the events. It differs from the time written in
// commit_fields(), so a decoder that mixed up the two would be noticed.
constexpr std::int64_t kNow = 1700000000123456;

// Many callers pass a string joined on the spot, which is gone before they look at the result. A
// decoded frame must therefore own its texts and not point into the message.
Result<DecodedFrame, DecodeError> decode(const std::string& message) {
  return decode_frame(as_bytes(message), kNow);
}

TEST(DecodeFrame, CommitYieldsOneEventPerOperation) {
  Result<DecodedFrame, DecodeError> frame = decode(header("#commit") + map(commit_fields()));
  ASSERT_TRUE(frame) << describe(frame.error());
  EXPECT_EQ(frame->kind, FrameKind::Commit);
  EXPECT_EQ(frame->seq, 42);
  // 2024-01-02T03:04:05Z is 1704164645 seconds after the epoch. The fraction .678901234 adds
  // 678901 microseconds, and the last three digits are dropped.
  EXPECT_EQ(frame->frame_time_us, 1704164645678901);
  // The checks below index events 0 to 2, so a wrong count has to stop the test here.
  ASSERT_EQ(frame->events.size(), 3u);

  const Event& create = frame->events[0];
  EXPECT_EQ(create.did, "did:example:alice");
  EXPECT_EQ(create.time_us, kNow);
  EXPECT_EQ(create.kind(), EventKind::Commit);
  ASSERT_NE(create.commit(), nullptr);
  EXPECT_EQ(create.account(), nullptr);
  EXPECT_EQ(create.identity(), nullptr);
  EXPECT_EQ(*create.commit(), (CommitEvent{.rev = "3kabc",
                                           .operation = Operation::Create,
                                           .collection = "app.x.post",
                                           .rkey = "1",
                                           .cid = cid_to_text(cid_of('a')),
                                           .record = JsonText{R"({"text":"hi"})"}}));

  // The path app.x.like/a/b is split at its first slash, so the later one stays in rkey.
  const CommitEvent& update = *frame->events[1].commit();
  EXPECT_EQ(update.operation, Operation::Update);
  EXPECT_EQ(update.collection, "app.x.like");
  EXPECT_EQ(update.rkey, "a/b");
  EXPECT_EQ(update.cid, cid_to_text(cid_of('b')));
  EXPECT_EQ(update.record, JsonText{R"({"a":-1,"b":1})"});

  const CommitEvent& del = *frame->events[2].commit();
  // Comparing the whole struct also shows that the delete has neither cid nor record, though its
  // map does have a cid member, set to null.
  EXPECT_EQ(del, (CommitEvent{.rev = "3kabc",
                              .operation = Operation::Delete,
                              .collection = "app.x.post",
                              .rkey = "2",
                              .cid = std::nullopt,
                              .record = std::nullopt}));
  EXPECT_EQ(frame->events[2].time_us, kNow);
}

// A commit may carry many operations: each gives its event, in order, and
// the first bad one fails the frame wherever it stands.
TEST(DecodeFrame, ManyOperationsKeepTheirOrder) {
  // Deletes need no block, so any number of them fits the archive that commit_fields() provides.
  constexpr int kOps = 40;
  std::vector<std::string> items;
  for (int i = 0; i < kOps; ++i)
    items.push_back(op("delete", "app.x.post/" + std::to_string(i), kNull));
  Fields fields = commit_fields();
  // The copy is spoiled at index 25 alone, with 25 good operations before it and 14 after. The
  // frame must then be an error, not the events made up to that point.
  std::vector<std::string> with_bad = items;
  with_bad[25] = op("delete", "no-slash", kNull);

  set(fields, "ops", arr(items));
  Result<DecodedFrame, DecodeError> frame = decode(header("#commit") + map(fields));
  ASSERT_TRUE(frame) << describe(frame.error());
  ASSERT_EQ(frame->events.size(), static_cast<std::size_t>(kOps));
  // Each rkey is the index of its operation, so a lost, repeated or swapped event shows up.
  for (int i = 0; i < kOps; ++i) EXPECT_EQ(frame->events[i].commit()->rkey, std::to_string(i));

  set(fields, "ops", arr(with_bad));
  frame = decode(header("#commit") + map(fields));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), DecodeError::bad_frame("op.path 'no-slash' missing '/'"));
}

// Unusual messages that must still decode. A missing or out-of-range seq, or a time without an
// offset, leaves that field of the frame empty instead of failing it.
TEST(DecodeFrame, Successes) {
  struct Case {
    std::string name;
    std::string message;
    FrameKind kind;
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> time_us;
    std::size_t events;
  };
  // There is no repo, rev, blocks or ops here, and the frame still succeeds without events, so
  // tooBig must be looked at before the required fields.
  Fields too_big = {{"tooBig", kTrue}, {"seq", uint(5)}};
  Fields no_ops = commit_fields();
  set(no_ops, "ops", arr({}));
  // Tag 42 on a single byte is no readable CID. An update with such a cid is an error in the
  // Failures test, but a delete passes because it needs none.
  Fields delete_unreadable = commit_fields();
  set(delete_unreadable, "ops", arr({op("delete", "a/b", tag(42, bin("\x01")))}));
  // The archive has no block z. A delete does not need its block, whereas a create with the same
  // link gives missing_record.
  Fields delete_absent = commit_fields();
  set(delete_absent, "ops", arr({op("delete", "a/b", link('z'))}));
  // A text is not the boolean true, so the commit is read in full and gives its three events.
  Fields too_big_text = commit_fields();
  set(too_big_text, "tooBig", txt("true"));
  // 03:04:05 at +01:00 is 02:04:05 UTC, one hour before the time in the other cases: 1704164645 -
  // 3600 = 1704161045 seconds.
  Fields with_space = {{"seq", uint(1)}, {"time", txt("2024-01-02 03:04:05+01:00")}};
  Fields no_offset = {{"seq", uint(1)}, {"time", txt("2024-01-02T03:04:05")}};
  // This is the largest 64-bit unsigned value, valid in CBOR but too large for std::int64_t, so
  // seq stays empty. The negative seq below is in range and kept as -1.
  Fields big_seq = {{"seq", uint(18446744073709551615u)}};
  Fields negative_seq = {{"seq", neg(0)}};
  Fields twice = {{"seq", uint(1)}, {"seq", uint(2)}};
  // Using the second op would fail with unexpected op 2, so success proves that the first one
  // counts.
  const std::string header_op_twice = map({{"op", uint(1)}, {"op", uint(2)}, {"t", txt("#sync")}});

  // A type that differs from a known one just in letter case is Unknown, yet its seq and time are
  // still read. Info and Unknown frames accept a body that is not a map. The last case appends
  // bytes that cannot start a CBOR item, and the frame still decodes because only the first two
  // items matter.
  const Case kCases[] = {
      {"sync", header("#sync") + map({{"seq", uint(42)}}), FrameKind::Sync, 42, std::nullopt, 0},
      {"info with an array body", header("#info") + arr({}), FrameKind::Info, std::nullopt,
       std::nullopt, 0},
      {"letter case differs",
       header("#Commit") + map({{"seq", uint(9)}, {"time", txt("2024-01-02T03:04:05Z")}}),
       FrameKind::Unknown, 9, 1704164645000000, 0},
      {"no t", map({{"op", uint(1)}}) + map({}), FrameKind::Unknown, std::nullopt, std::nullopt, 0},
      {"t not text", map({{"op", uint(1)}, {"t", uint(1)}}) + uint(0), FrameKind::Unknown,
       std::nullopt, std::nullopt, 0},
      {"too big", header("#commit") + map(too_big), FrameKind::Commit, 5, std::nullopt, 0},
      {"tooBig not a boolean", header("#commit") + map(too_big_text), FrameKind::Commit, 42,
       1704164645678901, 3},
      {"empty ops", header("#commit") + map(no_ops), FrameKind::Commit, 42, 1704164645678901, 0},
      {"delete with unreadable cid", header("#commit") + map(delete_unreadable), FrameKind::Commit,
       42, 1704164645678901, 1},
      {"delete of a block not in the archive", header("#commit") + map(delete_absent),
       FrameKind::Commit, 42, 1704164645678901, 1},
      {"space separator", header("#sync") + map(with_space), FrameKind::Sync, 1, 1704161045000000,
       0},
      {"time without offset", header("#sync") + map(no_offset), FrameKind::Sync, 1, std::nullopt,
       0},
      {"seq beyond signed range", header("#sync") + map(big_seq), FrameKind::Sync, std::nullopt,
       std::nullopt, 0},
      {"negative seq", header("#sync") + map(negative_seq), FrameKind::Sync, -1, std::nullopt, 0},
      {"first seq decides", header("#sync") + map(twice), FrameKind::Sync, 1, std::nullopt, 0},
      {"first op decides", header_op_twice + map({}), FrameKind::Sync, std::nullopt, std::nullopt,
       0},
      {"third item ignored", header("#sync") + map({{"seq", uint(3)}}) + "\xff\x1c",
       FrameKind::Sync, 3, std::nullopt, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<DecodedFrame, DecodeError> frame = decode(c.message);
    // ASSERT leaves the whole test, so cases after a failed decode do not run; the EXPECT lines
    // below only report and go on.
    ASSERT_TRUE(frame) << describe(frame.error());
    EXPECT_EQ(frame->kind, c.kind);
    EXPECT_EQ(frame->seq, c.seq);
    EXPECT_EQ(frame->frame_time_us, c.time_us);
    EXPECT_EQ(frame->events.size(), c.events);
  }
}

// did is the one field these bodies must have. Another field that is missing or of the wrong type
// becomes false, 0, an empty text or no value, and the event is still made.
TEST(DecodeFrame, AccountAndIdentityBodies) {
  struct Case {
    std::string name;
    std::string message;
    Event want;
  };
  // The one event of a frame received at kNow that holds `body`.
  auto event_of = [](auto body) {
    Event e;
    // did is copied before body is moved into the event; the other way round it would be read from
    // a moved-from object.
    e.did = body.did;
    e.time_us = kNow;
    e.body = std::move(body);
    return e;
  };
  // 9223372036854775808 is one more than the largest std::int64_t, so the event's seq falls back
  // to 0. The time text is passed on as it stands, even when it is not a time at all.
  const Case kCases[] = {
      {"full account",
       header("#account") + map({{"seq", uint(7)},
                                 {"did", txt("did:a")},
                                 {"time", txt("2024-01-02T03:04:05Z")},
                                 {"active", kFalse},
                                 {"status", txt("deactivated")}}),
       event_of(AccountEvent{.active = false,
                             .did = "did:a",
                             .seq = 7,
                             .time = "2024-01-02T03:04:05Z",
                             .status = "deactivated"})},
      {"bare account", header("#account") + map({{"did", txt("did:a")}}),
       event_of(AccountEvent{
           .active = false, .did = "did:a", .seq = 0, .time = "", .status = std::nullopt})},
      {"account fields of other types",
       header("#account") + map({{"did", txt("did:a")},
                                 {"active", txt("true")},
                                 {"seq", uint(9223372036854775808u)},
                                 {"time", uint(1)},
                                 {"status", kNull}}),
       event_of(AccountEvent{
           .active = false, .did = "did:a", .seq = 0, .time = "", .status = std::nullopt})},
      {"active account",
       header("#account") + map({{"did", txt("did:a")}, {"active", kTrue}, {"seq", txt("5")}}),
       event_of(AccountEvent{
           .active = true, .did = "did:a", .seq = 0, .time = "", .status = std::nullopt})},
      {"identity with handle",
       header("#identity") + map({{"did", txt("did:i")},
                                  {"handle", txt("alice.example")},
                                  {"seq", uint(3)},
                                  {"time", txt("not a time")}}),
       event_of(IdentityEvent{
           .did = "did:i", .handle = "alice.example", .seq = 3, .time = "not a time"})},
      {"identity with a numeric handle",
       header("#identity") + map({{"did", txt("did:i")}, {"handle", uint(1)}}),
       event_of(IdentityEvent{.did = "did:i", .handle = std::nullopt, .seq = 0, .time = ""})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<DecodedFrame, DecodeError> frame = decode(c.message);
    ASSERT_TRUE(frame) << describe(frame.error());
    ASSERT_EQ(frame->events.size(), 1u);
    EXPECT_EQ(frame->events[0], c.want);
  }
}

// Each case expects one exact error. Where a message could be refused for two reasons, the case
// also fixes which check comes first.
TEST(DecodeFrame, Failures) {
  struct Case {
    std::string name;
    std::string message;
    DecodeError want;
  };
  const std::string commit = header("#commit");
  // with and without each start from a fresh valid commit and change one field, so the expected
  // error can come only from that field.
  auto with = [](const std::string& key, std::string value) {
    Fields f = commit_fields();
    set(f, key, std::move(value));
    return map(f);
  };
  auto without = [](const std::string& key) {
    Fields f = commit_fields();
    erase(f, key);
    return map(f);
  };
  auto ops = [&](std::initializer_list<std::string> items) { return with("ops", arr(items)); };
  // In several cases this valid operation stands before the bad one, which shows that a single bad
  // operation fails the frame even when others are fine.
  const std::string good_op = op("create", "app.x.post/1", link('a'));

  // An op that is absent, not an integer or beyond std::int64_t is reported as 0. The body a1 61
  // promises a one-byte key that never comes, and the archive 05 01 promises five header bytes but
  // has one. The path is checked before the action, so an unknown action without a path gives
  // op.path missing. The unreadable record is the byte f7, CBOR's undefined, which a record may
  // not hold.
  const Case kCases[] = {
      {"empty message", "", DecodeError::header_cbor("unexpected end of input")},
      {"header only", header("#commit"), DecodeError::body_cbor("unexpected end of input")},
      {"bad header", "\x1c", DecodeError::header_cbor("syntax error at offset 0")},
      {"bad body", header("#sync") + "\xa1\x61", DecodeError::body_cbor("unexpected end of input")},
      {"header not a map", arr({}) + map({}), DecodeError::bad_frame("header not a CBOR map")},
      {"header checked before body shape", uint(1) + uint(1),
       DecodeError::bad_frame("header not a CBOR map")},
      {"no op", map({{"t", txt("#commit")}}) + map({}), DecodeError::bad_frame("unexpected op 0")},
      {"op 2", header("#commit", 2) + map({}), DecodeError::bad_frame("unexpected op 2")},
      {"op -2", header("#commit", -2) + map({}), DecodeError::bad_frame("unexpected op -2")},
      {"op as text", map({{"op", txt("1")}}) + map({}), DecodeError::bad_frame("unexpected op 0")},
      {"op beyond signed range", map({{"op", uint(9223372036854775808u)}}) + map({}),
       DecodeError::bad_frame("unexpected op 0")},
      {"error frame", header("", -1) + map({{"error", txt("FutureCursor")}}),
       DecodeError::upstream_error("FutureCursor", "")},
      {"error frame with message",
       header("", -1) + map({{"message", txt("m")}, {"error", uint(1)}}),
       DecodeError::upstream_error("", "m")},
      {"empty error frame", header("", -1) + map({}), DecodeError::upstream_error("", "")},
      {"error body not a map", header("", -1) + arr({}),
       DecodeError::bad_frame("error body not a CBOR map")},
      {"commit body not a map", commit + arr({}),
       DecodeError::bad_frame("commit body not a CBOR map")},
      {"no repo", commit + without("repo"), DecodeError::bad_frame("commit.repo missing")},
      {"repo not text", commit + with("repo", bin("x")),
       DecodeError::bad_frame("commit.repo missing")},
      {"no rev", commit + without("rev"), DecodeError::bad_frame("commit.rev missing")},
      {"no blocks", commit + without("blocks"), DecodeError::bad_frame("commit.blocks missing")},
      {"blocks as text", commit + with("blocks", txt("x")),
       DecodeError::bad_frame("commit.blocks missing")},
      {"no ops", commit + without("ops"),
       DecodeError::bad_frame("commit.ops missing or not array")},
      {"ops a map", commit + with("ops", map({})),
       DecodeError::bad_frame("commit.ops missing or not array")},
      {"unreadable archive", commit + with("blocks", bin("\x05\x01")),
       DecodeError::car_block("car header: advance past end")},
      {"op not a map", commit + ops({good_op, uint(1)}),
       DecodeError::bad_frame("commit.ops[] not a CBOR map")},
      {"no path", commit + ops({map({{"action", txt("create")}})}),
       DecodeError::bad_frame("op.path missing")},
      {"unknown action without path", commit + ops({map({{"action", txt("move")}})}),
       DecodeError::bad_frame("op.path missing")},
      {"path without slash", commit + ops({good_op, op("create", "abc", link('a')), good_op}),
       DecodeError::bad_frame("op.path 'abc' missing '/'")},
      {"empty collection", commit + ops({op("delete", "/x", kNull)}),
       DecodeError::bad_frame("op.path '/x' malformed")},
      {"empty rkey", commit + ops({op("delete", "x/", kNull)}),
       DecodeError::bad_frame("op.path 'x/' malformed")},
      {"create without cid", commit + ops({op("create", "a/b", kNull)}),
       DecodeError::bad_frame("op.cid missing for action=create")},
      {"update with unreadable cid", commit + ops({op("update", "a/b", tag(42, bin("\x01")))}),
       DecodeError::bad_frame("op.cid missing for action=update")},
      {"cid under another tag",
       commit + ops({op("create", "a/b", tag(43, bin(std::string(1, '\0') + cid_binary('a'))))}),
       DecodeError::bad_frame("op.cid missing for action=create")},
      {"unknown action", commit + ops({op("Create", "a/b", link('a'))}),
       DecodeError::bad_frame("unknown op action 'Create'")},
      {"missing action", commit + ops({map({{"path", txt("a/b")}})}),
       DecodeError::bad_frame("unknown op action ''")},
      {"record not in the archive", commit + ops({good_op, op("create", "a/b", link('z'))}),
       DecodeError::missing_record(cid_to_text(cid_of('z')))},
      {"record unreadable", commit + with("blocks", bin(car({{'a', "\xf7"}}))),
       DecodeError::record_cbor(cid_to_text(cid_of('a')),
                                RecordError{.kind = RecordError::Kind::UnsupportedByte,
                                            .byte = 0xf7,
                                            .expected = "",
                                            .message = ""})},
      {"account body not a map", header("#account") + txt("x"),
       DecodeError::bad_frame("account body not a CBOR map")},
      {"account without did", header("#account") + map({{"did", uint(1)}}),
       DecodeError::bad_frame("account.did missing")},
      {"identity body not a map", header("#identity") + kNull,
       DecodeError::bad_frame("identity body not a CBOR map")},
      {"identity without did", header("#identity") + map({}),
       DecodeError::bad_frame("identity.did missing")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<DecodedFrame, DecodeError> frame = decode(c.message);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), c.want) << describe(frame.error()) << " vs " << describe(c.want);
  }
}

// The frame reader finds a map's fields by their keys' packed bytes and
// matches the usual commit header whole; keys that look alike, repeat, come
// in chunks or end the message must be told apart exactly as the
// tree-building oracle tells them apart.
TEST(DecodeFrame, KeysAreMatchedExactly) {
  // Changes the key and keeps the field's value and place. The new key may contain NUL bytes,
  // since txt goes by the length of the string.
  auto renamed = [](const std::string& from, const std::string& to) {
    Fields f = commit_fields();
    for (auto& [k, v] : f) {
      if (k == from) k = to;
    }
    return f;
  };
  // header() writes op before t, so this has the same values as usual_header below but different
  // bytes, and the cases cover both forms.
  const std::string commit_header = header("#commit");
  // {"t": "#commit", "op": 1} in DAG-CBOR's order, as relays send it.
  const std::string usual_header = "\xa2\x61t\x67#commit\x62op\x01";
  // Moves repo to the end with a one-letter value. From the key's first letter just six bytes
  // remain, the four of repo, the head 61 and d, so a reader that loaded eight bytes there
  // unchecked would run past the message.
  Fields repo_last = commit_fields();
  erase(repo_last, std::string("repo"));
  repo_last.emplace_back("repo", txt("d"));
  // The commit's map with its rev last, keyed by `key` (its encoded bytes).
  auto rev_last_keyed = [](const std::string& key) {
    Fields f = commit_fields();
    erase(f, std::string("rev"));
    std::string m = map(f);
    // Without rev the map has six fields and starts with a6; adding one makes it a7, which counts
    // the pair appended by hand. This works only while the new count is below 24 and so fits in
    // the first byte.
    m[0] = static_cast<char>(m[0] + 1);
    return m + key + txt("3kabc");
  };
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // events, or the rendered error
  };
  // usual_header has 15 bytes, so cutting it to 14 loses the value of op. Keys with a NUL are
  // built with an explicit length, as the plain constructor would stop at the NUL. A commit needs
  // repo but not seq, so the renamed seq still gives three events. The key in chunks is 7f, the
  // pieces r and ev, and ff, which together spell rev.
  const std::vector<Case> cases = {
      {"usual header", usual_header + map(commit_fields()), "3 events"},
      {"usual header, then nothing", usual_header, R"(body_cbor: "unexpected end of input")"},
      {"usual header cut short", usual_header.substr(0, 14),
       R"(header_cbor: "unexpected end of input")"},
      {"a key with a NUL after a wanted name",
       header("#commit") + map(renamed("seq", std::string("seq\0", 4))), "3 events"},
      {"a wanted name as the first 8 bytes of a longer key",
       commit_header + map(renamed("repo", std::string("repo\0\0\0\0x", 9))),
       R"(bad_frame: "commit.repo missing")"},
      {"a wanted name padded to eight bytes",
       commit_header + map(renamed("repo", std::string("repo\0\0\0\0", 8))),
       R"(bad_frame: "commit.repo missing")"},
      {"the key as a byte string", commit_header + rev_last_keyed(bin("rev")),
       R"(bad_frame: "commit.rev missing")"},
      {"the key in chunks", commit_header + rev_last_keyed("\x7f" + txt("r") + txt("ev") + "\xff"),
       "3 events"},
      {"a key in the last bytes of the message", commit_header + map(repo_last), "3 events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<DecodedFrame, DecodeError> got = decode(c.message);
    const Result<DecodedFrame, DecodeError> oracle =
        test::decode_frame_with_tree(as_bytes(c.message), kNow);
    // Agreement alone would miss a mistake that both readers share, so the next line also compares
    // with a fixed result.
    EXPECT_TRUE(test::same_result(got, oracle)) << test::describe_difference(got, oracle);
    EXPECT_EQ(got ? std::to_string(got->events.size()) + " events" : describe(got.error()), c.want);
  }
  // A repeated key: the first value counts, in both readers.
  Fields twice = commit_fields();
  // Appended directly, because set would replace the first repo instead of adding a second one.
  twice.emplace_back("repo", txt("did:example:bob"));
  const Result<DecodedFrame, DecodeError> got = decode(commit_header + map(twice));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->events[0].did, "did:example:alice");
  const Result<DecodedFrame, DecodeError> oracle =
      test::decode_frame_with_tree(as_bytes(commit_header + map(twice)), kNow);
  EXPECT_TRUE(test::same_result(got, oracle)) << test::describe_difference(got, oracle);
}

TEST(DecodeError, ClassAndRendering) {
  struct Case {
    DecodeError error;
    std::string_view class_label;
    std::string rendered;
  };
  // With Kind::Message the expected rendering ends in message alone, so byte and expected are left
  // blank.
  const RecordError source{.kind = RecordError::Kind::Message,
                           .byte = 0,
                           .expected = "",
                           .message = "Duplicate map key"};
  // In the case with escapes, the quote, backslash, newline and byte 01 inside the text come out
  // as in a JSON string, while single quotes stay as they are. The text of a record error follows
  // the cid without quotes, and upstream_error prints its two texts quoted, one after the other.
  const Case kCases[] = {
      {DecodeError::header_cbor("unexpected end of input"), "header_cbor",
       R"(header_cbor: "unexpected end of input")"},
      {DecodeError::body_cbor("syntax error at offset 3"), "body_cbor",
       R"(body_cbor: "syntax error at offset 3")"},
      {DecodeError::bad_frame("commit.repo missing"), "bad_frame",
       R"(bad_frame: "commit.repo missing")"},
      {DecodeError::bad_frame("op.path 'a\"b\\c\n\x01' missing '/'"), "bad_frame",
       R"(bad_frame: "op.path 'a\"b\\c\n\u0001' missing '/'")"},
      {DecodeError::car_block("cid parse: Unrecognized CID version"), "car_block",
       R"(car_block: "cid parse: Unrecognized CID version")"},
      {DecodeError::missing_record("bafyx"), "missing_record", R"(missing_record: cid "bafyx")"},
      {DecodeError::record_cbor("bafyx", source), "record_cbor",
       R"(record_cbor: cid "bafyx": Duplicate map key)"},
      {DecodeError::upstream_error("FutureCursor", "Cursor in the future."), "upstream_error",
       R"(upstream_error: "FutureCursor": "Cursor in the future.")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rendered);
    EXPECT_EQ(label(c.error), c.class_label);
    EXPECT_EQ(describe(c.error), c.rendered);
  }
}

// The capture test counts frames under these texts, so changing a label there means changing its
// expected maps too.
TEST(FrameKind, Labels) {
  EXPECT_EQ(label(FrameKind::Commit), "commit");
  EXPECT_EQ(label(FrameKind::Identity), "identity");
  EXPECT_EQ(label(FrameKind::Account), "account");
  EXPECT_EQ(label(FrameKind::Sync), "sync");
  EXPECT_EQ(label(FrameKind::Info), "info");
  EXPECT_EQ(label(FrameKind::Unknown), "unknown");
}

}  // namespace
}  // namespace kestrelix::decode
