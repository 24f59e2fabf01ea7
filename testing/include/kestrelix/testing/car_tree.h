// An independent reader of CAR version 1 streams into a tree, written for
// plainness rather than speed: the frame oracle reads a commit's blocks with
// it instead of the service's reader. The header is taken by its length and
// not decoded, as the service does; each section's CID is read into its parts
// by the same rules as the service's CID reader (strict varints, version 0 as
// a bare SHA-256 multihash, digests of at most 64 bytes), and a CAR is refused
// where the service refuses it, with the same message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/error.h"

namespace kestrelix::test {

struct CarSection {
  decode::Cid cid;
  Bytes data;  // a view into the CAR
};

struct CarTree {
  Bytes header;                      // a view into the CAR
  std::vector<CarSection> sections;  // in the order of the stream

  // The data of the last section whose CID is `cid`, or nullptr.
  const Bytes* find(const decode::Cid& cid) const;
};

// Reads a whole CAR; a failure is the text the service gives for it
// ("cid parse: Unrecognized CID version", ...).
Result<CarTree, std::string> read_car_tree(Bytes car);

// The CID at the front of `bytes`, by the rules of the CIDs in a CAR; bytes
// after it are ignored. nullopt when there is none.
std::optional<decode::Cid> read_cid_parts(Bytes bytes);

}  // namespace kestrelix::test
