// The pieces of synthetic repository traffic: identifiers, timestamps and
// records of every collection the generator writes, shaped like real traffic
// (multilingual text with emoji and escapes, facets with UTF-8 byte ranges,
// embeds with blob references, strong references with text CIDs, game scores
// with integers beyond 32 and 64 bits, byte strings and floats).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/dag_cbor_writer.h"
#include "replay/rng.h"

namespace kestrelix::tools {

// The collections the generator writes, with their relative weights.
struct CollectionWeight {
  std::string_view name;
  unsigned weight;
};
std::span<const CollectionWeight> generated_collections();

// "did:example:" and 24 base32 characters, or now and then a "did:web:" host;
// the same index always gives the same identifier.
std::string repo_did(std::uint64_t index);

// A 13-character timestamp identifier (sortable base32 of the microseconds
// and a 10-bit clock id), as used for revisions and record keys.
std::string tid(std::int64_t time_us, std::uint32_t clock_id);

// A record of `collection` created around `now_us`.
Value make_record(std::string_view collection, Rng& rng, std::int64_t now_us);

}  // namespace kestrelix::tools
