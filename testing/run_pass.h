// A pass of plain site runs, without the deliverer: Transmission for every
// site in order with its start-up (or scheduled) station list, all at one
// moment read once from env.clock; each run returns before the next begins.
// For the tests that load the site run alone (robustness, soak).
#pragma once

#include <vector>

#include "websrv/run/sites.h"
#include "websrv/run/transmission.h"
#include "websrv/schedule/clock.h"

namespace websrv::testing {

inline std::vector<SiteRunResult> RunPass(const SiteRunEnv& env, const std::vector<SiteRow>& sites, bool scheduled) {
  const Clock& clock = env.clock ? *env.clock : RealClock();
  const auto now = clock.Now();  // the pass's moment, for every site of it
  std::vector<SiteRunResult> results;
  results.reserve(sites.size());
  for (const auto& site : sites) {
    results.push_back(Transmission(env, site, scheduled ? site.scheduledStations : site.startupStations, now));
  }
  return results;
}

}  // namespace websrv::testing
