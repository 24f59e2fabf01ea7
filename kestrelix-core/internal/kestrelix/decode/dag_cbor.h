// The strict DAG-CBOR record reader, which writes a record straight into the
// system's JSON form: byte strings as {"$bytes": base64}, links as
// {"$link": cid text}, integers beyond 64 bits as decimal strings, NaN and
// infinities as null, map members in byte order of the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/decode_error.h"
#include "kestrelix/decode/json.h"
#include "kestrelix/error.h"

namespace kestrelix::decode {

inline constexpr int kRecordDepthBudget = 256;

// Reads exactly one DAG-CBOR item from `block`, by the strict rules: depth
// budget, definite lengths except for map keys and tag-42 content, only tag
// 42, no duplicate keys, no half floats or simple values, no trailing bytes;
// and appends its JSON text to `out`. On failure `out` is as it was.
Result<void, RecordError> append_record_json(std::string& out, Bytes block);

// The record's JSON text. A failure is a record_cbor
// DecodeError that carries the text of the CID, given as a CID or in its
// binary form.
Result<JsonText, DecodeError> decode_record(Bytes block, Bytes cid);
Result<JsonText, DecodeError> decode_record(Bytes block, const Cid& cid);

}  // namespace kestrelix::decode
