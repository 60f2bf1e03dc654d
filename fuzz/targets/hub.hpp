// The hub's answers, taken the way the hub client takes them: a job decoded whole, a
// submission answer read as far as it decodes, and a page of the hub's chain appended
// block by block to a store.
#pragma once

#include "common.hpp"
#include "ledger/ledger.hpp"
#include "mining/hub_client.hpp"

namespace kiv::fuzz {

inline Finding hubAnswersTarget(std::string_view in) {
  if (auto f = roundTrip<WorkJob>(in, "WorkJob")) return f;
  if (auto f = roundTrip<SubmitResp>(in, "SubmitResp")) return f;
  if (auto f = roundTrip<ChainBlocksResp>(in, "ChainBlocksResp")) return f;

  // A submission answer that fails part-way keeps what was read before the failure; what
  // was read must still encode.
  SubmitResp resp{};
  if (auto doc = json::parse(in)) (void)json::readValue(*doc, resp, "");
  if (!json::encode(resp)) return "partly read submission answer does not encode";

  auto page = json::decode<ChainBlocksResp>(in);
  if (!page || !page->OK || page->Blocks.empty()) return std::nullopt;
  static const std::filesystem::path dir = scratch().path() / "hub";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  auto store = openChainStore(dir.string(), "", 6, 0.0001);
  if (!store) return "cannot open an empty store: " + store.error().message();
  ChainStore& s = *store.value();
  std::vector<std::string> appended;
  for (auto& b : page->Blocks) {
    int64_t before = s.height();
    if (!s.appendVerified(b).ok()) {
      if (s.height() != before) return "a refused block moved the head";
      break;
    }
    if (s.height() == before + 1) appended.push_back(b.Hash);
    else if (s.height() != before) return "an accepted block moved the head by more than one";
  }
  auto held = s.getBlocks(0, 200);
  if (held.size() != appended.size()) return strf("store holds %zu blocks, %zu were appended", held.size(), appended.size());
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i].Hash != appended[i]) return strf("block %zu of the store is not the one appended", i);
  if (!held.empty()) {
    // What was appended is on disk: a fresh open loads the same chain.
    auto reopened = openChainStore(dir.string(), "", 6, 0.0001);
    if (!reopened) return "the chain written by appends does not load: " + reopened.error().message();
    if (reopened.value()->headHash() != s.headHash()) return "reloaded head differs from the appended one";
  }
  return std::nullopt;
}

}  // namespace kiv::fuzz
