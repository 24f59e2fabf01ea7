// Feeds arbitrary bytes to the CAR reader, then looks up and prints the CIDs
// that the same bytes hold at a few offsets. Every block found must lie
// within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrelix/decode/car.h"
#include "kestrelix/decode/cid.h"

using namespace kestrelix;
using namespace kestrelix::decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes car(data, size);
  Result<BlockMap, CarError> blocks = read_car_blocks(car);
  if (!blocks && describe(blocks.error()).empty()) std::abort();
  for (std::size_t offset = 0; offset < size && offset < 64; offset += 7) {
    ByteReader in(car.subspan(offset));
    Result<Cid, CidError> cid = read_cid(in);
    if (!cid) continue;
    if (cid_to_text(*cid).empty()) std::abort();
    if (!blocks) continue;
    const Bytes* found = blocks->find(*cid);
    if (found != nullptr && (found->data() < data || found->data() + found->size() > data + size)) {
      std::abort();
    }
  }
  return 0;
}
