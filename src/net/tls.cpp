/*
 * Creates the self-signed identity a node presents, configures OpenSSL contexts for both sides and
 * inspects a finished handshake. Both configure functions go through commonTLS, so the version and
 * group limits are the same on either side, and VerifyPQHandshake later reads back what a
 * connection really negotiated. The ALPN lists are file-level strings because a server context
 * keeps only a pointer to the one it picks from.
 */
#include "core/openssl_error.hpp"
#include "net/tls.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>


#include <string_view>

#include "core/error.hpp"

namespace kiv {

namespace {

// Offered by the dialling side and picked from by the listening side, in this order.
const std::string kAlpn = alpnWire(true);
const std::string kStandardAlpn = alpnWire(false);

// The certificate serves as both issuer and subject in the context, as fits a self-signed one.
// X509_add_ext stores a copy, so the local extension is freed whether or not the add worked.
bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  // The first of ours, in our order, that the client offers; a client offering only others
  // is refused.
  const auto* wire = static_cast<const std::string*>(arg);
  // The first list passed sets the priority, so ours goes first. The call fills sel even when the
  // lists share nothing, which is why out is set only after the result has been checked.
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

Status commonTLS(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return Error(sslErrorText("tls: set protocol version"));
  // With a single group on the list, a peer that lacks it fails the handshake instead of falling
  // back to another.
  if (SSL_CTX_set1_groups_list(ctx, kPQGroup) != 1) return Error(sslErrorText("tls: set groups"));
  return {};
}

}  // namespace

std::string sslErrorText(const char* what) { return opensslErrorWith(what); }

// The length takes one byte, so a name must be 1 to 255 bytes long. For example, "kiv-p2p/1.2"
// becomes the byte 11 and its 11 characters, 12 bytes in all.
std::string alpnWire(bool withNodeLink) {
  std::string out;
  auto add = [&](std::string_view name) {
    out += static_cast<char>(name.size());
    out += name;
  };
  if (withNodeLink) add(kNodeLinkProto);
  add(kP2PProto);
  return out;
}

void selectAlpnFrom(SSL_CTX* ctx, const std::string* wire) {
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, const_cast<std::string*>(wire));
}

// A null ssl, or a handshake that agreed on no protocol, leaves p null and gives false.
bool agreedNodeLink(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  if (ssl) SSL_get0_alpn_selected(ssl, &p, &n);
  return p && std::string_view(reinterpret_cast<const char*>(p), n) == kNodeLinkProto;
}

Result<TLSCredential> GenerateSelfSignedCert(const std::string& name) {
  EVP_PKEY* rawKey = EVP_EC_gen("P-256");
  if (!rawKey) return Error(sslErrorText("ecdsa: generate key"));
  std::shared_ptr<EVP_PKEY> key(rawKey, EVP_PKEY_free);

  std::shared_ptr<BIGNUM> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return Error(sslErrorText("x509: serial number"));

  std::shared_ptr<X509> x(X509_new(), X509_free);
  if (!x) return Error(sslErrorText("x509: new certificate"));
  // Each further step runs only while those before it succeeded, so one check after the last
  // covers them all.
  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1;
  ok = ok && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) != nullptr;
  time_t now = time(nullptr);
  // Days and seconds are separate arguments: 0 days and -3600 seconds here, 365 days and 0 seconds
  // below.
  ok = ok && X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now) != nullptr;
  ok = ok && X509_time_adj_ex(X509_getm_notAfter(x.get()), 365, 0, &now) != nullptr;
  X509_NAME* subj = X509_get_subject_name(x.get());
  std::string cn = "kiv-p2p-" + name;
  // OpenSSL limits a CN to 64 characters. The prefix takes 8, so a name of more than 56 fails here
  // and the call returns an error.
  ok = ok && X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                        static_cast<int>(cn.size()), -1, 0) == 1;
  // This copies the subject, so the CN must already be in it.
  ok = ok && X509_set_issuer_name(x.get(), subj) == 1;
  ok = ok && X509_set_pubkey(x.get(), key.get()) == 1;
  ok = ok && addExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  ok = ok && addExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  ok = ok && addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE");
  if (!ok) return Error(sslErrorText("x509: fill certificate"));
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, hence the test against zero.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Error(sslErrorText("x509: sign certificate"));
  return TLSCredential{std::move(x), std::move(key)};
}

PQCheck VerifyPQHandshake(SSL* ssl) {
  PQCheck r;
  if (!ssl) {
    r.err = Error("TLS handshake incomplete");
    return r;
  }
  r.state.complete = SSL_is_init_finished(ssl) == 1;
  r.state.version = SSL_version(ssl);
  if (!r.state.complete) {
    // The group is unknown until the handshake is done (and asking crashes the library).
    r.err = Error("TLS handshake incomplete");
    return r;
  }
  // When the library gives no name, the numeric group id is tried. If that has no name either, the
  // group stays empty and the comparison below reports it.
  if (SSL_get_session(ssl)) {
    if (const char* g = SSL_get0_group_name(ssl)) r.state.group = g;
    else if (int nid = SSL_get_negotiated_group(ssl); nid > 0)
      if (const char* n = SSL_group_to_name(ssl, nid)) r.state.group = n;
  }
  if (r.state.version != kTLS13) r.err = errorf("expected TLS 1.3, got 0x%x", static_cast<unsigned>(r.state.version));
  else if (r.state.group != kPQGroup) r.err = errorf("expected post-quantum curve %s, got %s", kPQGroup, r.state.group.c_str());
  return r;
}

Status configureServerTLS(SSL_CTX* ctx, const TLSCredential& cred, bool nodeLink) {
  if (auto st = commonTLS(ctx); !st.ok()) return st;
  // The context takes its own references, so cred may go away afterwards. The last call confirms
  // that the key belongs to the certificate.
  if (SSL_CTX_use_certificate(ctx, cred.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, cred.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return Error(sslErrorText("tls: load certificate"));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  selectAlpnFrom(ctx, nodeLink ? &kAlpn : &kStandardAlpn);
  // Nobody resumes: peers dial fresh every time.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return {};
}

Status configureClientTLS(SSL_CTX* ctx, bool nodeLink) {
  if (auto st = commonTLS(ctx); !st.ok()) return st;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const std::string& alpn = nodeLink ? kAlpn : kStandardAlpn;
  // Unlike the setters above, this one returns 0 on success. It copies the list.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size())) != 0)
    return Error(sslErrorText("tls: set alpn"));
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return {};
}

}  // namespace kiv
