#include "driver/driver.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "driver/catalogue.hpp"
#include "driver/deployment.hpp"
#include "driver/options.hpp"
#include "driver/output.hpp"
#include "driver/signals.hpp"
#include "driver/startup.hpp"
#include "ledger/ledger.hpp"

namespace kiv::driver {

namespace {

class Run {
 public:
  Run(Options o, Deployment d, SignalBinding& sig) : opt_(std::move(o)), dep_(std::move(d)), sig_(sig) {}

  int start() {
    lang_ = detectLang(opt_.lang);
    json_ = opt_.json;
    hubURL_ = resolveHubURL(opt_, dep_);
    dataDir_ = resolveDataDir(opt_);

    auto store = openChainStore(dataDir_, opt_.genesisHash, opt_.finalityDepth, opt_.minFee);
    if (!store) {
      if (json_) emitJSON(errorEvent(chainStoreErrorMessage(store.error())));
      else writeStderr(chainStoreErrorLine(store.error()));
      return 1;
    }
    chain_ = std::move(store.value());
    bootstrap_ = bootstrapList(opt_);
    ctx_ = sig_.bind();
    return runNodeAndMode();
  }

 private:
  // Until the node joins, the start-up ends by waiting for a signal.
  int runNodeAndMode() {
    ctx_.wait();
    sig_.release();
    return 0;
  }

  Options opt_;
  Deployment dep_;
  SignalBinding& sig_;
  std::string lang_;
  bool json_ = false;
  std::string hubURL_;
  std::string dataDir_;
  std::vector<std::string> bootstrap_;
  Context ctx_;
  std::unique_ptr<ChainStore> chain_;
};

}  // namespace

int runNode(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Deployment dep = networkDeployment();
  ParseResult p = parseOptions(args, dep);
  if (p.kind == ParseResult::Kind::Help) {
    writeStderr(usageText(dep));
    return 0;
  }
  if (p.kind == ParseResult::Kind::Error) {
    writeStderr(p.message + "\n" + usageText(dep));
    return 2;
  }
  if (p.options.version) {
    writeStdout(versionLine());
    return 0;
  }
  SignalBinding sig;  // before any other thread exists
  Run run(std::move(p.options), std::move(dep), sig);
  return run.start();
}

}  // namespace kiv::driver
