// Where one client's messages come from: a capture replayed from the point
// its cursor names (optionally looping with ever-increasing sequence
// numbers), or the generator continuing after its cursor. Each client gets a
// source of its own; the capture plan and the generator behind them are
// shared and read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/frame_peek.h"
#include "kestrelix/bytes.h"
#include "replay/generator.h"

namespace kestrelix::tools {

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The next message, valid until the next call; nullopt once the source is
  // exhausted.
  virtual std::optional<Bytes> next() = 0;
};

// A position in a looping replay: which pass over the capture and which
// message in it.
struct CapturePosition {
  std::uint64_t pass = 0;
  std::size_t index = 0;
  friend bool operator==(const CapturePosition&, const CapturePosition&) = default;
};

// The capture's messages with the location of each one's `seq`. On pass k,
// every `seq` is raised by k times the capture's seq span (last - first + 1),
// so numbers keep increasing across passes.
class CapturePlan {
 public:
  // `messages` must outlive the plan.
  explicit CapturePlan(std::span<const Bytes> messages);

  std::span<const Bytes> messages() const { return messages_; }
  const std::optional<SeqField>& seq_field(std::size_t index) const { return fields_[index]; }
  // The seq span (last - first + 1), or 0 when no message has a seq.
  std::int64_t seq_span() const { return span_; }

  // Where a client that sent `cursor` starts: right after the last message
  // whose seq is at most the cursor, on the pass that holds the cursor. No
  // cursor, a capture without seqs or a cursor below the first seq starts at
  // the beginning. The position may be past the end of the capture (nothing
  // to send unless looping).
  CapturePosition start_for(std::optional<std::int64_t> cursor) const;

 private:
  std::span<const Bytes> messages_;
  std::vector<std::optional<SeqField>> fields_;
  std::int64_t first_seq_ = 0;
  std::int64_t span_ = 0;
};

class CaptureSource final : public MessageSource {
 public:
  CaptureSource(const CapturePlan& plan, CapturePosition start, bool loop)
      : plan_(plan), pos_(start), loop_(loop) {}
  // Pass 0 yields the capture's bytes unchanged; later passes renumber `seq`.
  // Ends at the end of the capture when not looping, or when a renumbered seq
  // would leave the signed 64-bit range.
  std::optional<Bytes> next() override;

 private:
  const CapturePlan& plan_;
  CapturePosition pos_;
  bool loop_;
  std::vector<std::uint8_t> scratch_;
};

class GeneratorSource final : public MessageSource {
 public:
  // Starts at `first_seq`, or right after `cursor` when one is given (never
  // below `first_seq`). `clock_us` gives the time written into each frame.
  GeneratorSource(const FrameGenerator& generator, std::int64_t first_seq,
                  std::optional<std::int64_t> cursor, std::function<std::int64_t()> clock_us);
  std::optional<Bytes> next() override;

 private:
  const FrameGenerator& generator_;
  std::optional<std::int64_t> seq_;  // nullopt once the numbers are used up
  std::function<std::int64_t()> clock_us_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace kestrelix::tools
