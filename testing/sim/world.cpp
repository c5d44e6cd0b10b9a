// The world of the simulation: see world.h.
#include "testing/sim/world.h"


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
  killedState = files.Kill(stateFile);
}

void World::SetStepNow(std::int64_t now) {
  stepNow = now;
  lateCheckOf.clear();
  if (now % kRowStep != 0) return;
  for (auto& [station, rows] : ledger.Stations()) ledger.At(station, now).flags |= kAtRunNow;
}

}  // namespace websrv::sim
