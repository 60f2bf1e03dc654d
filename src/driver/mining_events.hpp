// The mining loop's reports turned into the catalogue's events and console lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json_object.hpp"
#include "ledger/ledger.hpp"
#include "mining/mining_loop.hpp"
#include "mining/mining_state.hpp"
#include "mining/node_link.hpp"

namespace kiv::driver {

class DriverEvents final : public MiningEvents {
 public:
  using EmitFn = std::function<void(const json::SortedObject&)>;
  using WriteFn = std::function<void(std::string_view)>;

  // emit, write and writeErr default to emitJSON, standard output and standard error.
  DriverEvents(bool json, bool noHub, MiningState& state, ChainStore& chain, NodeLink& node, EmitFn emit = {},
               WriteFn write = {}, WriteFn writeErr = {});
  // The data directory named in the command of a parting report (empty: left out).
  void setDataDir(std::string dir) { dataDir_ = std::move(dir); }

  // Console mode: no per-block lines (the status line and warnings stay).
  void setQuiet(bool quiet) { quiet_ = quiet; }

  void fallbackStatus() override;
  void leftHub(const Error& cause) override;
  void backWithHub() override;
  void hubBehind(int64_t hubHeight, int64_t localHeight, std::chrono::milliseconds window) override;
  void hubStatus(const WorkJob& job) override;
  void hubBlock(const SubmitResp& resp) override;
  void sealedBlock(const Block& b) override;
  void waitingForGenesis(const std::string& genesisHash) override;
  void blockNotStored(int64_t height, const Error& err) override;
  void hubBlockRefused(int64_t height, const Error& err) override;
  void hubParted(int64_t commonHeight, int64_t hubHeight, int64_t localHeight, bool following) override;

 private:
  void emit(const json::SortedObject& ev);
  bool json_;
  bool noHub_;
  bool quiet_ = false;
  MiningState& state_;
  ChainStore& chain_;
  NodeLink& node_;
  EmitFn emit_;
  WriteFn write_;
  WriteFn writeErr_;
  std::string dataDir_;
  std::string fallbackReason_;  // of the last leaving, for the fall-back event
};

}  // namespace kiv::driver
