// Fuzzes decode_frame with arbitrary messages: it must give exactly what the
// tree-building oracle gives (the same frame or the same error), and every
// event it yields is encoded so that the JSON writer sees whatever a decoded
// record can hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kestrelix/decode/frame.h"
#include "kestrelix/ipc/event_json.h"
#include "kestrelix/testing/frame_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelix;
  constexpr std::int64_t kNow = 1700000000000000;
  const Result<decode::DecodedFrame, decode::DecodeError> frame =
      decode::decode_frame(Bytes(data, size), kNow);
  const Result<decode::DecodedFrame, decode::DecodeError> oracle =
      test::decode_frame_with_tree(Bytes(data, size), kNow);
  if (!test::same_result(frame, oracle)) {
    std::fprintf(stderr, "decode_frame and the oracle differ:\n%s\n",
                 test::describe_difference(frame, oracle).c_str());
    std::abort();
  }
  if (!frame) {
    (void)decode::label(frame.error());
    (void)decode::describe(frame.error());
    return 0;
  }
  for (const decode::Event& event : frame->events) (void)ipc::encode_event(event);
  return 0;
}
