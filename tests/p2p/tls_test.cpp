// The node certificate and the post-quantum check of a finished handshake.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "net/tls.hpp"

namespace kiv {
namespace {

TEST(NodeCert, HasExactlyTheListedProperties) {
  auto cred = GenerateSelfSignedCert("kiv-0123456789abcdef01234567");
  ASSERT_TRUE(cred) << cred.error().message();
  X509* x = cred->cert.get();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  char cn[128] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "kiv-p2p-kiv-0123456789abcdef01234567");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  // Self-signed with its own P-256 key, ECDSA with SHA-256.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[64] = {0};
  size_t glen = 0;
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x, pub), 1);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(EVP_PKEY_eq(pub, cred->key.get()), 1);

  // Serial: a non-negative integer below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Validity: an hour back, 365 days ahead.
  time_t now = time(nullptr);
  int day = 0, sec = 0;
  ASN1_TIME* nowT = ASN1_TIME_set(nullptr, now);
  ASN1_TIME_diff(&day, &sec, nowT, X509_get0_notBefore(x));
  EXPECT_EQ(day, 0);
  EXPECT_NEAR(sec, -3600, 5);
  ASN1_TIME_diff(&day, &sec, nowT, X509_get0_notAfter(x));
  EXPECT_EQ(day, 365);
  EXPECT_NEAR(sec, 0, 5);
  ASN1_TIME_free(nowT);

  // Key usage, extended key usage in order, not a CA, no alternative names.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_LT(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), 0);
  EXPECT_EQ(X509_get_ext_count(x), 3);

  // Every call makes a new key and serial.
  auto other = GenerateSelfSignedCert("kiv-0123456789abcdef01234567");
  ASSERT_TRUE(other);
  EXPECT_NE(EVP_PKEY_eq(pub, X509_get0_pubkey(other->cert.get())), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(other->cert.get())), 0);
}

// A client and a server SSL joined by an in-memory pipe.
struct Pair {
  SSL_CTX* cctx = nullptr;
  SSL_CTX* sctx = nullptr;
  SSL* c = nullptr;
  SSL* s = nullptr;
  ~Pair() {
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
  }
  // Runs both handshakes to their end; true when both completed.
  bool handshake() {
    for (int i = 0; i < 100; ++i) {
      int rc = SSL_do_handshake(c);
      int rs = SSL_do_handshake(s);
      if (rc == 1 && rs == 1) return true;
      int ec = SSL_get_error(c, rc), es = SSL_get_error(s, rs);
      bool cWait = rc == 1 || ec == SSL_ERROR_WANT_READ || ec == SSL_ERROR_WANT_WRITE;
      bool sWait = rs == 1 || es == SSL_ERROR_WANT_READ || es == SSL_ERROR_WANT_WRITE;
      if (!cWait || !sWait) return false;
    }
    return false;
  }
};

// Both sides built from the node's settings, then bent by the test.
std::unique_ptr<Pair> makePair(const char* groups, int maxVersion) {
  auto p = std::make_unique<Pair>();
  auto cred = GenerateSelfSignedCert("kiv-test");
  if (!cred) return nullptr;
  p->cctx = SSL_CTX_new(TLS_client_method());
  p->sctx = SSL_CTX_new(TLS_server_method());
  if (!configureClientTLS(p->cctx).ok() || !configureServerTLS(p->sctx, *cred).ok()) return nullptr;
  for (SSL_CTX* c : {p->cctx, p->sctx}) {
    if (groups) SSL_CTX_set1_groups_list(c, groups);
    if (maxVersion) {
      SSL_CTX_set_min_proto_version(c, maxVersion);
      SSL_CTX_set_max_proto_version(c, maxVersion);
    }
  }
  p->c = SSL_new(p->cctx);
  p->s = SSL_new(p->sctx);
  BIO *b1 = nullptr, *b2 = nullptr;
  BIO_new_bio_pair(&b1, 0, &b2, 0);
  SSL_set_bio(p->c, b1, b1);
  SSL_set_bio(p->s, b2, b2);
  SSL_set_connect_state(p->c);
  SSL_set_accept_state(p->s);
  return p;
}

TEST(VerifyPQHandshake, AcceptsTheHybridGroupOnTLS13) {
  auto p = makePair(nullptr, 0);
  ASSERT_TRUE(p && p->handshake());
  for (SSL* s : {p->c, p->s}) {
    auto r = VerifyPQHandshake(s);
    EXPECT_TRUE(r.err.ok()) << r.err.error().message();
    EXPECT_TRUE(r.state.complete);
    EXPECT_EQ(r.state.version, 0x0304);
    EXPECT_EQ(r.state.group, "X25519MLKEM768");
  }
  // ALPN is offered and selected: between two sides of this node, the node-link entry.
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(p->c, &proto, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "kiv-node-link/1");
}

TEST(VerifyPQHandshake, RefusalMessagesInOrder) {
  {
    auto p = makePair(nullptr, 0);
    ASSERT_TRUE(p);
    auto r = VerifyPQHandshake(p->c);  // nothing has run yet
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.error().message(), "TLS handshake incomplete");
  }
  {
    auto p = makePair("X25519", 0);
    ASSERT_TRUE(p && p->handshake());
    auto r = VerifyPQHandshake(p->c);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.error().message(), "expected post-quantum curve X25519MLKEM768, got " + r.state.group);
    EXPECT_EQ(r.state.group, "x25519");
  }
  {
    // TLS 1.2 (with a classical group): the version test comes first.
    // (P-256 too: TLS 1.2 needs the certificate's curve among the groups.)
    auto p = makePair("X25519:P-256", TLS1_2_VERSION);
    ASSERT_TRUE(p && p->handshake());
    auto r = VerifyPQHandshake(p->s);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.error().message(), "expected TLS 1.3, got 0x303");
  }
}

TEST(TLSSettings, SidesRefuseAnythingButTheHybridGroup) {
  // A client offering only X25519 meets the node's server; a node client meets a server
  // offering only X25519. Neither handshake completes.
  auto cred = GenerateSelfSignedCert("kiv-test");
  ASSERT_TRUE(cred);
  for (bool bendClient : {true, false}) {
    auto p = makePair(nullptr, 0);
    ASSERT_TRUE(p);
    SSL_set1_groups_list(bendClient ? p->c : p->s, "X25519");
    EXPECT_FALSE(p->handshake()) << (bendClient ? "client" : "server") << " bent";
  }
}

// The protocol the two sides agree on: the node-link one between sides of this node, the
// standard one whenever a side knows only that (such a server picks it from this node's
// offer; this node's server picks it for such a client).
TEST(TLSSettings, NodeLinkIsAgreedOnlyBetweenNodesOfThisKind) {
  static const std::string standard = alpnWire(false);
  struct Case {
    bool ourClient, ourServer;
    const char* agreed;
  };
  const Case cases[] = {
      {true, true, "kiv-node-link/1"},
      {false, true, "kiv-p2p/1.2"},
      {true, false, "kiv-p2p/1.2"},
      {false, false, "kiv-p2p/1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ourClient ? "our" : "standard") + " client, " + (c.ourServer ? "our" : "standard") +
                 " server");
    auto p = makePair(nullptr, 0);
    ASSERT_TRUE(p);
    if (!c.ourClient) {
      ASSERT_EQ(SSL_set_alpn_protos(p->c, reinterpret_cast<const unsigned char*>(standard.data()),
                                    static_cast<unsigned>(standard.size())),
                0);
    }
    if (!c.ourServer) selectAlpnFrom(p->sctx, &standard);
    ASSERT_TRUE(p->handshake());
    for (SSL* s : {p->c, p->s}) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(s, &proto, &len);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), c.agreed);
      EXPECT_EQ(agreedNodeLink(s), std::string(c.agreed) == "kiv-node-link/1");
    }
  }
}

}  // namespace
}  // namespace kiv
