// Fuzzes decode_frame with arbitrary messages, and encodes every event it
// yields so that the JSON writer sees whatever a decoded record can hold.
#include <cstddef>
#include <cstdint>

#include "kestrelix/decode/frame.h"
#include "kestrelix/ipc/event_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelix;
  Result<decode::DecodedFrame, decode::DecodeError> frame =
      decode::decode_frame(Bytes(data, size), 1700000000000000);
  if (!frame) {
    (void)decode::class_label(frame.error());
    (void)decode::render(frame.error());
    return 0;
  }
  for (const decode::Event& event : frame->events) (void)ipc::encode_event(event);
  return 0;
}
