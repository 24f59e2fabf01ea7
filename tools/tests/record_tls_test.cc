// The recorder over TLS: the relay's certificate is verified, against the
// system's roots by default and against --ca-file when given.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "common/capture.h"
#include "kestrelix/testing/temp_dir.h"

namespace kestrelix::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::ChildProcess;

const std::vector<std::string> kMessages{"first", std::string(70000, 'x'), "third"};

// Serves `clients` TLS WebSocket connections one after the other on a
// loopback port: each that completes its handshakes gets kMessages and a
// normal close. Runs for at most 30 s.
class TlsRelay {
 public:
  TlsRelay(const std::string& cert, const std::string& key, int clients)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
    asio::co_spawn(io_, serve(clients), asio::detached);
    thread_ = std::thread([this] { io_.run_for(30s); });
  }
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;
  ~TlsRelay() { thread_.join(); }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve(int clients) {
    for (int i = 0; i < clients; ++i) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;  // the client refused the certificate
      co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      ws.binary(true);
      for (const std::string& m : kMessages) {
        co_await ws.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
      }
      co_await ws.async_close(websocket::close_code::normal,
                              asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(RecordTls, VerifiesTheRelayCertificate) {
  kestrelix::test::TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  ChildProcess openssl(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
       "-subj", "/CN=kestrelix test relay", "-addext", "subjectAltName=IP:127.0.0.1"},
      dir.path(), "openssl");
  ASSERT_EQ(openssl.wait(30s), 0) << openssl.err();

  TlsRelay relay(cert, key, 2);
  const std::string url = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/stream";
  const std::string output = (dir.path() / "tls.frames").string();

  ChildProcess untrusted({KESTRELIX_RECORD_BIN, "--url", url, "--output", output}, dir.path(),
                         "untrusted");
  EXPECT_EQ(untrusted.wait(30s), 1);
  EXPECT_NE(untrusted.err().find("TLS handshake with 127.0.0.1: certificate verify failed"),
            std::string::npos)
      << untrusted.err();

  ChildProcess trusted({KESTRELIX_RECORD_BIN, "--url", url, "--output", output, "--ca-file", cert},
                       dir.path(), "trusted");
  EXPECT_EQ(trusted.wait(30s), 0) << trusted.err();
  Result<CaptureFile> file = CaptureFile::open(output);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->messages().size(), kMessages.size());
  for (std::size_t i = 0; i < kMessages.size(); ++i) {
    EXPECT_EQ(as_text(file->messages()[i]), kMessages[i]);
  }
}

}  // namespace
}  // namespace kestrelix::tools
