/*
 * Feeds one client its messages, from a recorded capture or from a frame generator. The plan
 * locates each message's seq and the span once, start_for turns a cursor into a pass and an index,
 * and the capture source walks on from there, renumbering after pass 0. Changed or generated bytes
 * sit in a scratch buffer owned by the source, which the next call overwrites.
 */
#include "replay/source.h"

#include <limits>

namespace kestrelix::tools {

CapturePlan::CapturePlan(std::span<const Bytes> messages) : messages_(messages) {
  fields_.reserve(messages.size());
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  for (Bytes m : messages) {
    fields_.push_back(find_seq(m));
    if (const std::optional<SeqField>& f = fields_.back()) {
      if (!first) first = f->value;
      last = f->value;
    }
  }
  if (first && *last >= *first) {
    first_seq_ = *first;
    // A span that does not fit leaves looping without renumbering room; the
    // source then ends after the first pass.
    if (__builtin_sub_overflow(*last, *first, &span_) ||
        span_ == std::numeric_limits<std::int64_t>::max()) {
      span_ = std::numeric_limits<std::int64_t>::max();
    } else {
      span_ += 1;
    }
  }
}

CapturePosition CapturePlan::start_for(std::optional<std::int64_t> cursor) const {
  if (!cursor || span_ == 0 || *cursor < first_seq_) return {};
  // Both are non-negative here: the cursor is at or above the first seq.
  const auto distance =
      static_cast<std::uint64_t>(*cursor) - static_cast<std::uint64_t>(first_seq_);
  // With seqs 10 to 14 the span is 5: cursor 17 gives distance 7, hence pass 1 and, within it, seq
  // 12.
  const std::uint64_t pass = distance / static_cast<std::uint64_t>(span_);
  const std::int64_t within =
      first_seq_ + static_cast<std::int64_t>(distance % static_cast<std::uint64_t>(span_));
  std::size_t index = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // No early exit: the last match in capture order wins, and messages without a seq never move
    // the start.
    if (fields_[i] && fields_[i]->value <= within) index = i + 1;
  }
  return {pass, index};
}

std::optional<Bytes> CaptureSource::next() {
  const std::span<const Bytes> messages = plan_.messages();
  if (!loop_ && pos_.pass > 0) return std::nullopt;  // the cursor lies past the capture
  if (pos_.index >= messages.size()) {
    // An empty capture must end even when looping, since wrapping would index a message that does
    // not exist.
    if (!loop_ || messages.empty()) return std::nullopt;
    ++pos_.pass;
    pos_.index = 0;
  }
  const std::size_t i = pos_.index++;
  const std::optional<SeqField>& field = plan_.seq_field(i);
  if (pos_.pass == 0 || !field) return messages[i];
  std::int64_t offset = 0;
  std::int64_t seq = 0;
  if (__builtin_mul_overflow(plan_.seq_span(), static_cast<std::int64_t>(pos_.pass), &offset) ||
      __builtin_add_overflow(field->value, offset, &seq)) {
    pos_.index = messages.size();
    loop_ = false;
    return std::nullopt;
  }
  replace_seq(messages[i], *field, seq, scratch_);
  return Bytes(scratch_);
}

GeneratorSource::GeneratorSource(const FrameGenerator& generator, std::int64_t first_seq,
                                 std::optional<std::int64_t> cursor,
                                 std::function<std::int64_t()> clock_us)
    : generator_(generator), seq_(first_seq), clock_us_(std::move(clock_us)) {
  if (cursor) {
    if (*cursor == std::numeric_limits<std::int64_t>::max()) {
      // The largest cursor has no successor, so the first next() already returns nullopt; this
      // also keeps the + 1 below from overflowing.
      seq_.reset();
    } else if (*cursor + 1 > first_seq) {
      seq_ = *cursor + 1;
    }
  }
}

std::optional<Bytes> GeneratorSource::next() {
  if (!seq_) return std::nullopt;
  scratch_ = generator_.frame(*seq_, clock_us_());
  const std::int64_t following = generator_.next_seq(*seq_);
  // A generator that answers with the same number has no further one; the frame just built is
  // still returned.
  if (following == *seq_) {
    seq_.reset();
  } else {
    seq_ = following;
  }
  return Bytes(scratch_);
}

}  // namespace kestrelix::tools
