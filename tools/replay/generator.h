// Synthetic firehose traffic: one binary message per sequence number, with
// commits (CAR archives of a signed commit block, tree-node blocks and the
// records), identity, account and sync frames in realistic proportions. The
// content of a frame depends only on the seed and its sequence number; its
// time fields come from the clock value passed in, so two clients asking for
// the same sequence number see the same repository changes. The relay passes
// the time it sends the message at, and a frame carries it to the
// microsecond in its `time` and, for a commit, in its `rev` (a timestamp
// identifier): a subscriber can tell how long ago the relay sent an event.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrelix::tools {

class FrameGenerator {
 public:
  explicit FrameGenerator(std::uint64_t seed) : seed_(seed) {}

  // The message (CBOR header, then CBOR body) for `seq`, with `time` and
  // the time-derived identifiers taken from `now_us` (microseconds since the
  // Unix epoch).
  std::vector<std::uint8_t> frame(std::int64_t seq, std::int64_t now_us) const;

  // The sequence number after `seq`: mostly seq + 1, now and then a gap of 2
  // to 5, as relays skip numbers of events they do not broadcast. Saturates
  // at the largest signed 64-bit value.
  std::int64_t next_seq(std::int64_t seq) const;

 private:
  std::uint64_t seed_;
};

}  // namespace kestrelix::tools
