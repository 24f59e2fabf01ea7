/*
 * Replays small hand-built captures and generated frames, and checks the seq numbers that come
 * out. In the capture tests a CapturePlan is built over message views, start_for turns a client's
 * cursor into a pass and an index, and a CaptureSource yields messages from there, raising seqs by
 * the plan's span on each further pass. GeneratorSource is checked for the number it starts at and
 * for stopping once the 64-bit range is used up.
 */
#include "replay/source.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/dag_cbor_writer.h"

namespace kestrelix::tools {
namespace {

std::vector<std::uint8_t> frame(std::string_view t, const Value& body) {
  std::vector<std::uint8_t> out = Value::map({{"t", t}, {"op", 1}}).encode();
  body.encode(out);
  return out;
}

// Messages with seq none, 10, 11, none, 15: the span is 6.
class CaptureSourceTest : public ::testing::Test {
 protected:
  CaptureSourceTest()
      : owned_{frame("#info", Value::map({{"name", "OutdatedCursor"}})),
               frame("#commit", Value::map({{"seq", 10}})),
               frame("#identity", Value::map({{"seq", 11}, {"did", "did:x"}})),
               frame("#commit", Value::map({{"repo", "did:y"}})),
               frame("#account", Value::map({{"seq", 15}}))},
        views_(owned_.begin(), owned_.end()),
        plan_(views_) {}

  // The seq of each message the source yields (-1 for none), up to `limit`.
  std::vector<std::int64_t> drain(MessageSource& source, std::size_t limit = 100) {
    std::vector<std::int64_t> out;
    // A looping source may not run dry for a very long time, so the limit is what ends the drain
    // there. The marker -1 can't be mistaken for a seq, as the fixture's seqs start at 10.
    while (out.size() < limit) {
      std::optional<Bytes> m = source.next();
      if (!m) break;
      std::optional<SeqField> f = find_seq(*m);
      out.push_back(f ? f->value : -1);
    }
    return out;
  }

  // Members are initialized in declaration order: views_ is built from owned_ and plan_ from
  // views_, so reordering these three would read members before they exist.
  std::vector<std::vector<std::uint8_t>> owned_;
  std::vector<Bytes> views_;
  CapturePlan plan_;
};

TEST_F(CaptureSourceTest, StartsAfterTheCursor) {
  EXPECT_EQ(plan_.seq_span(), 6);
  struct Case {
    std::optional<std::int64_t> cursor;
    CapturePosition want;
  };
  // The index is one past the last message whose seq is at or below the cursor: 12 falls between
  // 11 at index 2 and 15 at index 4, which gives 3. Above 15 the span counts in, so 16 is seq 10
  // of pass 1 and the start is index 2. Below 10 nothing is skipped, not even the leading message
  // without a seq.
  const Case kCases[] = {
      {std::nullopt, {0, 0}}, {5, {0, 0}},  {9, {0, 0}},  {10, {0, 2}}, {11, {0, 3}},
      {12, {0, 3}},           {15, {0, 5}}, {16, {1, 2}}, {21, {1, 5}}, {-100, {0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cursor ? std::to_string(*c.cursor) : "none");
    const CapturePosition got = plan_.start_for(c.cursor);
    EXPECT_EQ(got.pass, c.want.pass);
    EXPECT_EQ(got.index, c.want.index);
  }
}

TEST_F(CaptureSourceTest, FirstPassIsTheCaptureUnchanged) {
  CaptureSource source(plan_, {}, false);
  for (const std::vector<std::uint8_t>& m : owned_) {
    std::optional<Bytes> got = source.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), m);
  }
  EXPECT_FALSE(source.next());
}

TEST_F(CaptureSourceTest, LoopsWithIncreasingSeq) {
  CaptureSource from_start(plan_, {}, true);
  // Pass 1 adds 6 and pass 2 adds 12, so 10 comes out as 10, 16 and 22. Messages without a seq
  // repeat in their places.
  EXPECT_EQ(drain(from_start, 12),
            (std::vector<std::int64_t>{-1, 10, 11, -1, 15, -1, 16, 17, -1, 21, -1, 22}));
  CaptureSource past_the_end(plan_, plan_.start_for(15), true);
  EXPECT_EQ(drain(past_the_end, 3), (std::vector<std::int64_t>{-1, 16, 17}));
  CaptureSource later_pass(plan_, plan_.start_for(16), true);
  EXPECT_EQ(drain(later_pass, 3), (std::vector<std::int64_t>{17, -1, 21}));
}

TEST_F(CaptureSourceTest, WithoutLoopACursorPastTheEndSendsNothing) {
  CaptureSource at_end(plan_, plan_.start_for(15), false);
  EXPECT_TRUE(drain(at_end).empty());
  CaptureSource later_pass(plan_, plan_.start_for(16), false);
  EXPECT_TRUE(drain(later_pass).empty());
  CaptureSource middle(plan_, plan_.start_for(10), false);
  EXPECT_EQ(drain(middle), (std::vector<std::int64_t>{11, -1, 15}));
}

// A single message gives a span of 1, so pass 0 sends kMax - 1, pass 1 sends kMax, and pass 2
// would need a number past the 64-bit range.
TEST(CapturePlan, LoopEndsBeforeSeqOverflows) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::uint8_t> last = frame("#commit", Value::map({{"seq", kMax - 1}}));
  const std::vector<Bytes> views{Bytes(last)};
  CapturePlan plan(views);
  CaptureSource source(plan, {}, true);
  ASSERT_TRUE(source.next());
  EXPECT_EQ(find_seq(*source.next())->value, kMax);
  EXPECT_FALSE(source.next());
}

TEST(CapturePlan, WithoutSeqsLoopsUnchangedAndIgnoresTheCursor) {
  const std::vector<std::uint8_t> info = frame("#info", Value::map({{"name", "x"}}));
  const std::vector<Bytes> views{Bytes(info)};
  CapturePlan plan(views);
  EXPECT_EQ(plan.seq_span(), 0);
  EXPECT_EQ(plan.start_for(99), CapturePosition{});
  CaptureSource source(plan, plan.start_for(99), true);
  for (int i = 0; i < 3; ++i) {
    std::optional<Bytes> m = source.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::vector<std::uint8_t>(m->begin(), m->end()), info);
  }
}

TEST(GeneratorSource, ContinuesAfterTheCursor) {
  const FrameGenerator generator(7);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> cursor;
    std::optional<std::int64_t> first;  // nullopt: nothing to send
  };
  // The first number is the larger of 100 and cursor + 1. With the cursor at kMax there is no next
  // number, so nothing is sent.
  const Case kCases[] = {
      {"no cursor", std::nullopt, 100},        {"cursor ahead", 200, 201},
      {"cursor behind the first seq", 5, 100}, {"negative cursor", -5, 100},
      {"last number", kMax - 1, kMax},         {"no number left", kMax, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GeneratorSource source(generator, 100, c.cursor, [] { return std::int64_t{1740830400000000}; });
    std::optional<Bytes> m = source.next();
    ASSERT_EQ(m.has_value(), c.first.has_value());
    if (m) {
      EXPECT_EQ(find_seq(*m)->value, *c.first);
    }
  }
  GeneratorSource at_the_top(generator, 100, kMax - 1, [] { return std::int64_t{0}; });
  ASSERT_TRUE(at_the_top.next());
  EXPECT_FALSE(at_the_top.next());
}

}  // namespace
}  // namespace kestrelix::tools
