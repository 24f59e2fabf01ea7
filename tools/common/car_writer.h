// Writing CAR version 1 archives: a varint-prefixed DAG-CBOR header
// {roots, version: 1}, then one section per block (a varint length, the
// binary CID and the block's bytes).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cid_writer.h"
#include "common/dag_cbor_writer.h"

namespace kestrelix::tools {

// One content-addressed block.
struct Block {
  Cid cid;
  std::vector<std::uint8_t> data;
};

// The DAG-CBOR encoding of `value` with its CID.
Block make_block(const Value& value);

// An archive with the given roots and blocks, in the order given.
std::vector<std::uint8_t> write_car(std::span<const Cid> roots, std::span<const Block> blocks);

}  // namespace kestrelix::tools
