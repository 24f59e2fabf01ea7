// Feeds arbitrary bytes to the CAR reader, which must give what the
// tree-building oracle gives (the same failure, or the same block for every
// section's CID), then looks up and prints the CIDs that the same bytes hold
// at a few offsets. Every block found must lie within the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrelix/decode/car.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/testing/car_tree.h"

using namespace kestrelix;
using namespace kestrelix::decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes car(data, size);
  Result<BlockMap, CarError> blocks = read_car_blocks(car);
  if (!blocks && describe(blocks.error()).empty()) std::abort();
  const Result<test::CarTree, std::string> tree = test::read_car_tree(car);
  if (blocks.has_value() != tree.has_value() ||
      (!blocks && describe(blocks.error()) != tree.error())) {
    std::fprintf(stderr, "read_car_blocks: %s; oracle: %s\n",
                 blocks ? "read" : describe(blocks.error()).c_str(),
                 tree ? "read" : tree.error().c_str());
    std::abort();
  }
  if (blocks) {
    for (const test::CarSection& section : tree->sections) {
      const Bytes* found = blocks->find(section.cid);
      const Bytes* want = tree->find(section.cid);
      if (found == nullptr || found->data() != want->data() || found->size() != want->size()) {
        std::fprintf(stderr, "read_car_blocks and the oracle hold different blocks for %s\n",
                     cid_to_text(section.cid).c_str());
        std::abort();
      }
    }
  }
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
