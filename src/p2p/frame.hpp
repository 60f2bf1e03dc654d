// The peer message record and its wire form: a 4-byte big-endian length followed by the
// compact JSON of one P2PFrame. Header-only parts are kept here so that test peers can
// speak the protocol without linking the node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "ledger/records.hpp"

namespace kiv {

inline constexpr uint32_t kMaxFrameSize = 2097152;  // bytes of JSON text in one frame
// The same between two nodes of this kind (they agreed on the node-link protocol): enough for
// any block the chain store keeps (a line of up to 8 MiB) and the keys of its frame.
inline constexpr uint32_t kMaxLinkFrameSize = (8u << 20) + (64u << 10);

struct P2PFrame {
  std::string Type;
  std::string Proto;
  std::string Version;
  std::string PeerID;
  std::string Genesis;
  std::string ListenAddr;
  int64_t Height = 0;
  std::string HeadHash;
  double CumWork = 0;
  int64_t FromHeight = 0;
  int64_t Limit = 0;
  std::vector<std::string> Peers;
  std::optional<kiv::Block> Block;
  std::vector<kiv::Block> Blocks;
  std::optional<kiv::P2PTx> Tx;
  uint64_t Nonce = 0;
};

inline void putFrameHeader(uint8_t out[4], uint32_t n) {
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
}
inline uint32_t getFrameHeader(const uint8_t in[4]) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

// "invalid frame size %d (max %d)" for a length outside 1..limit.
inline Status checkFrameSize(uint32_t n, uint32_t limit = kMaxFrameSize) {
  if (n == 0 || n > limit) return errorf("invalid frame size %u (max %u)", n, limit);
  return {};
}

// The wire form of an already encoded text (the caller checked its size).
inline std::string frameWire(std::string_view text) {
  std::string out(4 + text.size(), '\0');
  putFrameHeader(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(text.size()));
  out.replace(4, text.size(), text);
  return out;
}

// The text of a "block" frame around an encoded block: what encoding the frame gives.
inline std::string blockFrameText(std::string_view blockText) {
  std::string out;
  out.reserve(blockText.size() + 26);
  out += "{\"type\":\"block\",\"block\":";
  out += blockText;
  out += '}';
  return out;
}

// Builds a "blocks" answer from encoded blocks, in order, until the next one would make
// the frame's text longer than the limit.
class BlocksAnswer {
 public:
  explicit BlocksAnswer(size_t limit = kMaxFrameSize);
  // Appends the block when it fits; false (and nothing appended) when it does not.
  bool add(std::string_view blockText);
  size_t count() const { return count_; }
  // The text: without the "blocks" key when nothing was offered, nullopt when blocks were
  // offered and not even the first fitted.
  std::optional<std::string> finish();

 private:
  size_t limit_;
  std::string out_;
  size_t count_ = 0;
  bool refused_ = false;
};

// A "blocks" answer holding as many of the given blocks, from the first, as fit in one
// frame. Each block is encoded once. `taken` receives how many went in; nullopt when not
// even the first block fits (an empty list gives the frame without the "blocks" key).
std::optional<std::string> encodeBlocksAnswer(const std::vector<kiv::Block>& blocks, size_t* taken = nullptr);

}  // namespace kiv

template <>
struct kiv::json::Schema<kiv::P2PFrame> {
  using T = kiv::P2PFrame;
  static constexpr auto fields = std::make_tuple(
      field("type", &T::Type), field("proto", &T::Proto, Omit::Empty), field("version", &T::Version, Omit::Empty),
      field("peerId", &T::PeerID, Omit::Empty), field("genesisHash", &T::Genesis, Omit::Empty),
      field("listenAddr", &T::ListenAddr, Omit::Empty), field("height", &T::Height, Omit::Empty),
      field("headHash", &T::HeadHash, Omit::Empty), field("cumWork", &T::CumWork, Omit::Empty),
      field("fromHeight", &T::FromHeight, Omit::Empty), field("limit", &T::Limit, Omit::Empty),
      field("peers", &T::Peers, Omit::Empty), field("block", &T::Block, Omit::Empty),
      field("blocks", &T::Blocks, Omit::Empty), field("tx", &T::Tx, Omit::Empty),
      field("nonce", &T::Nonce, Omit::Empty));
};

namespace kiv {

// Decodes one frame text; "invalid JSON frame: %w" on failure.
inline Result<P2PFrame> decodeFrame(std::string_view text) {
  auto r = json::decode<P2PFrame>(text);
  if (!r) return Error::wrap("invalid JSON frame: ", r.error());
  return std::move(r).value();
}

// Header and text back to back; "frame exceeds max size" past the limit, or the encoder's
// error unchanged.
inline Result<std::string> encodeFrameWire(const P2PFrame& f, size_t limit = kMaxFrameSize) {
  auto text = json::encode(f);
  if (!text) return text.error();
  if (text->size() > limit) return Error("frame exceeds max size");
  return frameWire(*text);
}

}  // namespace kiv
