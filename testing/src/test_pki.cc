/*
 * Makes short-lived certificates for tests by running the openssl command line inside dir_.
 * make_ca has to run before make_server_cert with the same CA name, because signing uses the .pem
 * and .key files it left there. Each command goes through run(), which blocks until it ends and
 * throws if it fails.
 */
#include "kestrelix/testing/test_pki.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kestrelix::test {

void TestPki::run(const std::string& command) {
  // The log is overwritten by each command, so the exception carries the output of the failed one
  // alone.
  const std::string full = "cd '" + dir_.path().string() + "' && " + command + " >openssl.log 2>&1";
  if (std::system(full.c_str()) != 0) {
    std::ifstream log(dir_ / "openssl.log");
    throw std::runtime_error("openssl failed: " + command + "\n" +
                             std::string(std::istreambuf_iterator<char>(log), {}));
  }
}

std::filesystem::path TestPki::make_ca(const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
      ".key -out " + name + ".pem -days 2 -subj '/CN=" + name + "'");
  return dir_ / (name + ".pem");
}

TestPki::ServerCert TestPki::make_server_cert(const std::string& ca_name, const std::string& name,
                                              const std::string& san) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=" << san
                                        << "\nbasicConstraints=CA:FALSE"
                                           "\nextendedKeyUsage=serverAuth\n";
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
      ".key -out " + name + ".csr -subj '/CN=" + name + "'");
  run("openssl x509 -req -in " + name + ".csr -CA " + ca_name + ".pem -CAkey " + ca_name +
      ".key -CAcreateserial -out " + name + ".pem -days 2 -extfile " + name + ".ext");
  return {dir_ / (name + ".pem"), dir_ / (name + ".key")};
}

}  // namespace kestrelix::test
