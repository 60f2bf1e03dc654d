#include "driver/deployment.hpp"

#include "ledger/ledger.hpp"

namespace kiv::driver {

Deployment networkDeployment() {
  Deployment d;
  d.genesisHash = defaultGenesisHash();
  return d;
}

}  // namespace kiv::driver
