/*
 * Drives FrameBuffer through the cycle its callers follow: ask space() for writable memory, copy
 * bytes in, commit() the number copied, then call next() until it yields no payload. frames_of
 * builds a stream of length-prefixed payloads, and split runs the cycle over it with a chosen
 * chunk size. The tests cover reassembly, an unfinished frame and an oversized length.
 */
#include "tap/frame_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrelix/bytes.h"

namespace kestrelix::tools {
namespace {

std::string frames_of(const std::vector<std::string>& payloads) {
  std::string out;
  for (const std::string& p : payloads) {
    append_u32_le(out, static_cast<std::uint32_t>(p.size()));
    out += p;
  }
  return out;
}

// Feeds `stream` in pieces of `chunk` bytes and collects the payloads.
std::vector<std::string> split(FrameBuffer& buffer, std::string_view stream, std::size_t chunk) {
  std::vector<std::string> out;
  while (!stream.empty()) {
    std::span<std::uint8_t> space = buffer.space();
    // Free space bounds the copy too, so a chunk of the whole stream may still take several
    // rounds.
    const std::size_t n = std::min({chunk, space.size(), stream.size()});
    std::copy_n(stream.begin(), n, space.begin());
    buffer.commit(n);
    stream.remove_prefix(n);
    for (;;) {
      Result<std::optional<std::string_view>> payload = buffer.next();
      EXPECT_TRUE(payload);
      if (!payload || !*payload) break;
      out.emplace_back(**payload);
    }
  }
  return out;
}

TEST(FrameBuffer, ReassemblesFramesFromAnyChunking) {
  // The empty payload must come back as a present, empty view, which differs from "no frame yet".
  const std::vector<std::string> payloads{"{\"a\":1}", "", std::string(200000, 'x'), "{}"};
  const std::string stream = frames_of(payloads);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameBuffer buffer(1 << 20);
    EXPECT_EQ(split(buffer, stream, chunk), payloads);
    EXPECT_FALSE(buffer.has_partial_frame());
  }
}

TEST(FrameBuffer, KnowsAPartialFrame) {
  FrameBuffer buffer(100);
  const std::string stream = frames_of({"abc"});
  // Five of the seven bytes: the whole four-byte length, 3, and only the "a" of the payload.
  EXPECT_TRUE(split(buffer, std::string_view(stream).substr(0, 5), 5).empty());
  EXPECT_TRUE(buffer.has_partial_frame());
}

TEST(FrameBuffer, RejectsALengthAboveTheLimitBeforeAllocating) {
  FrameBuffer buffer(4194304);
  std::string header;
  append_u32_le(header, 4194305);
  std::span<std::uint8_t> space = buffer.space();
  std::copy(header.begin(), header.end(), space.begin());
  buffer.commit(4);
  Result<std::optional<std::string_view>> payload = buffer.next();
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().message(), "frame of 4194305 bytes exceeds the limit of 4194304");
  // Free space below 1 MiB shows that the declared 4 MiB was not reserved.
  EXPECT_LT(buffer.space().size(), 1u << 20);
}

}  // namespace
}  // namespace kestrelix::tools
