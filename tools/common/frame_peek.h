// A quick look into a firehose message without decoding it: where the body's
// `seq` integer sits, so that a replay can start after a cursor and renumber
// frames when it loops. Reads only the structure of the CBOR items; never
// fails loudly, since a message it cannot read simply has no `seq`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrelix/bytes.h"

namespace kestrelix::tools {

// The body's `seq` and the bytes of its encoded integer inside the message.
struct SeqField {
  std::int64_t value = 0;
  std::size_t offset = 0;  // of the integer item's first byte
  std::size_t size = 0;    // of the whole integer item
};

// The first `seq` entry of the body map (the second CBOR item of the message)
// when it is an integer within the signed 64-bit range; nullopt when absent,
// of another type, or when the message is not well-formed CBOR.
std::optional<SeqField> find_seq(Bytes message);

// Writes `message` to `out` with the integer of `field` replaced by `seq`, in
// its shortest encoding. The surrounding items stay valid, since CBOR maps
// count entries, not bytes.
void replace_seq(Bytes message, const SeqField& field, std::int64_t seq,
                 std::vector<std::uint8_t>& out);

}  // namespace kestrelix::tools
