/*
 * Walks a message head by head to find one integer, and splices a new one into its place. find_seq
 * steps over the first item with skip_item, reads the second as a map head and tries its keys in
 * turn; skip_item and skip_members call each other to get past nested values. The ByteReader's
 * position is the state they share, so a successful skip must end exactly after the item.
 * replace_seq needs the offset and size found in the same message.
 */
#include "common/frame_peek.h"

#include <limits>

#include "common/dag_cbor_writer.h"
#include "kestrelix/decode/cbor_head.h"

namespace kestrelix::tools {

namespace {

constexpr int kMaxDepth = 256;

struct Head {
  std::uint8_t major = 0;
  std::uint8_t info = 0;
  std::uint64_t argument = 0;
};

// Leaves the reader after the head. The bytes 0x19 0x01 0x00 give major 0, info 25 and argument
// 256, and p - at is 2. For an indefinite length, or the break byte 0xff, no argument follows, so
// callers must test info before using argument.
std::optional<Head> read_head(ByteReader& in) {
  std::optional<std::uint8_t> initial = in.read_u8();
  if (!initial) return std::nullopt;
  Head head{static_cast<std::uint8_t>(*initial >> 5), static_cast<std::uint8_t>(*initial & 31), 0};
  const std::uint8_t* const at = in.rest().data();
  const std::uint8_t* p = at;
  switch (decode::read_head_argument(*initial, p, at + in.remaining(), head.argument)) {
    case decode::HeadArgument::Read:
      in.skip(static_cast<std::size_t>(p - at));
      return head;
    case decode::HeadArgument::Indefinite:
      return head;
    case decode::HeadArgument::Reserved:
    case decode::HeadArgument::EndOfInput:
      break;
  }
  return std::nullopt;
}

bool skip_item(ByteReader& in, int depth);

// Skips the members of an array or map (count items, or up to a break byte
// when the length is indefinite).
bool skip_members(ByteReader& in, const Head& head, std::uint64_t per_entry, int depth) {
  // The break byte is accepted only between entries. In a map, one that stands where a value is
  // due goes to skip_item, which rejects it.
  if (head.info == decode::kCborIndefinite) {
    for (;;) {
      std::optional<std::uint8_t> next = in.peek();
      if (!next) return false;
      if (*next == 0xff) return in.skip(1);
      for (std::uint64_t k = 0; k < per_entry; ++k) {
        if (!skip_item(in, depth + 1)) return false;
      }
    }
  }
  // A huge count cannot outrun the input: each item takes at least one byte, so the loop fails
  // when the bytes run out.
  for (std::uint64_t i = 0; i < head.argument; ++i) {
    for (std::uint64_t k = 0; k < per_entry; ++k) {
      if (!skip_item(in, depth + 1)) return false;
    }
  }
  return true;
}

bool skip_item(ByteReader& in, int depth) {
  // Bounds the recursion on nested input; tags count as levels too.
  if (depth > kMaxDepth) return false;
  std::optional<Head> head = read_head(in);
  if (!head) return false;
  switch (head->major) {
    case 0:
    case 1:
      return head->info != decode::kCborIndefinite;
    case 2:
    case 3:
      if (head->info != decode::kCborIndefinite) return in.skip(head->argument);
      for (;;) {  // chunks of the same major type up to the break byte
        std::optional<std::uint8_t> next = in.peek();
        if (!next) return false;
        if (*next == 0xff) return in.skip(1);
        std::optional<Head> chunk = read_head(in);
        if (!chunk || chunk->major != head->major || chunk->info == decode::kCborIndefinite)
          return false;
        if (!in.skip(chunk->argument)) return false;
      }
    case 4:
      return skip_members(in, *head, 1, depth);
    case 5:
      return skip_members(in, *head, 2, depth);
    case 6:
      return head->info != decode::kCborIndefinite && skip_item(in, depth + 1);
    default:  // floats and simple values; a lone break byte is malformed
      return head->info != decode::kCborIndefinite;
  }
}

}  // namespace

std::optional<SeqField> find_seq(Bytes message) {
  ByteReader in(message);
  if (!skip_item(in, 0)) return std::nullopt;  // the header
  std::optional<Head> body = read_head(in);
  if (!body || body->major != 5 || body->info == decode::kCborIndefinite) return std::nullopt;
  for (std::uint64_t i = 0; i < body->argument; ++i) {
    // The key is read on a copy, so that a key which is not plain text leaves the reader at its
    // start for skip_item.
    ByteReader probe = in;
    std::optional<Head> key = read_head(probe);
    bool is_seq = false;
    if (key && key->major == 3 && key->info != decode::kCborIndefinite) {
      std::optional<Bytes> text = probe.read_bytes(key->argument);
      if (!text) return std::nullopt;
      is_seq = as_text(*text) == "seq";
      in = probe;
    } else if (!skip_item(in, 1)) {
      return std::nullopt;
    }
    if (is_seq) {
      const std::size_t start = in.position();
      std::optional<Head> value = read_head(in);
      if (!value || value->major > 1 || value->info == decode::kCborIndefinite) return std::nullopt;
      // One bound serves both signs: the largest argument allowed, 2^63 - 1, gives -2^63 for major
      // type 1, so the arithmetic below cannot overflow.
      if (value->argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      const auto magnitude = static_cast<std::int64_t>(value->argument);
      return SeqField{value->major == 0 ? magnitude : -1 - magnitude, start, in.position() - start};
    }
    if (!skip_item(in, 1)) return std::nullopt;
  }
  return std::nullopt;
}

void replace_seq(Bytes message, const SeqField& field, std::int64_t seq,
                 std::vector<std::uint8_t>& out) {
  out.clear();
  // An encoded integer takes one to nine bytes, so the message grows by at most eight.
  out.reserve(message.size() + 8);
  out.insert(out.end(), message.begin(), message.begin() + field.offset);
  Value(seq).encode(out);
  out.insert(out.end(), message.begin() + field.offset + field.size, message.end());
}

}  // namespace kestrelix::tools
