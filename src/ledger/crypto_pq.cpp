// Addresses, ML-DSA-65 keys and signatures, and the transfer rules.
#include "core/openssl_error.hpp"
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "core/text.hpp"
#include "ledger/ledger.hpp"
#include "ledger/ledger_internal.hpp"
#include "mldsa/mldsa.hpp"

namespace kiv {

namespace {

constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr uint8_t kAddressVersion = 0x50;
constexpr double kFeeTolerance = 1e-12;
constexpr size_t kMaxPayloadMessage = 512;
std::atomic<int64_t> gSignatureChecks{0};  // every check, for the rate in /metrics

// The ranges stop and restart around I, O and l and begin at 1, so this accepts the same 58
// characters as kBase58Alphabet. A change to one needs the other.
bool isBase58Char(char c) {
  return (c >= '1' && c <= '9') || (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') || (c >= 'P' && c <= 'Z') ||
         (c >= 'a' && c <= 'k') || (c >= 'm' && c <= 'z');
}

// The alphabet class under case folding: every digit but 0 and every letter of either case.
bool isBase58CharFolded(char c) {
  return (c >= '1' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string opensslError() { return opensslErrorOr("invalid key encoding"); }

EVP_SIGNATURE* mldsaAlg() {
  // The static is set up once even when threads race for it, and the fetched algorithm is kept for
  // the life of the process. When the fetch fails the exception leaves the static unset, so the
  // next call tries again.
  static EVP_SIGNATURE* alg = [] {
    EVP_SIGNATURE* a = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
    if (!a) throw std::runtime_error("ML-DSA-65 is not available in this OpenSSL");
    return a;
  }();
  return alg;
}

// "%.9f": C's printf rounds correctly from the exact binary value.
std::string fixed9(double v) { return strf("%.9f", v); }

}  // namespace

namespace ledger_detail {

// Standard base64 of the common form (whole quanta, padding only at the end) decoded with
// a table; anything else goes to the general decoder, which gives the same bytes for this
// form and the errors for the rest. Keys and signatures are long, so this pays.
Result<std::vector<uint8_t>> decodeBase64(std::string_view s) {
  // Characters outside the alphabet map to -1, '=' among them, so padding anywhere but at the end
  // fails the sign tests below.
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
    return t;
  }();
  size_t n = s.size();
  // This also guarantees at least four characters, which the look at s[n - 2] relies on.
  if (n == 0 || n % 4 != 0) return base64Decode(s);
  size_t pads = s[n - 1] == '=' ? (s[n - 2] == '=' ? 2 : 1) : 0;
  // The size is exact, since the loops write through a bare pointer: 8 characters with one '='
  // give 8 / 4 * 3 - 1 = 5 bytes.
  std::vector<uint8_t> out(n / 4 * 3 - pads);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t full = pads ? n / 4 - 1 : n / 4;
  uint8_t* o = out.data();
  for (size_t q = 0; q < full; ++q, p += 4) {
    int a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
    // Valid values are 0 to 63 and -1 has its sign bit set, so the OR is negative exactly when at
    // least one of the four is invalid.
    if ((a | b | c | d) < 0) return base64Decode(s);
    uint32_t x = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                 static_cast<uint32_t>(d);
    *o++ = static_cast<uint8_t>(x >> 16);
    *o++ = static_cast<uint8_t>(x >> 8);
    *o++ = static_cast<uint8_t>(x);
  }
  // The padded last quantum yields one or two bytes. "TWE=" has the values 19, 22 and 4, which
  // give 0x4D and 0x61; the low byte of x is not written.
  if (pads) {
    int a = table[p[0]], b = table[p[1]], c = pads == 1 ? table[p[2]] : 0;
    if ((a | b | c) < 0) return base64Decode(s);
    uint32_t x = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6;
    *o++ = static_cast<uint8_t>(x >> 16);
    if (pads == 1) *o++ = static_cast<uint8_t>(x >> 8);
  }
  return out;
}

}  // namespace ledger_detail

std::string encodeBase58(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {};
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first, grown by repeated multiply-and-add.
  std::vector<uint8_t> digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  // Each step turns the number N held in digits into N * 256 + byte. For the bytes 1, 0 the digits
  // go from [1] to [24, 4], since 256 = 4 * 58 + 24, and the result reads "5R". The carry stays at
  // 255 or less: (57 * 256 + 255) / 58 is 255.
  for (size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes add nothing to the number, so each is written as a '1' of its own to keep
  // the length recoverable.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

// The payload is the version byte, the 32-byte SHA3-256 of the raw key and a big-endian CRC-32
// over those 33 bytes. With 0x50 in front, 37 bytes always encode to 51 characters starting with
// '3', so a derived address can never be mistaken for one carrying the "kiv" prefix.
std::string DeriveRawAddressFromMLDSA65(const std::vector<uint8_t>& pub) {
  std::vector<uint8_t> payload(37);
  payload[0] = kAddressVersion;
  sha3_256(pub.data(), pub.size(), payload.data() + 1);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, payload.data(), 33);
  payload[33] = static_cast<uint8_t>(crc >> 24);
  payload[34] = static_cast<uint8_t>(crc >> 16);
  payload[35] = static_cast<uint8_t>(crc >> 8);
  payload[36] = static_cast<uint8_t>(crc);
  return encodeBase58(payload);
}

std::string stripKivPrefix(std::string_view s) {
  s = trimSpace(s);
  // One prefix is removed, in any letter case, and only when something follows it: "KIV3ab"
  // becomes "3ab", while a lone "kiv" stays as it is.
  if (s.size() > 3 && startsWithFold(s, "kiv")) s.remove_prefix(3);
  return std::string(s);
}

// A test of shape only: length and alphabet are compared, and the checksum is not recomputed. 51
// is the length DeriveRawAddressFromMLDSA65 produces.
bool matchesBareAddress(std::string_view s) {
  if (s.size() != 51 && s.size() != 73) return false;
  for (char c : s)
    if (!isBase58Char(c)) return false;
  return true;
}

bool matchesPrefixedAddress(std::string_view s, std::string* body) {
  // The two bare lengths plus the three characters of the prefix: 51 + 3 and 73 + 3.
  if (s.size() != 54 && s.size() != 76) return false;
  if (!startsWithFold(s, "kiv")) return false;
  std::string_view rest = s.substr(3);
  for (char c : rest)
    if (!isBase58CharFolded(c)) return false;
  // The body keeps the letter case it came in, and is written only on success. Because the test
  // above folds case, it can hold I, O or l, which matchesBareAddress would refuse.
  if (body) body->assign(rest);
  return true;
}

Result<ParsedKey> ParseMLDSA65PublicKey(std::string_view keyText) {
  auto raw = ledger_detail::decodeBase64(trimSpace(keyText));
  if (!raw) return Error::wrap("invalid base64 public key: ", raw.error());
  std::vector<uint8_t>& bytes = *raw;
  if (bytes.size() < kMLDSA65PublicKeyLen || bytes.size() > kMLDSA65PublicKeyLen + 32)
    return errorf("invalid ML-DSA-65 public key length: %zu", bytes.size());
  // Up to 32 bytes may precede the key, and the last kMLDSA65PublicKeyLen bytes are the ones kept.
  // Input 22 bytes too long loses its first 22, so different texts can yield the same raw key and
  // address.
  if (bytes.size() > kMLDSA65PublicKeyLen)
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - kMLDSA65PublicKeyLen));
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-DSA-65", nullptr, bytes.data(), bytes.size());
  if (!pk) return Error::wrap("failed to unmarshal ML-DSA-65 public key: ", Error(opensslError()));
  ParsedKey out;
  // The key object has to be built before the next line moves bytes away.
  out.key = std::make_shared<const MLDSA65PublicKey>(pk, bytes);
  out.raw = std::move(bytes);
  return out;
}

namespace ledger_detail {

bool verifyMLDSA65Raw(const MLDSA65PublicKey& key, std::string_view message, const uint8_t* sig, size_t sigLen,
                      std::string_view context) {
  if (verifier() == Verifier::own) {
    gSignatureChecks.fetch_add(1, std::memory_order_relaxed);
    return mldsa::verify(key.raw().data(), key.raw().size(), reinterpret_cast<const uint8_t*>(message.data()),
                         message.size(), sig, sigLen, context);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  if (!ctx) {
    ERR_clear_error();
    return false;
  }
  // Both entries start as terminators, so an empty context passes an empty list. A given context
  // is referenced by pointer, not copied, and must stay alive through the init call.
  OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  if (!context.empty())
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_CONTEXT_STRING,
                                                  const_cast<char*>(context.data()), context.size());
  // Both calls are compared with 1 because OpenSSL can report errors with negative values, which
  // would count as true. The message goes in whole, not as a digest.
  bool ok = EVP_PKEY_verify_message_init(ctx, mldsaAlg(), params) == 1 &&
            EVP_PKEY_verify(ctx, sig, sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  gSignatureChecks.fetch_add(1, std::memory_order_relaxed);
  // OpenSSL's error queue belongs to the thread; what a failed check leaves there could otherwise
  // surface in the text of a later, unrelated failure.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace ledger_detail

int64_t signaturesVerified() { return gSignatureChecks.load(std::memory_order_relaxed); }

bool VerifyMLDSA65(const ParsedKey& key, std::string_view message, std::string_view signatureText) {
  if (!key.key) return false;
  auto sig = ledger_detail::decodeBase64(trimSpace(signatureText));
  // A signature of the wrong length is turned away here, before the costly check and without being
  // counted.
  if (!sig || sig->size() != kMLDSA65SignatureLen) return false;
  return ledger_detail::verifyMLDSA65Raw(*key.key, message, sig->data(), sig->size());
}

// Hashes the fields as written, so the same transfer with and without "kiv" before an address has
// two ids. The fee enters with nine decimals, 0.1 as "0.100000000". TxID is left out, so the id
// can be computed before it is set. Changing the order or format would make checkTx refuse
// transfers that already carry an id.
std::string ComputeID(const P2PTx& tx) {
  std::string s = "kiv-tx-v1|";
  s += tx.FromAddress;
  s += '|';
  s += tx.ToAddress;
  s += '|';
  s += tx.Symbol;
  s += '|';
  s += tx.Amount;
  s += '|';
  s += fixed9(tx.FeeDravo);
  s += '|';
  s += std::to_string(tx.Timestamp);
  s += '|';
  s += tx.Nonce;
  s += '|';
  s += tx.SignatureBase64;
  return sha3HexStr(s);
}

namespace ledger_detail {

// Never returns null: a key that does not parse gives an entry with err set and no usable key or
// address. KeyCache keeps such entries too, so a bad key is not parsed again while it is cached.
std::shared_ptr<const KeyEntry> parseKeyEntry(std::string_view keyText) {
  auto e = std::make_shared<KeyEntry>();
  auto parsed = ParseMLDSA65PublicKey(keyText);
  if (!parsed) {
    e->err = parsed.error();
  } else {
    e->key = std::move(*parsed);
    e->rawAddress = DeriveRawAddressFromMLDSA65(e->key.raw);
  }
  return e;
}

std::shared_ptr<const KeyEntry> KeyCache::get(std::string_view keyText) {
  size_t h = std::hash<std::string_view>{}(keyText);
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = map_.find(h);
    // The map is keyed by hash alone, so the full text is compared to keep two keys with colliding
    // hashes apart.
    if (it != map_.end())
      for (const auto& s : it->second)
        if (s.text == keyText) return s.entry;
  }
  // Parsed outside the lock; two workers may parse the same key once each.
  auto e = parseKeyEntry(keyText);
  std::lock_guard<std::mutex> lk(mu_);
  // A full cache is emptied as a whole: with max_ at 1024, the next insertion clears it and leaves
  // one entry. Entries still in use elsewhere live on through their shared_ptr.
  if (count_ >= max_) {
    map_.clear();
    count_ = 0;
  }
  map_[h].push_back({std::string(keyText), e});
  ++count_;
  return e;
}

// The cheap field checks run before the key is parsed and the signature verified. The transfer is
// not changed, and computedId, which may be null, is written only when everything passed.
Status checkTx(const P2PTx& tx, double minFeeDravo, KeyCache* cache, std::string* computedId) {
  if (tx.Symbol.empty() || tx.Symbol.size() > 12) return Error("invalid symbol");
  if (tx.Amount.empty() || tx.Amount.size() > 32) return Error("invalid amount");
  if (tx.Nonce.size() < 4 || tx.Nonce.size() > 64) return Error("invalid nonce");
  // The tolerance absorbs floating-point rounding: a fee 1e-13 short passes, while one 1e-11 short
  // is refused even though both amounts may print alike.
  if (tx.FeeDravo < minFeeDravo - kFeeTolerance)
    return Error("fee " + fixed9(tx.FeeDravo) + " below minimum " + fixed9(minFeeDravo) +
                 " dravo (0.1 mg gold floor)");
  if (tx.Timestamp < 1) return Error("invalid timestamp");

  std::shared_ptr<const KeyEntry> key = cache ? cache->get(tx.FromPublicKeyBase64) : parseKeyEntry(tx.FromPublicKeyBase64);
  // This must come before rawAddress and the key are used, as a failed entry has neither.
  if (key->err) return *key->err;
  const std::string& a = key->rawAddress;

  if (stripKivPrefix(tx.FromAddress) != a)
    return Error("fromAddress " + tx.FromAddress + " does not match ML-DSA-65 public key address kiv" + a);
  std::string r = stripKivPrefix(tx.ToAddress);
  if (r.empty() || r == a) return Error("invalid toAddress");

  std::string tail = ":" + tx.Symbol + ":" + tx.Amount + ":" + std::to_string(tx.Timestamp) + ":" + tx.Nonce;
  bool valid = false;
  auto sig = ledger_detail::decodeBase64(trimSpace(tx.SignatureBase64));
  if (sig && sig->size() == kMLDSA65SignatureLen) {
    auto check = [&](std::string_view msg) {
      return verifyMLDSA65Raw(*key->key.key, msg, sig->data(), sig->size());
    };
    static const std::string kDomain = "dravo-pq-transfer:";
    // The forms are tried in turn until one verifies: both addresses bare, both with "kiv", then
    // the sender bare and the recipient as written. A usual transfer costs one check, a wrong
    // signature several, and each counts in signaturesVerified.
    valid = check(TransferMessage(tx)) || check(kDomain + "kiv" + a + ":" + "kiv" + r + tail) ||
            check(kDomain + a + ":" + tx.ToAddress + tail) ||
            (!tx.Payload.empty() && tx.Payload.size() <= kMaxPayloadMessage &&
             tx.Payload.find(a) != std::string::npos && check(tx.Payload));
  }
  if (!valid) return Error("invalid ML-DSA-65 signature");

  std::string id = ComputeID(tx);
  // An empty TxID is accepted here; VerifyLocal fills it in afterwards.
  if (!tx.TxID.empty() && tx.TxID != id) return Error("txId mismatch: expected " + id + ", got " + tx.TxID);
  if (computedId) *computedId = std::move(id);
  return {};
}

}  // namespace ledger_detail

// Both addresses lose their prefix, so "kivX" and "X" give the same signed bytes. Signatures
// depend on this exact text, down to the order of the fields.
std::string TransferMessage(const P2PTx& tx) {
  return "dravo-pq-transfer:" + stripKivPrefix(tx.FromAddress) + ":" + stripKivPrefix(tx.ToAddress) + ":" +
         tx.Symbol + ":" + tx.Amount + ":" + std::to_string(tx.Timestamp) + ":" + tx.Nonce;
}

Status VerifyLocal(P2PTx& tx, double minFeeDravo) {
  std::string id;
  // No cache is passed, so the sender's key is parsed anew on each call. On failure tx stays
  // untouched.
  if (auto st = ledger_detail::checkTx(tx, minFeeDravo, nullptr, &id); !st.ok()) return st;
  if (tx.TxID.empty()) tx.TxID = std::move(id);
  return {};
}

Status VerifyLocal(P2PTx* tx, double minFeeDravo) {
  if (!tx) return Error("nil transaction");
  return VerifyLocal(*tx, minFeeDravo);
}

}  // namespace kiv
