// Base58, addresses, the address patterns, ML-DSA-65 keys and signatures, transfer ids and
// the transfer check.
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/text.hpp"
#include "ledger/ledger_internal.hpp"
#include "support/signing.hpp"

namespace kiv {
namespace {

// Pins exact outputs, limits and error texts for encoding, address, key, signature and id
// functions of the ledger, so a changed string or a shifted bound fails here. Keys come from
// test::testKey(i) by index, and derived addresses are checked against the decoder below and zlib
// instead of by round trip. The TransferCheck cases start from a freshly signed transaction, alter
// it and hand it to VerifyLocal. Since the id covers the signature, an alteration meant to pass is
// signed first and given its id afterwards.
const std::string kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Independent base58 decoding for checking derived addresses.
std::vector<uint8_t> decodeBase58(const std::string& s) {
  // Each character multiplies the number so far by 58 and adds its digit. For "21", '2' gives {1},
  // then '1' turns 1 * 58 + 0 into {58}.
  std::vector<uint8_t> num;  // big-endian
  for (char c : s) {
    // Characters must come from kAlphabet: find returns npos for others, and the cast would turn
    // that into a huge digit.
    unsigned carry = static_cast<unsigned>(kAlphabet.find(c));
    for (auto it = num.rbegin(); it != num.rend(); ++it) {
      carry += *it * 58u;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    // The carry left here is at most 57, because (255 * 58 + 57) >> 8 is 57, so the number grows
    // by at most one byte per character.
    while (carry) {
      num.insert(num.begin(), static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Leading '1' characters are zero digits and leave num empty above, so the zero bytes they stand
  // for are counted and put back: "112" gives {0, 0, 1}.
  size_t ones = 0;
  while (ones < s.size() && s[ones] == '1') ++ones;
  num.insert(num.begin(), ones, 0);
  return num;
}

TEST(Base58, Encoding) {
  // Zero bytes in front become one '1' each, outside the base conversion. The 0xff case works out
  // as 255 = 4 * 58 + 23, and digits 4 and 23 of the alphabet are '5' and 'Q'.
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0}, "11"},
      {{0, 0, 1}, "112"},
      {{57}, "z"},
      {{58}, "21"},
      {{0xff}, "5Q"},
      {bytesOf("hello world"), "StV1DL6CwTryKyV"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeBase58(c.in), c.want);
}

TEST(Address, DerivedFromPublicKey) {
  for (uint32_t i = 0; i < 4; ++i) {
    const auto& k = test::testKey(i);
    std::string a = DeriveRawAddressFromMLDSA65(k.pub);
    // Length and first character both follow from the version byte: 37 bytes starting with 0x50
    // lie between 2 and 3 times 58^50, which makes 51 digits led by digit 2, written '3'.
    EXPECT_EQ(a.size(), 51u);
    EXPECT_EQ(a[0], '3');
    EXPECT_TRUE(matchesBareAddress(a));
    // Version byte, SHA3-256 of the key, CRC-32 of the first 33 bytes (big-endian).
    auto raw = decodeBase58(a);
    ASSERT_EQ(raw.size(), 37u);
    EXPECT_EQ(raw[0], 0x50);
    uint8_t d[32];
    sha3_256(k.pub.data(), k.pub.size(), d);
    EXPECT_TRUE(std::equal(d, d + 32, raw.begin() + 1));
    // The inner call with Z_NULL returns zlib's starting value. The 33 bytes are the version byte
    // plus the 32-byte hash, so the checksum covers the version too.
    uLong crc = crc32(crc32(0, Z_NULL, 0), raw.data(), 33);
    // Widening to uint32_t before the shift keeps a top byte of 0x80 or more out of the sign bit
    // of int.
    uint32_t got = uint32_t(raw[33]) << 24 | uint32_t(raw[34]) << 16 | uint32_t(raw[35]) << 8 | raw[36];
    EXPECT_EQ(got, static_cast<uint32_t>(crc));
  }
  EXPECT_NE(test::testKey(0).address, test::testKey(1).address);
}

// Surrounding white space goes even when no prefix does, and the prefix matches in any letter
// case. A text of just "kiv" is kept, since stripping it would leave nothing, and "kiv" further
// inside the text does not count.
TEST(Address, StripKivPrefix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"kivABC", "ABC"}, {"  KiVabc \t", "abc"}, {"kiv", "kiv"}, {" kiv ", "kiv"},
      {"kivi", "i"},     {"abc", "abc"},         {"", ""},       {"xkivabc", "xkivabc"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripKivPrefix(c.in), c.want) << c.in;
}

TEST(Address, Patterns) {
  std::string b51 = test::testKey(0).address;
  // Repeating the first 22 characters gives the second accepted length, 51 + 22 = 73, without
  // leaving the alphabet.
  std::string b73 = b51 + b51.substr(0, 22);
  ASSERT_EQ(b73.size(), 73u);
  // Lengths 50, 52, 72 and 74 fail on either side of the two accepted ones. The cases ending in
  // "+" and in the two bytes \xc3\xa9 are cut so that the body is still 51 bytes long, leaving the
  // characters as the reason for refusal. Neither pattern trims: a space in front or a newline
  // behind the prefixed form fails.
  struct Case {
    std::string s;
    bool bare, prefixed;
  } cases[] = {
      {b51, true, false},
      {b73, true, false},
      {b51.substr(1), false, false},
      {b51 + "2", false, false},
      {b73 + "2", false, false},
      {b73.substr(1), false, false},
      {"O" + b51.substr(1), false, false},
      {"kiv" + b51, false, true},
      {"KIV" + b51, false, true},
      {"kIv" + b73, false, true},
      // Case folding covers the body: I, O and l are taken after the prefix, 0 never.
      {"kiv" + std::string("O") + b51.substr(1), false, true},
      {"kiv" + std::string("I") + b51.substr(1), false, true},
      {"kiv" + std::string("l") + b51.substr(1), false, true},
      {"kiv" + std::string("0") + b51.substr(1), false, false},
      {"kiv" + b51.substr(1), false, false},
      {"kiv" + b51 + "\n", false, false},
      {" kiv" + b51, false, false},
      {"kiv" + b51.substr(1) + "+", false, false},
      {"kiv" + b51.substr(2) + "\xc3\xa9", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesBareAddress(c.s), c.bare) << c.s;
    std::string body;
    EXPECT_EQ(matchesPrefixedAddress(c.s, &body), c.prefixed) << c.s;
    // The body is what follows the three prefix characters, with its letter case untouched even
    // though matching ignores case.
    if (c.prefixed) EXPECT_EQ(body, c.s.substr(3));
  }
}

// ---- keys and signatures ----

TEST(PublicKey, Parsing) {
  const auto& k = test::testKey(1);
  auto p = ParseMLDSA65PublicKey("  " + k.pubBase64 + "\n");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->raw, k.pub);

  // 1953 to 1984 bytes: the last 1952 are the key.
  for (size_t extra : {1, 32}) {
    // The filler differs from the key bytes' source and sits in front, so taking the first 1952
    // bytes instead of the last would show up. Sizes 1 and 32 are the two ends of the accepted
    // range.
    std::vector<uint8_t> longer(extra, 0xab);
    longer.insert(longer.end(), k.pub.begin(), k.pub.end());
    auto q = ParseMLDSA65PublicKey(base64Encode(longer));
    ASSERT_TRUE(q.ok()) << extra;
    EXPECT_EQ(q->raw, k.pub);
  }
  // 1951 and 1985 lie one byte outside the accepted lengths, and the message reports the decoded
  // length, not the length of the base64 text.
  struct Bad {
    size_t len;
    std::string want;
  } bad[] = {{1951, "invalid ML-DSA-65 public key length: 1951"},
             {1985, "invalid ML-DSA-65 public key length: 1985"},
             {0, "invalid ML-DSA-65 public key length: 0"}};
  for (const auto& b : bad) {
    auto q = ParseMLDSA65PublicKey(base64Encode(std::vector<uint8_t>(b.len, 7)));
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), b.want);
  }
  auto q = ParseMLDSA65PublicKey("not*base64");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "invalid base64 public key: illegal base64 data at input byte 3");
  // The outer message adds context while the decoder's own error stays reachable as the cause,
  // without the prefix.
  ASSERT_NE(q.error().cause(), nullptr);
  EXPECT_EQ(q.error().cause()->message(), "illegal base64 data at input byte 3");
}

TEST(Signature, Verify) {
  const auto& k = test::testKey(2);
  auto p = ParseMLDSA65PublicKey(k.pubBase64);
  ASSERT_TRUE(p.ok());
  auto sig = test::sign(k, "message");
  ASSERT_EQ(sig.size(), kMLDSA65SignatureLen);
  std::string s64 = base64Encode(sig);
  EXPECT_TRUE(VerifyMLDSA65(*p, "message", s64));
  // White space around the signature text is tolerated, unlike a change of a single letter in the
  // message.
  EXPECT_TRUE(VerifyMLDSA65(*p, "message", "\t" + s64 + " \r\n"));
  EXPECT_FALSE(VerifyMLDSA65(*p, "messagE", s64));
  EXPECT_FALSE(VerifyMLDSA65(*p, "message", "%%%"));
  EXPECT_FALSE(VerifyMLDSA65(*p, "message", base64Encode(std::vector<uint8_t>(sig.begin(), sig.end() - 1))));
  // A zero byte after an intact signature must still be refused: the length has to match exactly,
  // not just reach the minimum.
  auto longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(VerifyMLDSA65(*p, "message", base64Encode(longer)));
  auto other = ParseMLDSA65PublicKey(test::testKey(3).pubBase64);
  EXPECT_FALSE(VerifyMLDSA65(*other, "message", s64));
}

// Runs both decoders over the same inputs and demands the same verdict, the same bytes on success
// and the same error text on failure, including the reported offset.
TEST(Base64, FastDecoderAgreesWithTheGeneralOne) {
  std::vector<std::string> inputs = {"", "=", "==", "====", "A===", "AB==", "AB=C", "ABC=", "ABCD", "AB\r\nCD",
                                     "AP==", "ABCD====", "A", "ABC", "ABCDE===", "AB==AB==", "Zm9v", "Zm9vYg==", "*AAA"};
  const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n*";
  uint32_t r = 12345;
  // A small linear congruential generator with a fixed seed. The uint32_t product wraps modulo
  // 2^32, and the result is 15 bits taken from the upper half, so 0 to 32767.
  auto rnd = [&] { return r = r * 1103515245 + 12345, (r >> 16) & 0x7fff; };
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    size_t len = rnd() % 13;
    // About three draws in four use the 64 digits alone. The rest use the whole string with '=',
    // newline and '*', so padding, line breaks and illegal bytes turn up at varied places in texts
    // of 0 to 12 characters.
    for (size_t k = 0; k < len; ++k) s += alpha[rnd() % (rnd() % 4 == 0 ? alpha.size() : 64)];
    inputs.push_back(s);
  }
  // Random texts are often malformed, so real encodings of 0 to 39 bytes are added to exercise
  // successful decoding with each kind of padding.
  for (int i = 0; i < 200; ++i) inputs.push_back(base64Encode(std::vector<uint8_t>(rnd() % 40, uint8_t(i))));
  for (const auto& in : inputs) {
    auto a = base64Decode(in);
    auto b = ledger_detail::decodeBase64(in);
    ASSERT_EQ(a.ok(), b.ok()) << in;
    if (a.ok()) ASSERT_EQ(*a, *b) << in;
    else ASSERT_EQ(a.error().message(), b.error().message()) << in;
  }
}

// ---- transfer id ----

TEST(TransferId, Preimage) {
  // The fields set to "ignored" must not reach the hash. The space before kivA and the trailing
  // zero of 1.50 must, because addresses and amount enter as raw text without being normalised.
  P2PTx tx;
  tx.TxID = "ignored";
  tx.FromAddress = " kivA";
  tx.ToAddress = "B";
  tx.Symbol = "KIV";
  tx.Amount = "1.50";
  tx.Timestamp = -7;
  tx.Nonce = "n";
  tx.SignatureBase64 = "sig";
  tx.FromPublicKeyBase64 = "ignored";
  tx.Payload = "ignored";
  // Fees are hashed with nine decimals. 1.5e-9 ends in 1 but 2.5e-9 ends in 3, which neither
  // half-up nor half-even rounding of the decimal text would give: the stored binary value
  // decides.
  struct Case {
    double fee;
    const char* text;
  } cases[] = {{0.001, "0.001000000"},       {1.5e-9, "0.000000001"},   {2.5e-9, "0.000000003"},
               {1234.5678901234, "1234.567890123"}, {1e20, "100000000000000000000.000000000"},
               {-0.25, "-0.250000000"},      {0, "0.000000000"}};
  for (const auto& c : cases) {
    tx.FeeDravo = c.fee;
    EXPECT_EQ(ComputeID(tx), sha3HexStr(std::string("kiv-tx-v1| kivA|B|KIV|1.50|") + c.text + "|-7|n|sig")) << c.fee;
  }
}

// ---- the transfer check ----

class TransferCheck : public ::testing::Test {
 protected:
  const test::KeyPair& from = test::testKey(1);
  const test::KeyPair& to = test::testKey(2);
  // Being static, it can be used by the lambdas below that capture nothing.
  static constexpr double kMin = 0.001;

  // Passes VerifyLocal unchanged; its fee of 0.002 sits above kMin, so a case that leaves the fee
  // alone cannot trip the minimum.
  P2PTx base() { return test::makeSignedTx(from, to.prefixed(), "12.5", 0.002, 1700000000, "nonce-42"); }
  // Signs tx over an explicit message, keeping everything else.
  void resign(P2PTx& tx, const std::string& msg) {
    tx.SignatureBase64 = test::signBase64(from, msg);
    // Must come after signing, as the id hashes SignatureBase64 and would otherwise describe the
    // old signature.
    tx.TxID = ComputeID(tx);
  }
  // Signs tx over the first message form of its current fields.
  void resign(P2PTx& tx) {
    // Uses the fixture's bare sender address rather than tx.FromAddress, and strips the
    // recipient's prefix, so how either is spelled in tx does not alter the signed text.
    resign(tx, test::signingMessage(from.address, stripKivPrefix(tx.ToAddress), tx.Symbol, tx.Amount, tx.Timestamp,
                                    tx.Nonce));
  }
  // The fee is absent from this shared ending, which is why a case below can raise it to 5 with a
  // new id and no new signature.
  std::string tail(const P2PTx& tx) {
    return ":" + tx.Symbol + ":" + tx.Amount + ":" + std::to_string(tx.Timestamp) + ":" + tx.Nonce;
  }
};

TEST_F(TransferCheck, Messages) {
  const std::string A = from.address, R = to.address;
  struct Case {
    const char* name;
    // An alteration expected to pass must renew the id, and the signature too if a signed field
    // changed. Failing ones may leave both stale, which also shows that their check runs before
    // the signature and id checks.
    std::function<void(P2PTx&)> change;
    std::string want;  // empty: valid
  };
  // Accepted lengths are 1 to 12 bytes for the symbol, 1 to 32 for the amount and 4 to 64 for the
  // nonce, tested at the edges. The fee tolerance lies between 5e-13, which passes, and 2e-12,
  // which fails with a message showing two equal figures because both round to 0.001000000.
  std::vector<Case> cases = {
      {"valid", [](P2PTx&) {}, ""},
      {"empty symbol", [](P2PTx& t) { t.Symbol = ""; }, "invalid symbol"},
      {"13-byte symbol", [](P2PTx& t) { t.Symbol = std::string(13, 'S'); }, "invalid symbol"},
      {"12-byte symbol", [&](P2PTx& t) { t.Symbol = std::string(12, 'S'), resign(t); }, ""},
      {"symbol before amount", [](P2PTx& t) { t.Symbol = "", t.Amount = ""; }, "invalid symbol"},
      {"empty amount", [](P2PTx& t) { t.Amount = ""; }, "invalid amount"},
      {"33-byte amount", [](P2PTx& t) { t.Amount = std::string(33, '1'); }, "invalid amount"},
      {"32-byte amount", [&](P2PTx& t) { t.Amount = std::string(32, '1'), resign(t); }, ""},
      {"3-byte nonce", [](P2PTx& t) { t.Nonce = "abc"; }, "invalid nonce"},
      {"65-byte nonce", [](P2PTx& t) { t.Nonce = std::string(65, 'n'); }, "invalid nonce"},
      {"4-byte nonce", [&](P2PTx& t) { t.Nonce = "abcd", resign(t); }, ""},
      {"64-byte nonce", [&](P2PTx& t) { t.Nonce = std::string(64, 'n'), resign(t); }, ""},
      {"fee below", [](P2PTx& t) { t.FeeDravo = 0.0005; },
       "fee 0.000500000 below minimum 0.001000000 dravo (0.1 mg gold floor)"},
      {"fee below by more than the tolerance", [](P2PTx& t) { t.FeeDravo = kMin - 2e-12; },
       "fee 0.001000000 below minimum 0.001000000 dravo (0.1 mg gold floor)"},
      {"fee equal", [&](P2PTx& t) { t.FeeDravo = kMin, t.TxID = ComputeID(t); }, ""},
      {"fee short by less than the tolerance", [&](P2PTx& t) { t.FeeDravo = kMin - 5e-13, t.TxID = ComputeID(t); }, ""},
      {"timestamp 0", [](P2PTx& t) { t.Timestamp = 0; }, "invalid timestamp"},
      {"negative timestamp", [](P2PTx& t) { t.Timestamp = -5; }, "invalid timestamp"},
      {"timestamp 1", [&](P2PTx& t) { t.Timestamp = 1, resign(t); }, ""},
      {"bad key base64", [](P2PTx& t) { t.FromPublicKeyBase64 = "@@@@"; },
       "invalid base64 public key: illegal base64 data at input byte 0"},
      {"short key", [](P2PTx& t) { t.FromPublicKeyBase64 = base64Encode(std::vector<uint8_t>(1951, 1)); },
       "invalid ML-DSA-65 public key length: 1951"},
      {"key of another sender", [&](P2PTx& t) { t.FromPublicKeyBase64 = to.pubBase64; },
       "fromAddress kiv" + A + " does not match ML-DSA-65 public key address kiv" + R},
      {"fromAddress as stored in the message", [&](P2PTx& t) { t.FromAddress = " kivX "; },
       "fromAddress  kivX  does not match ML-DSA-65 public key address kiv" + A},
      {"fromAddress with capital prefix", [&](P2PTx& t) { t.FromAddress = "KIV" + A, t.TxID = ComputeID(t); }, ""},
      {"bare fromAddress", [&](P2PTx& t) { t.FromAddress = A, t.TxID = ComputeID(t); }, ""},
      {"empty toAddress", [](P2PTx& t) { t.ToAddress = ""; }, "invalid toAddress"},
      {"blank toAddress", [](P2PTx& t) { t.ToAddress = "   "; }, "invalid toAddress"},
      {"toAddress is the sender", [&](P2PTx& t) { t.ToAddress = A; }, "invalid toAddress"},
      {"toAddress is the prefixed sender", [&](P2PTx& t) { t.ToAddress = "Kiv" + A; }, "invalid toAddress"},
      {"toAddress of exactly kiv is not stripped", [&](P2PTx& t) { t.ToAddress = "kiv", resign(t); }, ""},
      {"changed amount", [](P2PTx& t) { t.Amount = "13"; }, "invalid ML-DSA-65 signature"},
      {"fee is not signed", [&](P2PTx& t) { t.FeeDravo = 5, t.TxID = ComputeID(t); }, ""},
      {"second form",
       [&](P2PTx& t) {
         // The transaction spells the prefix in capitals while the signed text has it in lower
         // case, so this form is built from the stripped addresses.
         t.ToAddress = "KIV" + R;
         resign(t, "dravo-pq-transfer:kiv" + A + ":kiv" + R + tail(t));
       },
       ""},
      {"third form",
       [&](P2PTx& t) {
         // Here the recipient enters the signed text exactly as stored, spaces and capitals
         // included, next to the bare sender address.
         t.ToAddress = "  KIV" + R;
         resign(t, "dravo-pq-transfer:" + A + ":  KIV" + R + tail(t));
       },
       ""},
      {"payload form",
       [&](P2PTx& t) {
         // The payload is itself the signed text, accepted because it contains the sender's bare
         // address.
         t.Payload = "{\"memo\":\"x\",\"from\":\"" + A + "\"}";
         resign(t, t.Payload);
       },
       ""},
      {"payload of 512 bytes",
       [&](P2PTx& t) {
         t.Payload = A + std::string(512 - A.size(), '.');
         resign(t, t.Payload);
       },
       ""},
      {"payload of 513 bytes is no message",
       [&](P2PTx& t) {
         // The sender address is present and the signature fits the payload, so the one byte
         // beyond 512 is what rules it out.
         t.Payload = A + std::string(513 - A.size(), '.');
         resign(t, t.Payload);
       },
       "invalid ML-DSA-65 signature"},
      {"payload without the sender address is no message",
       [&](P2PTx& t) {
         // Naming the recipient does not help; the address has to be the sender's.
         t.Payload = "hello " + R;
         resign(t, t.Payload);
       },
       "invalid ML-DSA-65 signature"},
      {"signature over the prefixed form with capital prefix is no message",
       [&](P2PTx& t) { resign(t, "dravo-pq-transfer:KIV" + A + ":KIV" + R + tail(t)); },
       "invalid ML-DSA-65 signature"},
      {"3308-byte signature",
       [&](P2PTx& t) {
         // Dropping one of the 3309 bytes after decoding keeps the base64 valid, so the length is
         // at fault. The id is left stale because the signature fails first.
         auto sig = base64Decode(t.SignatureBase64).value();
         sig.pop_back();
         t.SignatureBase64 = base64Encode(sig);
       },
       "invalid ML-DSA-65 signature"},
      {"undecodable signature", [](P2PTx& t) { t.SignatureBase64 = "!"; }, "invalid ML-DSA-65 signature"},
      {"signature with white space", [&](P2PTx& t) { t.SignatureBase64 = " " + t.SignatureBase64 + "\n", t.TxID = ComputeID(t); }, ""},
      {"wrong txId", [](P2PTx& t) { t.TxID = "abc"; }, "txId mismatch: expected " + base().TxID + ", got abc"},
      {"signature checked before the id",
       [](P2PTx& t) {
         // Both id and signature are wrong here, and the expected error tells which check comes
         // first.
         t.TxID = "abc";
         t.Amount = "99";
       },
       "invalid ML-DSA-65 signature"},
  };
  for (auto& c : cases) {
    // A new transaction per case, because the alteration and VerifyLocal can both write to it.
    P2PTx tx = base();
    c.change(tx);
    auto st = VerifyLocal(tx, kMin);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  // A null pointer yields an error status instead of being dereferenced.
  EXPECT_EQ(VerifyLocal(static_cast<P2PTx*>(nullptr), 0).error().message(), "nil transaction");
}

TEST_F(TransferCheck, FillsEmptyId) {
  P2PTx tx = base();
  std::string id = tx.TxID;
  tx.TxID.clear();
  ASSERT_TRUE(VerifyLocal(tx, kMin).ok());
  // The check writes the computed id back into the caller's transaction, and it equals the one
  // made at signing.
  EXPECT_EQ(tx.TxID, id);
  // A failing check leaves the id empty.
  tx.TxID.clear();
  // "0" has an acceptable length, so the failure comes from the signature, which was made over
  // 12.5.
  tx.Amount = "0";
  ASSERT_FALSE(VerifyLocal(tx, kMin).ok());
  EXPECT_TRUE(tx.TxID.empty());
}

TEST_F(TransferCheck, ParseErrorsKeepTheirCause) {
  P2PTx tx = base();
  tx.FromPublicKeyBase64 = "@";
  auto st = VerifyLocal(tx, kMin);
  ASSERT_FALSE(st.ok());
  // The decoder's error must survive two layers, key parsing and then the transfer check, and
  // still be the direct cause.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace kiv
