// The capture format: binary WebSocket messages back to back, each record a
// 4-byte little-endian length followed by that many bytes of message, with
// no file header, separator or padding. The recorder writes it, the replay
// relay, the tests and the benchmarks read it: the core is the one library
// all of them link.
#pragma once

#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/error.h"

namespace kestrelix {

// Splits the bytes of a capture into its messages (views into `data`). Fails
// on a record that runs past the end: "truncated length at offset {o}" or
// "truncated record at offset {o}: {n} bytes declared, {m} remain".
Result<std::vector<Bytes>> split_capture(Bytes data);

}  // namespace kestrelix
