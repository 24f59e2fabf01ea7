// An independent decoder of whole firehose messages: it reads the header and
// the body into generic CBOR value trees and looks the fields up in them,
// written for plainness rather than speed. A commit's archive, its records
// and a frame's time are read by the oracles beside it (car_tree.h,
// record_value.h, rfc3339_time.h), not by the service's readers. The tests
// and the frame fuzz target hold decode_frame against it: for every message
// both give the same frame or the same error.
#pragma once

#include <cstdint>
#include <string>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/frame.h"
#include "kestrelix/error.h"

namespace kestrelix::test {

Result<decode::DecodedFrame, decode::DecodeError> decode_frame_with_tree(
    Bytes message, std::int64_t receive_time_us);

// Whether two results of decoding the same message agree in every field.
bool same_result(const Result<decode::DecodedFrame, decode::DecodeError>& a,
                 const Result<decode::DecodedFrame, decode::DecodeError>& b);

// For two results that same_result finds different, decode_frame's and the
// oracle's: each field that differs, one line each, named by its place
// ("frame_time_us", "events[2].commit.record", "error.text") with both values,
// long texts shown around their first differing byte. Of the events only the
// first that differs is shown.
std::string describe_difference(const Result<decode::DecodedFrame, decode::DecodeError>& got,
                                const Result<decode::DecodedFrame, decode::DecodeError>& oracle);

}  // namespace kestrelix::test
