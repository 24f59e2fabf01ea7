/*
 * Cuts a buffer of records, each a 4-byte little-endian length and then that many bytes, into one
 * view per record, in order. An empty buffer gives an empty list.
 */
#include "kestrelix/capture.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrelix {

Result<std::vector<Bytes>> split_capture(Bytes data) {
  std::vector<Bytes> messages;
  ByteReader in(data);
  while (!in.at_end()) {
    // Taken before the length is read, so both errors name the record's start.
    const std::size_t offset = in.position();
    std::optional<Bytes> length = in.read_bytes(4);
    if (!length) return Error("truncated length at offset " + std::to_string(offset));
    const std::uint32_t n = load_u32_le(length->data());
    std::optional<Bytes> message = in.read_bytes(n);
    if (!message) {
      return Error("truncated record at offset " + std::to_string(offset) + ": " +
                   std::to_string(n) + " bytes declared, " + std::to_string(in.remaining()) +
                   " remain");
    }
    messages.push_back(*message);
  }
  return messages;
}

}  // namespace kestrelix
