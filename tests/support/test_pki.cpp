/*
 * Builds a P-256 certificate authority in memory, has it sign a server certificate, and writes
 * both certificates and the server's key as PEM files. Both certificates start from the same
 * unsigned base, then get an issuer name, their extensions and last the signature. That order
 * matters because the signature covers everything set before it. The authority's own key is not
 * written out, so it is gone once the files are made.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kiv::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Adds one extension given in OpenSSL's text form. The context names issuer and subject because
// values such as "hash" and "keyid" are computed from those certificates, so their keys must be
// set first. X509_add_ext stores a copy, which is why ex is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

Cert newCert(EVP_PKEY* key, const char* cn, long serial) {
  Cert c(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from one hour ago until one day ahead, so a small clock difference does not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

// Writes the certificate when cert is given, otherwise the private key, unencrypted.
void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("PEM write failed");
}

}  // namespace

TestPKI makeTestPKI(const std::filesystem::path& dir, const std::string& name, const std::string& san) {
  Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key srvKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!caKey || !srvKey) throw std::runtime_error("key generation failed");

  std::string caName = name + " test CA";
  Cert ca = newCert(caKey.get(), caName.c_str(), 1);
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate is built: its "keyid" extension copies this
  // identifier.
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(ca.get(), caKey.get(), EVP_sha256())) throw std::runtime_error("CA signing failed");

  Cert srv = newCert(srvKey.get(), "kiv-hub test server", 2);
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  addExt(srv.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  addExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExt(srv.get(), ca.get(), NID_subject_alt_name, san.c_str());
  addExt(srv.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (!X509_sign(srv.get(), caKey.get(), EVP_sha256())) throw std::runtime_error("server signing failed");

  TestPKI p;
  p.caFile = (dir / (name + "-ca.pem")).string();
  p.certFile = (dir / (name + "-cert.pem")).string();
  p.keyFile = (dir / (name + "-key.pem")).string();
  writePEM(p.caFile, ca.get(), nullptr);
  writePEM(p.certFile, srv.get(), nullptr);
  writePEM(p.keyFile, nullptr, srvKey.get());
  return p;
}

}  // namespace kiv::test
