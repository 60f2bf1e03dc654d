// A throw-away certificate authority and a server certificate it signed, written as PEM
// files, for the HTTPS tests.
#pragma once

#include <filesystem>
#include <string>

namespace kiv::test {

struct TestPKI {
  std::string caFile;    // the CA certificate (to trust)
  std::string certFile;  // the server certificate
  std::string keyFile;   // the server's private key
};

// san is an OpenSSL subjectAltName value, e.g. "DNS:localhost,IP:127.0.0.1".
TestPKI makeTestPKI(const std::filesystem::path& dir, const std::string& name, const std::string& san);

}  // namespace kiv::test
