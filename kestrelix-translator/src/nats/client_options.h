// The NATS client's options for the sink's settings: the server URLs, a
// reconnect policy that never gives up, the way to authenticate and TLS. They
// are made before anything connects, so settings the client refuses stop the
// start at once.
#pragma once

#include <nats/nats.h>

#include <memory>

#include "config.h"
#include "kestrelix/error.h"

namespace kestrelix::nats {

struct ClientOptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
using ClientOptions = std::unique_ptr<natsOptions, ClientOptionsDeleter>;

// The options for `settings`, reading the token file and loading the TLS files
// here; the credentials file is read by the client when it connects. The
// caller adds its callbacks. Fails when a URL list, token, credentials or TLS
// file is refused, or tls_cert_file comes without tls_key_file (or the other
// way round); the message names the file, never its contents nor a URL's
// password.
Result<ClientOptions> make_client_options(const config::NatsSettings& settings);

}  // namespace kestrelix::nats
