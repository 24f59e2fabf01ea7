// Certificates made at test time with the openssl command: certificate
// authorities and server certificates signed by them, as PEM files in a
// temporary directory that disappears with the object. Nothing here is
// committed, private keys least of all.
#pragma once

#include <filesystem>
#include <string>

#include "kestrelix/testing/temp_dir.h"

namespace kestrelix::test {

class TestPki {
 public:
  struct ServerCert {
    std::filesystem::path cert, key;
  };

  // Creates a self-signed certificate authority named `name`; returns its certificate.
  std::filesystem::path make_ca(const std::string& name);
  // A server certificate whose subject alternative names are `san` (for
  // example "DNS:localhost,IP:127.0.0.1"), signed by the authority `ca_name`.
  ServerCert make_server_cert(const std::string& ca_name, const std::string& name,
                              const std::string& san);

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void run(const std::string& command);
  TempDir dir_;
};

}  // namespace kestrelix::test
