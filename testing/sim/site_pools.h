// The sites the simulation draws its site tables from: three data sources
// with their platform databases and their stations. Station codes are
// unique over all sites, so the ledger keys rows by station code.
#pragma once

#include <string>
#include <vector>

namespace websrv::sim {

struct SitePool {
  const char* datasource;
  const char* platformDatabase;
  std::vector<std::string> stations;
};

// The pools, always the same three in the same order.
const std::vector<SitePool>& Pools();

}  // namespace websrv::sim
