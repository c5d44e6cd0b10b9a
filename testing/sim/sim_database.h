// The simulated site databases: every station table holds a row every 30
// minutes up to the latest moment the stations have reached, each row landed
// when the ledger says. Queries are read back from websrv's own texts (a
// wrong text reads the wrong rows), cost simulated time and fail as the
// world's weather says: the server down, a query broken off, a table gone, a
// query that drips until its deadline. What each query read is marked in the
// ledger.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "testing/sim/world.h"
#include "utils/error.h"
#include "websrv/run/site_databases.h"

namespace websrv::sim {

// The databases of every data source. Open costs 50 ms of simulated time and
// fails with the client's "Can't connect" while the data source's mood is
// kDown (at the weather's chance) or once websrv is dead.
class SimDatabase final : public SiteDatabases {
 public:
  // `world` must outlive the databases and every connection they open.
  explicit SimDatabase(World& world) : world_(world) {}
  std::expected<std::unique_ptr<SiteConnection>, Error> Open(const std::string& datasource) const override;

 private:
  World& world_;
};

}  // namespace websrv::sim
