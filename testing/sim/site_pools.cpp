// The sites the simulation draws from: see site_pools.h.
#include "testing/sim/site_pools.h"

namespace websrv::sim {

const std::vector<SitePool>& Pools() {
  static const std::vector<SitePool> pools = {
      {"pellagrove", "ARDproject", {"JY03", "JY05", "JY06", "JY08"}},
      {"quinmere", "QMproject", {"QM01", "QM02", "QM04"}},
      {"ostbrook", "OBproject", {"OB11", "OB12", "OB13"}},
  };
  return pools;
}

}  // namespace websrv::sim
