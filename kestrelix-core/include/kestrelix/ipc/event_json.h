// The JSON text of one event as subscribers receive it: members in a fixed
// order, optional members left out, compact form. Subscribers parse it, and
// some compare it byte for byte: the layout is fixed.
#pragma once

#include <string>

#include "kestrelix/decode/event.h"
#include "kestrelix/error.h"

namespace kestrelix::ipc {

// The event's JSON payload, written into a buffer sized for the event.
std::string encode_event(const decode::Event& event);

}  // namespace kestrelix::ipc
