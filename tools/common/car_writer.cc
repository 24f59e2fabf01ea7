/*
 * Encodes values into content-addressed blocks and joins blocks behind a header into one in-memory
 * archive, without checking that the roots are among them.
 */
#include "common/car_writer.h"

#include "kestrelix/varint.h"

namespace kestrelix::tools {

Block make_block(const Value& value) {
  Block block;
  block.data = value.encode();
  // The digest covers the encoded bytes, so `data` must not change afterwards.
  block.cid = make_cid(kCodecDagCbor, block.data);
  return block;
}

std::vector<std::uint8_t> write_car(std::span<const Cid> roots, std::span<const Block> blocks) {
  std::vector<Value> root_links;
  root_links.reserve(roots.size());
  for (const Cid& root : roots) root_links.push_back(Value::link(root));
  const std::vector<std::uint8_t> header =
      Value::map({{"roots", Value::array(std::move(root_links))}, {"version", 1}}).encode();

  // A 64-bit varint takes at most 10 bytes, so `total` is an upper bound.
  std::size_t total = header.size() + 10;
  for (const Block& b : blocks) total += b.cid.bytes.size() + b.data.size() + 10;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  append_uvarint(out, header.size());
  out.insert(out.end(), header.begin(), header.end());
  for (const Block& b : blocks) {
    // The length leaves itself out: a 36-byte CID with 100 data bytes gives 136.
    append_uvarint(out, b.cid.bytes.size() + b.data.size());
    out.insert(out.end(), b.cid.bytes.begin(), b.cid.bytes.end());
    out.insert(out.end(), b.data.begin(), b.data.end());
  }
  return out;
}

}  // namespace kestrelix::tools
