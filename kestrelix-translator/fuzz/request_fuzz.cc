// Fuzzes the subscription request reader with arbitrary payloads. A request
// it accepts, written out again as JSON, must read back as the same request;
// a refusal must carry a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/decode/json.h"
#include "kestrelix/ipc/resume_token.h"
#include "subscribe/request.h"

namespace {

using namespace kestrelix;

void write_list(std::string& out, std::string_view name, const std::vector<std::string>& list) {
  // The object text starts as a lone "{", so a length above one means an earlier member has been
  // written and a comma is due. With both collections and dids present, the comma goes in front of
  // "dids".
  if (out.size() > 1) out += ',';
  decode::write_json_string(out, name);
  out += ":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    decode::write_json_string(out, list[i]);
  }
  out += ']';
}

std::string written(const subscribe::Request& request) {
  std::string out = "{";
  // An absent list is left out, while a present but empty one is written as [], so the text keeps
  // the two apart for the comparison after the second read.
  if (request.collections) write_list(out, "collections", *request.collections);
  if (request.dids) write_list(out, "dids", *request.dids);
  if (request.kinds) {
    std::vector<std::string> kinds;
    for (decode::EventKind kind : *request.kinds) kinds.emplace_back(decode::label(kind));
    write_list(out, "kinds", kinds);
  }
  if (request.start) {
    if (out.size() > 1) out += ',';
    // A start with a handled value goes out as a resume token carrying both numbers, and one
    // without goes out as a plain since time, so the object holds one of the two forms.
    if (request.start->handled) {
      out += "\"resume\":";
      decode::write_json_string(
          out, ipc::format_resume_token({request.start->time_us, *request.start->handled}));
    } else {
      out += "\"since\":" + std::to_string(request.start->time_us);
    }
  }
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto request = subscribe::parse_request(payload);
  if (!request) {
    if (request.error().message.empty()) std::abort();
    return 0;
  }
  const auto again = subscribe::parse_request(written(*request));
  if (!again || *again != *request) std::abort();
  return 0;
}
