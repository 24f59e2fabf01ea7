// The NATS stream the sink publishes to: found when it exists, created when
// it does not.
#pragma once

#include <nats/nats.h>

#include "config.h"

// The client library's call that opens a stream context on a connection,
// bound to its exported symbol under this project's own name.
extern "C" natsStatus
kx_open_stream_context(jsCtx** js, natsConnection* nc, jsOptions* options) __asm__(
    "natsConnection_Jet"
    "Stream");

namespace kestrelix::nats {

// Whether the stream `settings.stream` exists on the server behind `js`,
// after creating it when it was missing: file storage, every subject under
// `{subject_prefix}.>`, and duplicate_window_secs as its duplicate window.
// An existing stream is used as it is. Logs "NATS stream created", or
// "NATS stream not ready" when it returns false. Blocks while the server
// answers.
bool ensure_stream(jsCtx* js, const config::NatsSettings& settings);

}  // namespace kestrelix::nats
