// The recorder over TLS: the relay's certificate is verified, against the
// system's roots by default and against --ca-file when given.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/capture.h"
#include "kestrelix/testing/temp_dir.h"
#include "kestrelix/testing/test_pki.h"
#include "kestrelix/testing/ws_test_server.h"

namespace kestrelix::tools {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// A payload of 70000 bytes is above 65535, so a single WebSocket frame holding it needs the 64-bit
// length form.
const std::vector<std::string> kMessages{"first", std::string(70000, 'x'), "third"};

// Runs the same recording twice against one server; --ca-file is the argument that makes the
// difference between failure and success.
TEST(RecordTls, VerifiesTheRelayCertificate) {
  kestrelix::test::TempDir dir;
  kestrelix::test::TestPki pki;
  const std::filesystem::path ca = pki.make_ca("relay-ca");
  const auto relay_cert = pki.make_server_cert("relay-ca", "relay", "IP:127.0.0.1");
  // Each connection that completes its handshakes gets kMessages and a normal close.
  kestrelix::test::Script script;
  for (const std::string& m : kMessages) script.push_back(kestrelix::test::binary(m));
  script.push_back(kestrelix::test::close(1000, ""));
  // Two scripts for the two recorder runs below.
  kestrelix::test::WsTestServer relay(
      {script, script}, kestrelix::test::WsTestServer::Tls{relay_cert.cert, relay_cert.key});
  const std::string url = relay.url("/stream");
  const std::string output = (dir.path() / "tls.frames").string();

  ChildProcess untrusted({KESTRELIX_RECORD_BIN, "--url", url, "--output", output}, dir.path(),
                         "untrusted");
  // The CA made above is not among the system's roots, so the run ends during the TLS handshake,
  // before any message is sent.
  EXPECT_EQ(untrusted.wait(30s), 1);
  EXPECT_NE(untrusted.err().find("TLS handshake with 127.0.0.1: certificate verify failed"),
            std::string::npos)
      << untrusted.err();

  ChildProcess trusted(
      {KESTRELIX_RECORD_BIN, "--url", url, "--output", output, "--ca-file", ca.string()},
      dir.path(), "trusted");
  EXPECT_EQ(trusted.wait(30s), 0) << trusted.err();
  Result<CaptureFile> file = CaptureFile::open(output);
  ASSERT_TRUE(file) << file.error().message();
  // Fatal on a mismatch, since the loop indexes the file's messages by the size of kMessages.
  ASSERT_EQ(file->messages().size(), kMessages.size());
  for (std::size_t i = 0; i < kMessages.size(); ++i) {
    EXPECT_EQ(as_text(file->messages()[i]), kMessages[i]);
  }
}

}  // namespace
}  // namespace kestrelix::tools
