// The frames the service itself writes on the subscribe socket among the
// events: answers to requests and notices. Each is a JSON object whose
// `control` member (a member no event carries) says which:
//
//   {"control":"accepted","request":N}
//   {"control":"refused","request":N,"reason":R[,"member":M],"message":T}
//   {"control":"lagged","missed":N}
//   {"control":"gap","after_us":A,"before_us":B}
//
// A gap notice says that events of messages whose time_us lies strictly
// between A and B may be missing from what follows: the event log no longer
// holds them, or never did.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrelix/ipc/frame_writer.h"
#include "subscribe/request.h"

namespace kestrelix::subscribe {

std::string accepted_payload(std::uint64_t request);
std::string refused_payload(std::uint64_t request, const Refusal& refusal);
std::string lagged_payload(std::uint64_t missed);
std::string gap_payload(std::int64_t after_us, std::int64_t before_us);

// A frame of the service's own: its length prefix and payload in a block of
// its own.
ipc::SharedFrame own_frame(std::string_view payload);

}  // namespace kestrelix::subscribe
