#include "core/files.hpp"
#include "core/openssl_error.hpp"
#include "core/version.hpp"
#include "wallet.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "bridge_client.hpp"
#include "core/json_read.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"

namespace kiv::wallet {

namespace {

std::string opensslError(const char* what) { return opensslErrorWith(what); }

Result<Key> fromPkey(EVP_PKEY* pk) {
  Key k;
  k.pkey.reset(pk, EVP_PKEY_free);
  if (!EVP_PKEY_is_a(pk, kSigAlg)) return Error("the key is not an ML-DSA-65 key");
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(pk, nullptr, &len) != 1 || len != kMLDSA65PublicKeyLen)
    return Error(opensslError("reading the public key"));
  k.pub.resize(len);
  if (EVP_PKEY_get_raw_public_key(pk, k.pub.data(), &len) != 1) return Error(opensslError("reading the public key"));
  k.address = DeriveRawAddressFromMLDSA65(k.pub);
  return k;
}

Result<std::string> signMessage(const Key& key, std::string_view msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return Error("out of memory");
  std::string sig;
  Status err;
  // ML-DSA signs the message itself (no digest) with an empty context string.
  if (EVP_DigestSignInit_ex(md, nullptr, nullptr, nullptr, nullptr, key.pkey.get(), nullptr) != 1) {
    err = Error(opensslError("signing"));
  } else {
    size_t len = 0;
    auto p = reinterpret_cast<const unsigned char*>(msg.data());
    if (EVP_DigestSign(md, nullptr, &len, p, msg.size()) != 1) {
      err = Error(opensslError("signing"));
    } else {
      sig.resize(len);
      if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, p, msg.size()) != 1)
        err = Error(opensslError("signing"));
      sig.resize(len);
    }
  }
  EVP_MD_CTX_free(md);
  if (!err.ok()) return err.error();
  if (sig.size() != kMLDSA65SignatureLen) return Error("unexpected ML-DSA-65 signature length");
  return base64Encode(reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
}

}  // namespace

Result<Key> generateKey() {
  EVP_PKEY* pk = EVP_PKEY_Q_keygen(nullptr, nullptr, kSigAlg);
  if (!pk) return Error(opensslError("generating an ML-DSA-65 key"));
  return fromPkey(pk);
}

Status writeKeyFile(const std::string& path, const Key& key) {
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return Error("out of memory");
  if (PEM_write_bio_PrivateKey(mem, key.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(mem);
    return Error(opensslError("encoding the key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  std::string pem(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  BIO_free(mem);

  // O_EXCL: never replace a key file, whatever is there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    OPENSSL_cleanse(pem.data(), pem.size());
    if (e == EEXIST) return Error("key file " + path + " already exists; not overwriting it");
    return Error("creating key file " + path + ": " + std::strerror(e));
  }
  Status err;
  if (::fchmod(fd, 0600) != 0) err = Error("setting permissions of " + path + ": " + std::strerror(errno));
  if (err.ok() && !writeAll(fd, pem)) err = Error("writing key file " + path + ": " + std::strerror(errno));
  if (::close(fd) != 0 && err.ok()) err = Error("writing key file " + path + ": " + std::strerror(errno));
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!err.ok()) ::unlink(path.c_str());
  return err;
}

Result<Key> readKeyFile(const std::string& path) {
  BIO* in = BIO_new_file(path.c_str(), "rb");
  if (!in) {
    ERR_clear_error();
    return Error("cannot read key file " + path + ": " + std::strerror(errno ? errno : ENOENT));
  }
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!pk) return Error(opensslError(("key file " + path + " holds no private key").c_str()));
  auto k = fromPkey(pk);
  if (!k) return Error("key file " + path + ": " + k.error().message());
  return k;
}

Result<P2PTx> buildTransfer(const Key& key, const TransferSpec& order) {
  std::string to(trimSpace(order.to));
  if (!matchesBareAddress(to) && !matchesPrefixedAddress(to))
    return Error("recipient \"" + order.to + "\" is not an address (\"kiv\" and 51 base58 characters)");
  // The node takes any recipient text; a mistyped one would lose the amount for good.
  if (!addressChecksumOK(to))
    return Error("recipient \"" + order.to + "\" is an invalid kiv address (its version or checksum does not match)");
  P2PTx tx;
  tx.FromAddress = key.prefixed();
  tx.ToAddress = to;
  tx.Symbol = order.symbol;
  tx.Amount = order.amount;
  tx.FeeDravo = order.feeDravo;
  tx.Timestamp = order.timestamp > 0 ? order.timestamp : static_cast<int64_t>(std::time(nullptr));
  tx.Nonce = order.nonce;
  if (tx.Nonce.empty()) {
    uint8_t r[8];
    if (RAND_bytes(r, sizeof r) != 1) return Error(opensslError("random nonce"));
    tx.Nonce = hexEncode(r, sizeof r);
  }
  tx.FromPublicKeyBase64 = base64Encode(key.pub);
  auto sig = signMessage(key, TransferMessage(tx));
  if (!sig) return sig.error();
  tx.SignatureBase64 = sig.value();
  tx.TxID = ComputeID(tx);
  // The node's own check, so that a transfer it would refuse never leaves the wallet.
  // The fee floor is the node's to judge.
  if (auto err = VerifyLocal(tx, 0); !err.ok()) return err.error();
  return tx;
}

Result<std::string> sendTransfer(const std::string& bridgeURL, const P2PTx& tx, int timeoutMs) {
  auto body = json::encode(tx);
  if (!body) return body.error();
  auto ans = httpRequest("POST", bridgeURL, "/tx", body.value(), timeoutMs);
  if (!ans) return Error::wrap("transfer not sent: ", ans.error());
  std::string_view text = trimSpace(ans->body);
  auto doc = json::parse(text);
  if (!doc) {
    return Error(strf("bridge answered %d: %s", ans->status, std::string(text.substr(0, 200)).c_str()));
  }
  bool ok = false;
  std::string txId, error;
  simdjson::dom::element e = doc.value();
  // A field of the wrong type keeps its empty value, which the checks below refuse.
  if (auto v = e["ok"]; !v.error()) (void)json::readValue(v.value(), ok, "ok");
  if (auto v = e["txId"]; !v.error()) (void)json::readValue(v.value(), txId, "txId");
  if (auto v = e["error"]; !v.error()) (void)json::readValue(v.value(), error, "error");
  if (ans->status == 200 && ok && !txId.empty()) return txId;
  if (!error.empty()) return Error::wrap("the node refused the transfer: ", Error(error));
  return Error(strf("bridge answered %d: %s", ans->status, std::string(text.substr(0, 200)).c_str()));
}

Result<std::string> lookUp(const std::string& bridgeURL, const std::string& path, int timeoutMs) {
  auto ans = httpRequest("GET", bridgeURL, path, "", timeoutMs);
  if (!ans) return ans.error();
  std::string_view text = trimSpace(ans->body);
  auto doc = json::parse(text);
  if (!doc) return Error(strf("bridge answered %d: %s", ans->status, std::string(text.substr(0, 200)).c_str()));
  bool ok = false;
  std::string error;
  simdjson::dom::element e = doc.value();
  if (auto v = e["ok"]; !v.error()) (void)json::readValue(v.value(), ok, "ok");
  if (auto v = e["error"]; !v.error()) (void)json::readValue(v.value(), error, "error");
  if (ans->status == 200 && ok) return std::string(text);
  if (!error.empty()) return Error(error);
  return Error(strf("bridge answered %d: %s", ans->status, std::string(text.substr(0, 200)).c_str()));
}

}  // namespace kiv::wallet
