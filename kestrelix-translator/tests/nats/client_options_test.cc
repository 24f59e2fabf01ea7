/*
 * Runs make_client_options on one valid base configuration with a single change per case, and
 * checks the result without any server. A case with an empty want_prefix must yield a non-null
 * options object; the others must fail with a message that starts with want_prefix. Failures are
 * also searched, message and causes alike, for the text s3cret, which the garbage file holds.
 */
#include "nats/client_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "kestrelix/testing/temp_dir.h"

namespace kestrelix::nats {
namespace {

// Settings the client refuses fail before anything connects, with a message
// that names the file and leaves out what it holds.
TEST(ClientOptions, RefusedSettings) {
  test::TempDir dir;
  const std::string garbage = dir.file("garbage.pem");
  std::ofstream(garbage) << "s3cret, not a certificate\n";
  struct Case {
    std::string_view name;
    std::function<void(config::NatsSettings&)> change;
    std::string want_prefix;  // of the outermost message; empty: the options are made
  };
  // The lambdas hold dir and garbage by reference, so both must outlive the loop below.
  const Case kCases[] = {
      {"token and plain URL", [](config::NatsSettings& s) { s.token = "s3cret"; }, ""},
      {"absent token file", [&](config::NatsSettings& s) { s.token_file = dir / "absent-token"; },
       "read the NATS token from " + dir.file("absent-token")},
      {"absent CA file", [&](config::NatsSettings& s) { s.tls_ca_file = dir / "absent-ca.pem"; },
       "load NATS CA certificates from " + dir.file("absent-ca.pem") + ": "},
      {"certificate that is not one",
       [&](config::NatsSettings& s) {
         // Both fields are set so that the case gets past the check for a missing half and fails
         // on the file's content.
         s.tls_cert_file = garbage;
         s.tls_key_file = garbage;
       },
       "load the NATS client certificate from " + garbage + ": "},
      {"certificate without key", [&](config::NatsSettings& s) { s.tls_cert_file = garbage; },
       "tls_cert_file and tls_key_file must be given together"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot reach the next.
    config::NatsSettings settings;
    settings.urls = {"nats://127.0.0.1:4222"};
    settings.stream = "KX";
    c.change(settings);
    Result<ClientOptions> got = make_client_options(settings);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(got && *got != nullptr);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << got.error().message();
    for (const std::string& cause : got.error().causes()) {
      EXPECT_EQ(cause.find("s3cret"), std::string::npos) << cause;
    }
    EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrelix::nats
