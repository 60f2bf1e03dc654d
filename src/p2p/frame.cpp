/*
 * Assembles the text of a blocks answer piece by piece, so that the size is known before a block
 * goes in. encodeBlocksAnswer feeds a BlocksAnswer until one is refused, then finish closes the
 * text.
 */
#include "p2p/frame.hpp"

namespace kiv {

namespace {
constexpr std::string_view kHead = "{\"type\":\"blocks\",\"blocks\":[";
constexpr std::string_view kTail = "]}";
}  // namespace

BlocksAnswer::BlocksAnswer(size_t limit) : limit_(limit), out_(kHead) {}

bool BlocksAnswer::add(std::string_view blockText) {
  // Counts the closing kTail in advance: under a limit of 40, a first block of 11 bytes just fits
  // (27 + 11 + 2).
  size_t grown = out_.size() + (count_ ? 1 : 0) + blockText.size() + kTail.size();
  if (grown > limit_) {
    refused_ = true;
    return false;
  }
  if (count_) out_.push_back(',');
  out_.append(blockText);
  ++count_;
  return true;
}

std::optional<std::string> BlocksAnswer::finish() {
  if (count_ == 0) {
    if (refused_) return std::nullopt;
    return std::string("{\"type\":\"blocks\"}");
  }
  // The text is moved out, so the object is spent after this.
  std::string text = std::move(out_);
  text.append(kTail);
  return text;
}

std::optional<std::string> encodeBlocksAnswer(const std::vector<kiv::Block>& blocks, size_t* taken) {
  BlocksAnswer a;
  for (const auto& b : blocks) {
    auto text = json::encode(b);
    if (!text || !a.add(*text)) break;  // a block that cannot be written ends the answer before it
  }
  if (taken) *taken = a.count();
  if (!blocks.empty() && a.count() == 0) return std::nullopt;
  return a.finish();
}

}  // namespace kiv
