// The NATS stream the sink publishes to: found when it exists, created when
// it does not.
#pragma once

#include <nats/nats.h>

#include "nats/nats_config.h"

namespace kestrelix::nats {

// Whether the stream `settings.stream` exists on the server behind `js`,
// after creating it when it was missing: file storage, every subject under
// `{subject_prefix}.>`, and duplicate_window_secs as its duplicate window.
// An existing stream is used as it is. Logs "NATS stream created", or
// "NATS stream not ready" when it returns false. Blocks while the server
// answers.
bool ensure_stream(jsCtx* js, const NatsSettings& settings);

}  // namespace kestrelix::nats
