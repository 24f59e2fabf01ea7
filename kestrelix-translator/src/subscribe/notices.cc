/*
 * Builds the JSON text of the service's own messages by appending to a string, and turns such a
 * text into a length-prefixed frame that owns its bytes.
 */
#include "subscribe/notices.h"

#include <cstring>
#include <memory>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/json.h"

namespace kestrelix::subscribe {

std::string accepted_payload(std::uint64_t request) {
  std::string out = R"({"control":"accepted","request":)";
  decode::write_json_uint(out, request);
  out += '}';
  return out;
}

std::string refused_payload(std::uint64_t request, const Refusal& refusal) {
  std::string out = R"({"control":"refused","request":)";
  decode::write_json_uint(out, request);
  out += R"(,"reason":")";
  // Reason labels are lowercase words with underscores and need no escaping. The member and the
  // message can carry text from the client's request, so they go through the JSON string writer.
  out += label(refusal.reason);
  out += '"';
  if (!refusal.member.empty()) {
    out += R"(,"member":)";
    decode::write_json_string(out, refusal.member);
  }
  out += R"(,"message":)";
  decode::write_json_string(out, refusal.message);
  out += '}';
  return out;
}

std::string lagged_payload(std::uint64_t missed) {
  std::string out = R"({"control":"lagged","missed":)";
  decode::write_json_uint(out, missed);
  out += '}';
  return out;
}

std::string gap_payload(std::int64_t after_us, std::int64_t before_us) {
  return R"({"control":"gap","after_us":)" + std::to_string(after_us) + R"(,"before_us":)" +
         std::to_string(before_us) + "}";
}

ipc::SharedFrame own_frame(std::string_view payload) {
  auto block = std::make_shared<char[]>(ipc::kLengthPrefixBytes + payload.size());
  std::string prefix;
  append_u32_le(prefix, static_cast<std::uint32_t>(payload.size()));
  std::memcpy(block.get(), prefix.data(), prefix.size());
  std::memcpy(block.get() + prefix.size(), payload.data(), payload.size());
  // Taken before `block` is moved from, as block.get() would be null afterwards. The move leaves
  // the memory in place, so the view stays good for as long as the frame holds the block.
  const std::string_view bytes(block.get(), prefix.size() + payload.size());
  return ipc::SharedFrame{std::move(block), bytes};
}

}  // namespace kestrelix::subscribe
