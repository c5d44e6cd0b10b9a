// The world of the simulation: what the simulated database, the simulated
// platform, the invariants and the driver share. The clock, the dice, the
// fault weather, the ledger of rows, the stations' time precision, the
// operation count and the kill switch. Everything runs on the test's
// thread; nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "testing/sim/ledger.h"
#include "testing/sim/sim_clock.h"
#include "testing/sim/time_precision.h"
#include "websrv/delivery/delivery_state.h"

namespace websrv::sim {

using Rng = std::mt19937_64;

// The fault weather: changes every few hours. Each database and the platform
// has a mood; while it is bad, each operation fails with `chance`.
enum class DbMood { kFine, kDown, kBreaking, kMissingTable, kDripping };
enum class PlatformMood { kFine, k5xx, k400, k408, k429, kSlow, kLostAnswer, kTokenFails };

struct Weather {
  std::map<std::string, DbMood> db;        // per data source id
  std::map<std::string, std::string> missing;  // per data source id: the station whose table is gone
  PlatformMood platform = PlatformMood::kFine;
  double chance = 0;
};

// What the database, the platform and the kill switch share: the clock, the
// dice, the weather, the ledger and the operation count.
struct World {
  // The dice are seeded with `seed`, the clock starts at `start` (Unix
  // seconds) and the ledger 30 days before it; `state_file` is websrv's.
  World(std::uint64_t seed, std::int64_t start, std::string state_file)
      : rng(seed), clock(start), ledger(FirstRowAtOrAfter(start - 30 * kDay)), stateFile(std::move(state_file)) {}

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  std::int64_t Uniform(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); }
  bool Hit() { return Chance(weather.chance); }

  // One operation of a peer: `cost` of time passes. False once websrv is
  // dead (killed at this operation or before): the operation fails and
  // nothing reaches a peer.
  bool Op(Clock::Duration cost);
  // The process dies now: what its files did not make durable is dropped
  // (the state file is the old one or the new one, never a third).
  void Kill();

  // Stations that write some of their epochs twice: a second row of the
  // same time (other values) lands in the table later, into a bucket that
  // was delivered full. When it lands (Unix seconds), 0 for a row without.
  std::set<std::string> writesTwice;
  std::int64_t CopyAt(const std::string& station, std::int64_t t) const {
    if (!writesTwice.contains(station)) return 0;
    std::uint64_t x = static_cast<std::uint64_t>(t / kRowStep) * 0x9E3779B97F4A7C15u ^ std::hash<std::string>{}(station);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 32;
    if (x % 6 != 0) return 0;
    return t + 300 + static_cast<std::int64_t>((x >> 8) % (40 * 3600));
  }

  Rng rng;
  SimClock clock;
  Ledger ledger;
  TimePrecision precision;
  // The data sources whose late-rows check has asked the server for its
  // prints in the step being made: the windows that follow, up to the pass's
  // own window, are late-rows runs.
  std::set<std::string> lateCheckOf;
  const std::string stateFile;
  Weather weather;
  std::int64_t ops = 0;
  std::int64_t stepNow = 0;  // the now of the pass or retry being made
  // A pass or retry at `now` begins: the rows stamped with it are marked.
  void SetStepNow(std::int64_t now);
  bool offGrid = false;      // a pass off the 00:00/12:00 grid is being made
  bool calm = false;         // the calm tail: no faults
  // The late-rows checks of the calm tail: a station's aggregate query, its
  // range (wall seconds) and the moment it was made.
  struct LateCheck {
    std::string station;
    std::int64_t from = 0, to = 0, at = 0;
  };
  std::vector<LateCheck> lateChecks;
  std::function<void(std::string)> fail;  // an invariant broken inside a peer
  // The station's state as websrv holds it now.
  std::function<std::optional<StationState>(const std::string&)> stationState;
  std::optional<std::int64_t> killAt;
  bool dead = false;
  std::optional<std::string> killedState;  // the state file's durable content at the kill
  // websrv's files: the state file, the spools, the metrics. Faults of the
  // disk are drawn with the weather.
  testing::FaultFileEnv files;
  std::function<void(std::string)> note;  // tells the simulation's event list
  // How far websrv's state says a station is delivered, as it runs.
  std::function<std::optional<std::int64_t>(const std::string&)> coverage;
};

}  // namespace websrv::sim
