// The world of the simulation: see world.h.
#include "testing/sim/world.h"

#include <fstream>
#include <sstream>

namespace websrv::sim {

bool World::Op(Clock::Duration cost) {
  clock.Elapse(cost);
  ++ops;
  if (dead) return false;
  if (killAt && ops >= *killAt) {
    Kill();
    return false;
  }
  return true;
}

void World::Kill() {
  dead = true;
  killAt.reset();
  std::ifstream in(stateFile, std::ios::binary);
  if (in) {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    killedState = bytes.str();
  } else {
    killedState.reset();
  }
}

void World::SetStepNow(std::int64_t now) {
  stepNow = now;
  lateCheckOf.clear();
  if (now % kRowStep != 0) return;
  for (auto& [station, rows] : ledger.Stations()) ledger.At(station, now).flags |= kAtRunNow;
}

}  // namespace websrv::sim
