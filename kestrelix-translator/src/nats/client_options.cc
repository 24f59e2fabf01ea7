/*
 * Builds the NATS client's option object from the settings, step by step, and gives up at the
 * first server list, authentication or TLS step that fails. `make_client_options` owns the object
 * from its creation and passes the raw pointer to `set_auth` and, when TLS is wanted, to
 * `set_tls`. Failures of the client library are turned into errors by `nats_error`, which joins
 * the attempted step with the library's text for the status.
 */
#include "nats/client_options.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

namespace kestrelix::nats {
namespace {

Error nats_error(std::string_view what, natsStatus s) {
  return Error(std::string(what) + ": " + natsStatus_GetText(s));
}

// A secret file's contents without trailing line ends or blanks.
Result<std::string> read_secret(const std::filesystem::path& path, std::string_view what) {
  // Only the end is trimmed, since editors tend to leave a line feed there: "abc \r\n" becomes
  // "abc", while leading blanks stay. A file of nothing but blanks gives an empty secret, not an
  // error.
  Result<std::string> text = config::read_text_file(path);
  if (!text) {
    return std::move(text).error().wrap("read " + std::string(what) + " from " + describe(path));
  }
  std::string secret = std::move(*text);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' ||
                             secret.back() == ' ' || secret.back() == '\t')) {
    secret.pop_back();
  }
  return secret;
}

Result<void> set_auth(natsOptions* opts, const config::NatsSettings& settings) {
  if (settings.token) {
    const natsStatus s = natsOptions_SetToken(opts, settings.token->c_str());
    if (s != NATS_OK) return nats_error("set the NATS token", s);
  }
  if (settings.token_file) {
    Result<std::string> token = read_secret(*settings.token_file, "the NATS token");
    if (!token) return std::move(token).error();
    // The client keeps its own copy, so the local string may go at the end of this block.
    const natsStatus s = natsOptions_SetToken(opts, token->c_str());
    if (s != NATS_OK) return nats_error("set the NATS token", s);
  }
  if (settings.credentials_file) {
    const std::string path = settings.credentials_file->string();
    // With no separate seed file, the client takes both the user JWT and the seed from this one.
    const natsStatus s = natsOptions_SetUserCredentialsFromFiles(opts, path.c_str(), nullptr);
    if (s != NATS_OK) {
      return nats_error("load NATS credentials from " + describe(path), s);
    }
  }
  return {};
}

Result<void> set_tls(natsOptions* opts, const config::NatsSettings& settings) {
  natsStatus s = natsOptions_SetSecure(opts, true);
  if (s != NATS_OK) return nats_error("enable TLS for NATS", s);
  if (settings.tls_ca_file) {
    const std::string path = settings.tls_ca_file->string();
    s = natsOptions_LoadCATrustedCertificates(opts, path.c_str());
    if (s != NATS_OK) return nats_error("load NATS CA certificates from " + path, s);
  }
  // Either file alone turns TLS on in `make_client_options`, so a lone key is caught here as well
  // as a lone certificate. The block below relies on this check when it dereferences the key after
  // testing only the certificate.
  if (settings.tls_cert_file.has_value() != settings.tls_key_file.has_value()) {
    return Error("tls_cert_file and tls_key_file must be given together");
  }
  if (settings.tls_cert_file) {
    const std::string cert = settings.tls_cert_file->string();
    const std::string key = settings.tls_key_file->string();
    s = natsOptions_LoadCertificatesChain(opts, cert.c_str(), key.c_str());
    if (s != NATS_OK) return nats_error("load the NATS client certificate from " + cert, s);
  }
  return {};
}

}  // namespace

Result<ClientOptions> make_client_options(const config::NatsSettings& settings) {
  natsOptions* created = nullptr;
  natsStatus s = natsOptions_Create(&created);
  if (s != NATS_OK) return nats_error("create NATS options", s);
  // From here on each early return destroys the options through the deleter.
  ClientOptions opts(created);
  std::vector<const char*> servers;
  bool tls = settings.tls_ca_file || settings.tls_cert_file || settings.tls_key_file;
  for (const std::string& url : settings.urls) {
    // These pointers borrow from `settings.urls`, which outlives the call that takes them.
    servers.push_back(url.c_str());
    tls = tls || url.starts_with("tls://");
  }
  // The URLs may carry a user and password: the error does not repeat them.
  s = natsOptions_SetServers(opts.get(), servers.data(), static_cast<int>(servers.size()));
  if (s != NATS_OK) return nats_error("set the NATS server URLs", s);
  natsOptions_SetName(opts.get(), "kestrelix-translator");
  natsOptions_SetMaxReconnect(opts.get(), -1);
  // In milliseconds: one second between attempts on the same server.
  natsOptions_SetReconnectWait(opts.get(), 1000);
  // No buffering inside the client while it reconnects: a publish then fails
  // and its event waits in the sink's backlog, which alone decides what is
  // kept. Buffered publishes would be sent after the reconnect besides the
  // ones taken back, and could be stored although counted as dropped.
  natsOptions_SetReconnectBufSize(opts.get(), 1);
  if (Result<void> auth = set_auth(opts.get(), settings); !auth) return std::move(auth).error();
  if (tls) {
    if (Result<void> secured = set_tls(opts.get(), settings); !secured) {
      return std::move(secured).error();
    }
  }
  return opts;
}

}  // namespace kestrelix::nats
