#include "p2p/frame.hpp"

namespace kiv {

std::optional<std::string> encodeBlocksAnswer(const std::vector<kiv::Block>& blocks, size_t* taken) {
  if (taken) *taken = 0;
  static constexpr std::string_view kHead = "{\"type\":\"blocks\",\"blocks\":[";
  static constexpr std::string_view kTail = "]}";
  if (blocks.empty()) return std::string("{\"type\":\"blocks\"}");
  std::string out(kHead);
  size_t n = 0;
  for (const auto& b : blocks) {
    auto text = json::encode(b);
    if (!text) break;  // a block that cannot be written ends the answer before it
    size_t grown = out.size() + (n ? 1 : 0) + text->size() + kTail.size();
    if (grown > kMaxFrameSize) break;
    if (n) out.push_back(',');
    out += *text;
    ++n;
  }
  if (n == 0) return std::nullopt;
  out += kTail;
  if (taken) *taken = n;
  return out;
}

}  // namespace kiv
