// The frame reader: a byte stream as a peer sends it, cut into frames of a 4-byte
// big-endian length and one JSON P2PFrame each, read the way the connection reads them.
#pragma once

#include "common.hpp"
#include "p2p/frame.hpp"

namespace kiv::fuzz {

inline Finding frameTarget(std::string_view in) {
  size_t pos = 0;
  for (int frames = 0; frames < 64 && in.size() - pos >= 4; ++frames) {
    uint32_t n = getFrameHeader(reinterpret_cast<const uint8_t*>(in.data() + pos));
    pos += 4;
    if (auto err = checkFrameSize(n); !err.ok()) {
      if (err.error().message() != strf("invalid frame size %u (max 2097152)", n))
        return "bad frame size refused with " + err.error().message();
      return std::nullopt;  // the connection ends here
    }
    if (in.size() - pos < n) return std::nullopt;  // end of stream inside the text
    std::string_view text = in.substr(pos, n);
    pos += n;
    auto f = decodeFrame(text);
    if (!f) {
      if (!f.error().message().starts_with("invalid JSON frame: ") || !f.error().cause())
        return "undecodable frame refused with " + f.error().message();
      return std::nullopt;
    }
    if (auto d = roundTrip<P2PFrame>(text, "P2PFrame")) return d;
    auto wire = encodeFrameWire(f.value());
    if (!wire) {
      if (wire.error().message() == "frame exceeds max size") continue;
      return "a decoded frame does not encode: " + wire.error().message();
    }
    const std::string& w = wire.value();
    if (w.size() < 4 || getFrameHeader(reinterpret_cast<const uint8_t*>(w.data())) != w.size() - 4)
      return "frame header does not give the text's length";
    if (!std::string_view(w).substr(4).starts_with("{\"type\":")) return "frame text does not start with its type";
    // A "blocks" answer built from the frame's blocks carries a prefix of them, unchanged.
    if (!f->Blocks.empty()) {
      size_t taken = 0;
      auto ans = encodeBlocksAnswer(f->Blocks, &taken);
      if (ans) {
        if (ans->size() > kMaxFrameSize) return "blocks answer exceeds the frame limit";
        auto back = decodeFrame(*ans);
        if (!back) return "blocks answer does not decode: " + back.error().message();
        if (back->Type != "blocks" || back->Blocks.size() != taken || taken == 0)
          return strf("blocks answer holds %zu blocks, %zu taken", back->Blocks.size(), taken);
        for (size_t i = 0; i < taken; ++i)
          if (auto d = differ(f->Blocks[i], back->Blocks[i], strf("blocks[%zu]", i))) return "blocks answer changed " + *d;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kiv::fuzz
