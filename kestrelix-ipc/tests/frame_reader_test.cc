/*
 * Tests FrameReader mostly on streams that FrameLog itself produces, so writer and reader are held
 * to the same format. stream_of() builds the bytes and split() feeds them in pieces, draining
 * next() after each feed as the reader requires. The tests vary the chunk size to reach both the
 * in-place route and the gathering one, then look at the reader's state between feeds and at its
 * refusal of long frames.
 */
#include "kestrelix/ipc/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/ipc/frame_writer.h"

namespace kestrelix::ipc {
namespace {

// The stream the frame writer makes of `payloads`.
std::string stream_of(const std::vector<std::string>& payloads) {
  FrameLog log;
  std::string out;
  for (const std::string& p : payloads) {
    std::optional<SharedFrame> frame = log.append(p);
    EXPECT_TRUE(frame);
    if (frame) out += frame->bytes;
  }
  return out;
}

// Feeds `stream` in pieces of `chunk` bytes and collects the payloads; each
// piece is a copy that dies before the next is fed.
std::vector<std::string> split(FrameReader& reader, std::string_view stream, std::size_t chunk) {
  std::vector<std::string> out;
  while (!stream.empty()) {
    const std::string piece(stream.substr(0, chunk));
    stream.remove_prefix(piece.size());
    reader.feed(piece);
    for (;;) {
      Result<std::optional<std::string_view>> payload = reader.next();
      EXPECT_TRUE(payload) << payload.error().message();
      // A failure and a nullopt both end the draining; only the latter is normal, and the EXPECT
      // above reports the former.
      if (!payload || !*payload) break;
      out.emplace_back(**payload);
    }
  }
  return out;
}

TEST(FrameReader, ReadsWhatTheWriterWritesInAnyChunking) {
  // The empty payload checks that a zero length still yields a payload and is not taken for the
  // end of input. The 200000-byte one spans many 4096-byte feeds.
  const std::vector<std::string> payloads{"{\"a\":1}", "", std::string(200000, 'x'), "{}"};
  const std::string stream = stream_of(payloads);
  // Chunks of 1 and 3 cut inside the length prefix; 4096 holds the first two frames whole and the
  // start of the third; the full size hands out all four in place.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    EXPECT_EQ(split(reader, stream, chunk), payloads);
    EXPECT_FALSE(reader.has_partial_frame());
    EXPECT_EQ(reader.wanted(), kLengthPrefixBytes);
  }
}

TEST(FrameReader, HandsOutAWholeFrameWhereItLies) {
  const std::string stream = stream_of({"abc", "de"});
  FrameReader reader;
  reader.feed(stream);
  Result<std::optional<std::string_view>> first = reader.next();
  ASSERT_TRUE(first && *first);
  // Equal addresses prove that nothing was copied: the payload begins right after the 4-byte
  // prefix.
  EXPECT_EQ((*first)->data(), stream.data() + 4);
  Result<std::optional<std::string_view>> second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "de");
}

TEST(FrameReader, WantsTheRestOfTheFrame) {
  const std::string stream = stream_of({"abc"});
  struct Case {
    std::size_t fed;
    std::size_t wanted;
    bool partial;
    std::optional<std::size_t> length;  // declared by the unfinished frame
  };
  // The frame is 4 + 3 = 7 bytes. After 4 the length is known and 3 are missing, after 6 one is;
  // after 7 the reader is between frames and wants a new prefix.
  const Case kCases[] = {
      {0, 4, false, std::nullopt}, {1, 3, true, std::nullopt}, {4, 3, true, 3}, {6, 1, true, 3},
      {7, 4, false, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fed);
    FrameReader reader;
    const std::vector<std::string> got =
        split(reader, std::string_view(stream).substr(0, c.fed), 1);
    EXPECT_EQ(got.size(), c.fed == stream.size() ? 1u : 0u);
    EXPECT_EQ(reader.wanted(), c.wanted);
    EXPECT_EQ(reader.has_partial_frame(), c.partial);
    EXPECT_EQ(reader.partial_length(), c.length);
  }
}

TEST(FrameReader, RefusesALengthAboveTheLimit) {
  std::string over;
  append_u32_le(over, 101);
  over += "payload bytes that are never read";
  std::string at_limit;
  append_u32_le(at_limit, 100);
  at_limit += std::string(100, 'x');
  FrameReader fits(100);
  // The limit is inclusive: a payload of exactly 100 bytes is read.
  ASSERT_EQ(split(fits, at_limit, 7).size(), 1u);
  // Whole in one feed, and split inside the length prefix.
  for (std::size_t chunk : {over.size(), std::size_t{2}}) {
    SCOPED_TRACE(chunk);
    FrameReader reader(100);
    // Starts as a success so that the loop is entered; it then stops at the first failure. With
    // chunks of 2 that is the second feed, when the prefix becomes whole.
    Result<std::optional<std::string_view>> got = std::optional<std::string_view>();
    for (std::size_t at = 0; got && at < over.size(); at += chunk) {
      const std::string_view piece = std::string_view(over).substr(at, chunk);
      reader.feed(piece);
      got = reader.next();
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "frame of 101 bytes exceeds the limit of 100");
    // No feed comes in between: the refused length is still in input_ or in partial_, depending on
    // the chunking, so the same check fails again.
    Result<std::optional<std::string_view>> again = reader.next();
    ASSERT_FALSE(again) << "the stream cannot be read past a refused frame";
  }
}

}  // namespace
}  // namespace kestrelix::ipc
