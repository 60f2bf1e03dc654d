// Frames over the network module's blocking TLS connection, for tests and kiv-hostile
// (header only: kiv-hostile links nothing of the node).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/tls.hpp"
#include "net/tls_conn.hpp"
#include "p2p/frame.hpp"

namespace kiv {

// The 4-byte length and the text, whatever the text's size.
inline bool sendFrameText(net::TlsConn& c, std::string_view json, net::milliseconds timeout = net::milliseconds(10000)) {
  return c.writeRaw(frameWire(json), timeout);
}

inline bool sendFrame(net::TlsConn& c, const P2PFrame& f) {
  auto text = json::encode(f);
  return text && sendFrameText(c, *text);
}

// The text of the next frame, or nullopt on timeout, close or a header over the size limit
// (the larger one on a node link) (*err says which). The text is read only after its size
// was checked.
inline std::optional<std::string> readFrameText(net::TlsConn& c, net::SteadyClock::time_point until,
                                                std::string* err) {
  uint8_t hdr[4];
  if (!c.readExact(reinterpret_cast<char*>(hdr), 4, until, err)) return std::nullopt;
  uint32_t n = getFrameHeader(hdr);
  if (auto e = checkFrameSize(n, agreedNodeLink(c.ssl()) ? kMaxLinkFrameSize : kMaxFrameSize); !e.ok()) {
    if (err) *err = e.error().message();
    return std::nullopt;
  }
  std::string text(n, '\0');
  if (!c.readExact(text.data(), n, until, err)) return std::nullopt;
  return text;
}

// The next frame, as readFrameText reads it, or nullopt also for text that does not decode.
inline std::optional<P2PFrame> readFrame(net::TlsConn& c, net::SteadyClock::time_point until, std::string* err) {
  auto text = readFrameText(c, until, err);
  if (!text) return std::nullopt;
  auto f = decodeFrame(*text);
  if (!f) {
    if (err) *err = f.error().message();
    return std::nullopt;
  }
  return std::move(f).value();
}

}  // namespace kiv
