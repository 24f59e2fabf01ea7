// wss connections against a server whose certificates are made for the test:
// the client trusts exactly the roots that SSL_CERT_FILE names, checks the
// host name and sends it as the TLS server name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrelix/testing/files.h"
#include "kestrelix/testing/temp_dir.h"
#include "kestrelix/testing/test_pki.h"
#include "kestrelix/testing/ws_test_server.h"
#include "metrics/registry.h"
#include "upstream/session.h"
#include "upstream/supervisor.h"
#include "upstream/upstream_test_util.h"

namespace kestrelix::upstream {
namespace {

namespace asio = boost::asio;
using test::TestPki;
using test::WsTestServer;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer getenv
    // returned. An unset variable leaves old_ empty, which the destructor tells apart from one set
    // to an empty string.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

class UpstreamSessionTlsTest : public ::testing::Test {
 protected:
  // The authorities and certificates are made once and shared by the tests through static
  // pointers. googletest runs this before it constructs the first fixture, so the member
  // initialisers below can dereference trusted_ca_ and pki_.
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    trusted_ca_ = new std::filesystem::path(pki_->make_ca("trusted"));
    pki_->make_ca("untrusted");
    good_ = new TestPki::ServerCert(
        pki_->make_server_cert("trusted", "good", "DNS:localhost,IP:127.0.0.1"));
    other_name_ =
        new TestPki::ServerCert(pki_->make_server_cert("trusted", "other", "DNS:other.test"));
    stranger_ = new TestPki::ServerCert(
        pki_->make_server_cert("untrusted", "stranger", "DNS:localhost,IP:127.0.0.1"));
    // Stays empty; cert_dir_ points SSL_CERT_DIR at it.
    std::filesystem::create_directory(pki_->dir() / "no-certs");
  }
  static void TearDownTestSuite() {
    delete stranger_;
    delete other_name_;
    delete good_;
    delete trusted_ca_;
    delete pki_;
  }

  static WsTestServer::Tls tls(const TestPki::ServerCert& cert) { return {cert.cert, cert.key}; }

  // Runs one session to its end on ioc_. A timeout also comes back as an error, which a test that
  // expects a refusal would accept, so it is recorded as a failure here first.
  Result<void> session(const std::string& url) {
    std::optional<Result<void>> r =
        test::run_bounded(ioc_, run_session(url, cursor_, wanted_, bus_, 3600));
    if (!r) {
      ADD_FAILURE() << "the session did not end";
      return Error("did not end");
    }
    return std::move(*r);
  }

  static TestPki* pki_;
  static std::filesystem::path* trusted_ca_;
  static TestPki::ServerCert* good_;
  static TestPki::ServerCert* other_name_;
  static TestPki::ServerCert* stranger_;

  // Only the test's own authority is trusted: no directory of system roots.
  ScopedEnv cert_file_{"SSL_CERT_FILE", trusted_ca_->string()};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", (pki_->dir() / "no-certs").string()};
  kestrelix::test::TempDir dir_;
  std::filesystem::path cursor_ = dir_ / "cursor";
  WantedSet wanted_;
  EventBus::Sender bus_ = *EventBus::create(64);
  // Declared last and so destroyed first: a coroutine still suspended at the end of a test goes
  // away while the bus and the paths still exist.
  asio::io_context ioc_;
};

TestPki* UpstreamSessionTlsTest::pki_ = nullptr;
std::filesystem::path* UpstreamSessionTlsTest::trusted_ca_ = nullptr;
TestPki::ServerCert* UpstreamSessionTlsTest::good_ = nullptr;
TestPki::ServerCert* UpstreamSessionTlsTest::other_name_ = nullptr;
TestPki::ServerCert* UpstreamSessionTlsTest::stranger_ = nullptr;

using kestrelix::test::read_file;

TEST_F(UpstreamSessionTlsTest, ConnectsToATrustedServerByName) {
  WsTestServer server({{test::binary(test::account_frame(12)), test::close(1000, "")}},
                      tls(*good_));
  Result<void> ended = session(server.url("/sub", "localhost"));
  ASSERT_TRUE(ended) << ended.error().message();
  // The one frame carries sequence number 12, and the file must hold it by the time the session
  // has returned.
  EXPECT_EQ(read_file(cursor_), "12\n");
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/sub"});
}

TEST_F(UpstreamSessionTlsTest, ConnectsToATrustedServerByAddress) {
  WsTestServer server({{test::binary(test::account_frame(12)), test::close(1000, "")}},
                      tls(*good_));
  Result<void> ended = session(server.url("/", "127.0.0.1"));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(server.server_names(), std::vector<std::string>{""}) << "no server name for an address";
}

TEST_F(UpstreamSessionTlsTest, UntrustedServersAreRefused) {
  struct Case {
    std::string name;
    const TestPki::ServerCert* cert;
    std::string host, root_file, reason;
  };
  // Each row breaks one thing. The first two use a certificate from the trusted authority, so only
  // the name or address check can fail; the third has the right names but the wrong authority; the
  // last has a good certificate but a root file that the fixture does not create.
  const Case kCases[] = {
      {"certificate for another name", other_name_, "localhost", trusted_ca_->string(),
       "hostname mismatch"},
      {"certificate for another address", other_name_, "127.0.0.1", trusted_ca_->string(),
       "IP address mismatch"},
      {"authority not trusted", stranger_, "localhost", trusted_ca_->string(),
       "unable to get local issuer certificate"},
      {"no roots at all", good_, "localhost", (pki_->dir() / "missing.pem").string(),
       "unable to get local issuer certificate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's SSL_CERT_FILE for one row and puts it back at the end of the
    // iteration. This relies on the session reading the variable anew for each connection, not
    // once per process.
    ScopedEnv roots("SSL_CERT_FILE", c.root_file);
    WsTestServer server({{test::close(1000, "")}}, tls(*c.cert));
    Result<void> ended = session(server.url("/", c.host));
    ASSERT_FALSE(ended);
    // rfind with position 0 matches only at the start, so this is a prefix test. The prefix is
    // common to the rows; the reason in parentheses tells them apart.
    EXPECT_EQ(ended.error().message().rfind("TLS handshake: certificate verify failed", 0), 0u)
        << ended.error().message();
    EXPECT_NE(ended.error().message().find("(" + c.reason + ")"), std::string::npos)
        << ended.error().message();
    // No request target was seen: the client gave up during the TLS handshake, before it sent the
    // WebSocket upgrade request.
    EXPECT_TRUE(server.targets().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(cursor_));
}

TEST_F(UpstreamSessionTlsTest, RefusedServerCountsAsAnErrorReconnect) {
  WsTestServer server({{test::close(1000, "")}}, tls(*stranger_));
  UpstreamSettings settings;
  settings.upstream_url = server.url("/", "localhost");
  settings.cursor_path = cursor_;
  settings.reconnect_min_delay_ms = 1;
  // The counter outlives a single test, so only its growth from here is compared.
  const std::uint64_t errors_before = metrics::upstream_reconnects_total().with("error").value();
  bool ended = false;
  asio::co_spawn(ioc_, run_upstream(settings, bus_),
                 [&](std::exception_ptr, Result<void>) { ended = true; });
  ASSERT_TRUE(test::run_until(ioc_, [&] {
    // A second error shows that the task tried again after the first refusal.
    return metrics::upstream_reconnects_total().with("error").value() - errors_before >= 2;
  }));
  // The completion handler can only run while ioc_ is being run, so its reference to this local is
  // not used after the test body.
  EXPECT_FALSE(ended);
  EXPECT_EQ(metrics::upstream_connected().value(), 0);
}

}  // namespace
}  // namespace kestrelix::upstream
