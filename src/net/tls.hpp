// The node certificate, the TLS settings of both sides and the post-quantum check of a
// finished handshake. TLS 1.3 only, key exchange X25519MLKEM768 only, ALPN "kiv-p2p/1.2".
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace kiv {

inline constexpr const char* kPQGroup = "X25519MLKEM768";
inline constexpr int kPQGroupCode = 4588;
inline constexpr int kTLS13 = 0x0304;

// A certificate and its private key.
struct TLSCredential {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// ECDSA P-256, self-signed X.509 v3 with CN "kiv-p2p-" + name, a random 128-bit serial,
// valid from an hour ago for 365 days, for server and client authentication.
Result<TLSCredential> GenerateSelfSignedCert(const std::string& name);

struct TLSState {
  bool complete = false;
  int version = 0;
  std::string group;  // the negotiated key-exchange group as the TLS library names it
};
struct PQCheck {
  TLSState state;
  Status err;
};
// "TLS handshake incomplete", "expected TLS 1.3, got 0x%x",
// "expected post-quantum curve X25519MLKEM768, got %s", checked in that order.
PQCheck VerifyPQHandshake(SSL* ssl);

// The listening side: TLS 1.3 only, the one group, the ALPN entry, this certificate, no
// client certificate asked for.
Status configureServerTLS(SSL_CTX* ctx, const TLSCredential& cred);
// The dialling side: TLS 1.3 only, the one group, the ALPN entry, no verification.
Status configureClientTLS(SSL_CTX* ctx);

// The text of the most recent OpenSSL error (and clears the queue).
std::string sslErrorText(const char* what);

}  // namespace kiv
