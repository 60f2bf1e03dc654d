// The wallet: an ML-DSA-65 key in a file, and transfers signed with it. Used by the
// kiv-wallet tool and by tests that make transfers the way a user does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ledger/records.hpp"

struct evp_pkey_st;

namespace kiv::wallet {

struct Key {
  std::shared_ptr<evp_pkey_st> pkey;  // private and public key
  std::vector<uint8_t> pub;           // the 1952 raw public key bytes
  std::string address;                // bare address (51 characters)
  std::string prefixed() const { return "kiv" + address; }
};

// A fresh key pair from the system's secure random source.
Result<Key> generateKey();

// The key file is the private key as PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----"), created
// with permissions 0600. An existing file is never overwritten.
Status writeKeyFile(const std::string& path, const Key& key);
Result<Key> readKeyFile(const std::string& path);

struct TransferSpec {
  std::string to;      // recipient, bare or with the "kiv" prefix
  std::string amount;  // text, 1 to 32 bytes
  std::string symbol = "KIV";
  double feeDravo = 0.0001;
  int64_t timestamp = 0;  // 0: now, in unix seconds
  std::string nonce;      // empty: 16 random hexadecimal digits
};

// A signed transfer: fromAddress prefixed, signed over
// "dravo-pq-transfer:" + A + ":" + R + ":symbol:amount:timestamp:nonce", its id filled in,
// and checked with the node's own transfer check (without a fee floor).
Result<P2PTx> buildTransfer(const Key& key, const TransferSpec& order);

// POSTs the transfer to the bridge API at bridgeURL ("http://host:port") and returns the
// id the node reports. A refusal gives "the node refused the transfer: " and the node's
// message (the inner error); a transport failure "transfer not sent: " and its cause.
Result<std::string> sendTransfer(const std::string& bridgeURL, const P2PTx& tx, int timeoutMs = 15000);

// GETs path ("/tx/ID", "/block/KEY") of the bridge API and returns the node's answer (one
// JSON object) when it found what was asked for; otherwise the node's message ("transfer
// ... not found") or the transport's.
Result<std::string> lookUp(const std::string& bridgeURL, const std::string& path, int timeoutMs = 15000);

}  // namespace kiv::wallet
