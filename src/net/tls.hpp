// The node certificate, the TLS settings of both sides and the post-quantum check of a
// finished handshake. TLS 1.3 only, key exchange X25519MLKEM768 only, ALPN "kiv-p2p/1.2"
// (and, between nodes of this kind, the node-link protocol before it).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/version.hpp"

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

// The listening side: TLS 1.3 only, the one group, this certificate, no client certificate
// asked for; of the client's ALPN entries it picks the node-link protocol, else "kiv-p2p/1.2"
// (only the latter without nodeLink).
Status configureServerTLS(SSL_CTX* ctx, const TLSCredential& cred, bool nodeLink = true);
// The dialling side: TLS 1.3 only, the one group, no verification; it offers the node-link
// protocol first and "kiv-p2p/1.2" after it, so that a server that knows only the latter
// picks it and sees the standard protocol (only "kiv-p2p/1.2" without nodeLink).
Status configureClientTLS(SSL_CTX* ctx, bool nodeLink = true);

// ALPN entries in wire form (each preceded by its length): "kiv-p2p/1.2", with the node-link
// protocol before it when asked for.
std::string alpnWire(bool withNodeLink);
// The ALPN callback of a listening side that picks from `wire` (alpnWire's form, which must
// outlive the context) in its order; a client offering none of them is refused.
void selectAlpnFrom(SSL_CTX* ctx, const std::string* wire);
// Whether the finished handshake agreed on the node-link protocol: the peer is a node of this
// kind, and the link may carry what only such nodes know (larger frames, their own types).
bool agreedNodeLink(const SSL* ssl);

// The text of the most recent OpenSSL error (and clears the queue).
std::string sslErrorText(const char* what);

}  // namespace kiv
