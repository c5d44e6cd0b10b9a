// Delivery under seeded faults, simulated: a month of passes, retries and
// restarts per seed, against a database and a data platform that fail the
// way real ones do (a database that drips to its query's deadline among
// them), on a clock that moves with every operation, is sometimes stepped
// and sometimes runs ahead of the stations for a while, with stations whose
// rows land in their tables hours late and whose time columns keep
// fractions of a second, and on a disk whose writes, fsyncs and renames
// fail now and then, that is full for a while, and on which a kill keeps
// only what was made durable. After every step the invariants are checked:
//   (a) the state never lies: every row of a listed station from its first
//       coverage start to coveredUntil reached the platform (unless refused
//       for good with 400, older than catchUpHours, or not yet in its table
//       when its stretch was read); after a calm tail of two passes every
//       due row has arrived, and so has every row that landed late and that
//       a late-rows check of the tail looked at (those within lateHours);
//   (b) no row reaches the platform more than twice, but for the reasons a
//       row is legitimately read again (see RowFlag); a late-rows run sends
//       only buckets whose rows differ from those delivered;
//   (c) the status is the truth, and the view, STATUS=, the metrics and
//       -status (from the state file alone) agree on owed and late;
//   (d) the state file is standard JSON and never covers a moment after now;
//   (e) every pass and retry ends after a bounded number of operations.
// A seed that breaks one prints its last events and the command that
// replays it:
//
//   WEBSRV_SIM_SEED=1234 build/tests/delivery_sim_tests    one seed
//   WEBSRV_SIM_SEEDS=10000 build/tests/delivery_sim_tests  seeds 1 to 10000
//   WEBSRV_SIM_FIRST=5001                                  the seeds from 5001 on
//   WEBSRV_SIM_VERBOSE=1                                   every event on standard error
//   WEBSRV_SIM_PROGRESS=1                                  a line every 100 seeds
//
// Everything runs on the test's thread (no retry threads, no scheduler
// thread), so a seed replays exactly. The test takes seeds 1-50 (about 0.6 s
// each; 1-20 under a sanitizer); ctest runs three more of it beside, for the
// seeds up to 200.
//
// The simulated parts live in testing/sim/: the clock, the world and its
// weather, the ledger of rows, the database and the platform, and the
// checkers of (a)-(d) (invariants.h). This file is the driver: it draws
// the events of a seed, makes the steps and reports.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sim/invariants.h"
#include "testing/sim/sim_clock.h"
#include "testing/sim/sim_database.h"
#include "testing/sim/sim_platform.h"
#include "testing/sim/site_pools.h"
#include "testing/sim/world.h"
#include "testing/test_io.h"
#include "utils/stdlog.h"
#include "websrv/delivery/delivery.h"
#include "websrv/delivery/late_rows_plan.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/schedule/pass_schedule.h"
#include "websrv/schedule/unix_time.h"
#include "websrv/service/service.h"

namespace websrv::sim {
namespace {

constexpr std::int64_t kCatchUpHours = 168;
// Shorter than the default 72 hours, so that the state (its bucket prints)
// stays small and a seed stays quick; the logic is the same.
constexpr std::int64_t kLateHours = 24;
constexpr std::int64_t kSimDays = 30;
// More operations than a pass or retry can make without looping: 3 sites,
// 15 slices each of 1 open, 3 queries, a token and an upload, twice over.
constexpr std::int64_t kMaxOpsPerStep = 3 * 15 * 6 * 2;

class Simulation {
 public:
  Simulation(std::uint64_t seed, std::string dir)
      : seed_(seed),
        dir_(std::move(dir)),
        world_(seed, StartTime(seed), dir_ + "/websrv.state.json"),
        database_(world_),
        platform_(world_) {
    world_.note = [this](std::string text) { Note(std::move(text)); };
    world_.fail = [this](std::string text) { Fail(std::move(text)); };
    world_.stationState = [this](const std::string& station) -> std::optional<StationState> {
      if (!service_) return std::nullopt;
      const DeliveryState state = service_->deliverer().State();
      for (const auto& [key, st] : state.stations()) {
        if (key.station == station) return st;
      }
      return std::nullopt;
    };
    world_.coverage = [this](const std::string& station) -> std::optional<std::int64_t> {
      if (!service_) return std::nullopt;
      for (const auto& [key, covered] : service_->deliverer().Coverage()) {
        if (key.station == station) return covered;
      }
      return std::nullopt;
    };
  }

  // Runs the seed; the first broken invariant, or none.
  std::optional<std::string> Run() {
    const std::int64_t start = world_.clock.Seconds();
    const std::int64_t end = start + kSimDays * kDay;
    sites_ = DrawSites();
    DrawPrecisions();
    next_weather_ = start;
    next_clock_step_ = start + world_.Uniform(kDay, 5 * kDay);
    next_restart_ = start + world_.Uniform(2 * kDay, 8 * kDay);
    Start();
    while (!failure_ && world_.clock.TrueSeconds() < end) Step(/*calm=*/false);
    // The calm tail: no faults, no kills, no steps; two scheduled passes and
    // the retries between them.
    if (!failure_ && world_.clock.Ahead()) ComeBack();
    world_.weather = Weather{};
    world_.killAt.reset();
    world_.calm = true;
    world_.files.ClearFaults();
    world_.files.SetDiskFull(false);
    next_weather_ = next_clock_step_ = next_restart_ = next_return_ = std::numeric_limits<std::int64_t>::max();
    for (int passes = 0; !failure_ && passes < 2;) {
      if (!Step(/*calm=*/true)) continue;
      ++passes;
      // Each pass sends the late rows it looked at.
      if (!failure_) invariants_.CheckLateRowsArrived();
    }
    if (!failure_) invariants_.CheckEverythingDueArrived();
    if (!failure_) invariants_.CheckLateRowsArrived();
    if (!failure_) invariants_.CheckLedger(service_->deliverer().State());
    service_.reset();
    return failure_;
  }

 private:
  static std::int64_t StartTime(std::uint64_t seed) {
    // Some moment of 2025, a different one per seed.
    Rng r(seed ^ 0x5eed);
    return 1735689600 + std::uniform_int_distribution<std::int64_t>(0, 364 * kDay)(r);
  }

  std::vector<SiteRow> DrawSites() {
    std::vector<SiteRow> sites;
    const int n = static_cast<int>(world_.Uniform(2, 3));
    for (int i = 0; i < n; ++i) {
      const SitePool& pool = Pools()[i];
      SiteRow site;
      site.datasource = pool.datasource;
      site.platformDatabase = pool.platformDatabase;
      site.platformHost = "sim";
      for (const auto& s : pool.stations) {
        if (site.scheduledStations.size() < 3 && world_.Chance(0.7)) site.scheduledStations.push_back(s);
      }
      if (site.scheduledStations.empty()) site.scheduledStations.push_back(pool.stations[0]);
      site.startupStations = site.scheduledStations;
      sites.push_back(std::move(site));
    }
    return sites;
  }

  // Which stations keep fractions of a second in their time column.
  void DrawPrecisions() {
    for (const auto& pool : Pools()) {
      for (const auto& s : pool.stations) {
        const std::int64_t kind = world_.Uniform(0, 3);
        world_.precision.digits[s] = kind == 1 ? 3 : kind == 2 ? 6 : 0;
        if (world_.Chance(0.2)) world_.writesTwice.insert(s);
      }
    }
  }

  // At a restart the operator may have added or removed a station.
  void MaybeChangeSites() {
    if (!world_.Chance(0.3)) return;
    const size_t i = static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(sites_.size()) - 1));
    SiteRow& site = sites_[i];
    const SitePool& pool = Pools()[i];
    const std::string& s = pool.stations[static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(pool.stations.size()) - 1))];
    auto& list = site.scheduledStations;
    auto it = std::find(list.begin(), list.end(), s);
    if (it != list.end() && list.size() > 1) {
      list.erase(it);
      Note("station " + s + " removed from " + site.datasource);
    } else if (it == list.end()) {
      list.push_back(s);
      Note("station " + s + " added to " + site.datasource);
    }
    site.startupStations = list;
  }

  // A new process: the state file as it is, then the start-up pass.
  void Start() {
    const Clock::TimePoint now = world_.clock.Now();
    if (auto loaded = DeliveryState::Load(world_.stateFile)) {
      for (const auto& [key, st] : loaded->stations()) {
        if (st.coveredUntil > Secs(now) && !(st.certainUntil && *st.certainUntil <= Secs(now))) {
          invariants_.StartsAnew(key.station);
        }
      }
    }
    ServiceConfig config;
    config.sites = sites_;
    config.delivery =
        DeliverySettings{.catchUpHours = kCatchUpHours, .stateFile = world_.stateFile, .lateHours = kLateHours};
    service_ = std::make_unique<Service>(
        world_.clock, std::move(config), LoadStateOrSetAside(world_.stateFile, now, world_.files),
        ServicePeers{.platform = &platform_,
                     .databases = &database_,
                     .print = [](std::string_view) {},
                     .retryThreads = false,
                     .files = &world_.files});
    next_pass_ = *NextServicePass(Secs(now));
    Note("start-up pass at " + LocalDateTimeText(Secs(now)));
    invariants_.RanPass(Secs(now), /*scheduled=*/false);
    world_.SetStepNow(Secs(now));
    world_.offGrid = true;
    service_->StartupPass();
    world_.offGrid = false;
    AfterStep(/*pass=*/true);
  }

  // One event: the earliest of the next pass, retry, weather change, clock
  // step or restart. True when it was a scheduled pass.
  bool Step(bool calm) {
    // Retries are due at fractions of seconds (their offsets count from the
    // end of a run): the clock goes to that exact moment.
    const Clock::TimePoint never = Clock::TimePoint::max();
    const Clock::TimePoint retry = service_->deliverer().NextRetryDue().value_or(never);
    auto at = [&](std::int64_t s) { return s == std::numeric_limits<std::int64_t>::max() ? never : At(s); };
    const Clock::TimePoint t = std::min(
        {at(next_pass_), retry, at(next_weather_), at(next_clock_step_), at(next_restart_), at(next_return_)});
    if (t > world_.clock.Now()) world_.clock.Elapse(t - world_.clock.Now());
    if (!calm && !world_.killAt && world_.Chance(0.04)) world_.killAt = world_.ops + world_.Uniform(1, 40);
    if (t == at(next_return_)) {
      ComeBack();
      return false;
    } else if (t == at(next_weather_)) {
      ChangeWeather();
      next_weather_ = world_.clock.Seconds() + world_.Uniform(1 * kHour, 8 * kHour);
    } else if (t == at(next_clock_step_)) {
      StepClock();
      next_clock_step_ = world_.clock.Seconds() + world_.Uniform(kDay, 5 * kDay);
      return false;
    } else if (t == at(next_restart_)) {
      next_restart_ = world_.clock.Seconds() + world_.Uniform(2 * kDay, 8 * kDay);
      Restart(/*killed=*/false);
      return false;
    } else if (t == at(next_pass_)) {
      // A pass that fires late (the previous step took long) runs at the
      // clock's now, as the scheduler would run it.
      const std::int64_t moment = std::max(next_pass_, world_.clock.Seconds());
      Note("scheduled pass at " + LocalDateTimeText(moment));
      invariants_.RanPass(moment, /*scheduled=*/true);
      world_.SetStepNow(moment);
      world_.offGrid = moment != next_pass_;
      if (calm) ExpectHolesAsked(moment);
      if (calm) ExpectSweep(moment);
      service_->ScheduledPass(At(moment));
      world_.offGrid = false;
      next_pass_ = *NextServicePass(next_pass_);
      if (next_pass_ <= world_.clock.Seconds()) next_pass_ = *NextServicePass(world_.clock.Seconds());
      AfterStep(/*pass=*/true);
      return true;
    } else {
      Note("retries at " + LocalDateTimeText(world_.clock.Seconds()));
      world_.SetStepNow(world_.clock.Seconds());
      service_->RunDueRetries(world_.clock.Now());
    }
    AfterStep(/*pass=*/false);
    return false;
  }

  // Whether rows of `station` after its prints' end and before `moment` were
  // refused for good: the run after such a gap prints afresh, and the late
  // rows of the horizon before it are looked for no more.
  bool RefusedSincePrints(const std::string& station, const StationState& st, std::int64_t moment) {
    for (std::int64_t t = std::max(FirstRowAtOrAfter(UnixOfWall(st.printed->until)), world_.ledger.FirstRow());
         t < moment; t += kRowStep) {
      if (world_.ledger.At(station, t).flags & kRefused) return true;
    }
    return false;
  }

  // Every calm pass asks for the buckets of each station's horizon that it
  // delivered without a row (a station writes a row a bucket: whatever its
  // full count, an empty bucket is below it): the rows that have landed late
  // in them by then reach the platform in that very pass. Noted as checks
  // that looked at them. The horizon ends where the prints end once the
  // pass's catch-up has run, never after now: it holds at least what lies
  // within lateHours before now, up to where the prints end already.
  void ExpectHolesAsked(std::int64_t moment) {
    for (const auto& site : sites_) {
      for (const auto& station : site.scheduledStations) {
        const std::optional<StationState> st = world_.stationState(station);
        if (!st || !st->printed || RefusedSincePrints(station, *st, moment)) continue;
        const auto horizon = LateCheckRange({st->printed->from, *WallOf(moment)}, kLateHours);
        if (!horizon) continue;
        for (std::int64_t b = horizon->from; b < BucketOf(st->printed->until); b += kBucketSeconds) {
          if (st->prints.buckets.contains(b) && st->prints.buckets.at(b).count > 0) continue;
          world_.lateChecks.push_back({station, b, b + kBucketSeconds, world_.clock.Highest()});
        }
      }
    }
  }

  // The calm pass at 00:00 is the first of its day: its check counts the
  // rows of each station's whole horizon, so every row that has landed late
  // in it by then, a second copy in a full bucket too, must reach the
  // platform, whatever the check asks for otherwise. Noted as a check that
  // looked at the horizon (CheckLateRowsArrived).
  void ExpectSweep(std::int64_t moment) {
    if (LocalDateTimeText(moment).substr(11) != "00:00:00") return;
    for (const auto& site : sites_) {
      for (const auto& station : site.scheduledStations) {
        const std::optional<StationState> st = world_.stationState(station);
        if (!st || !st->printed || RefusedSincePrints(station, *st, moment)) continue;
        // The check's horizon ends where the prints end once the pass's
        // catch-up has run, never after now: it holds at least what lies
        // within lateHours before now, up to where the prints end already.
        const PrintRange before_now{st->printed->from, *WallOf(moment)};
        const auto horizon = LateCheckRange(before_now, kLateHours);
        if (horizon && horizon->from < BucketOf(st->printed->until)) {
          world_.lateChecks.push_back({station, horizon->from, BucketOf(st->printed->until), world_.clock.Highest()});
        }
      }
    }
  }

  // The disk's weather: now and then the state file cannot be written for a
  // few writes, syncs or renames, the disk is full until the next change, or
  // a spool file cannot be made.
  void ChangeDisk() {
    world_.files.ClearFaults();
    world_.files.SetDiskFull(false);
    if (world_.calm || !world_.Chance(0.2)) return;
    using Op = testing::FaultFileEnv::Op;
    const int count = static_cast<int>(world_.Uniform(1, 6));
    switch (world_.Uniform(0, 4)) {
      case 0:
        world_.files.Inject({.op = Op::kWrite, .err = EIO, .count = count, .path = world_.stateFile});
        Note("disk: the state file's writes fail (" + std::to_string(count) + ")");
        break;
      case 1:
        world_.files.Inject({.op = Op::kSync, .err = EIO, .count = count, .path = world_.stateFile});
        Note("disk: the state file's fsync fails (" + std::to_string(count) + ")");
        break;
      case 2:
        world_.files.Inject({.op = Op::kRename, .err = EIO, .count = count, .path = world_.stateFile});
        Note("disk: the state file's rename fails (" + std::to_string(count) + ")");
        break;
      case 3:
        world_.files.SetDiskFull(true);
        Note("disk: full");
        break;
      default:
        world_.files.Inject({.op = Op::kCreateSpool, .err = EMFILE, .count = count});
        Note("disk: no spool file can be made (" + std::to_string(count) + ")");
        break;
    }
  }

  void ChangeWeather() {
    MaybeCutOffAStation();
    ChangeDisk();
    Weather w;
    if (world_.Chance(0.4)) {
      Note("weather: calm");
      world_.weather = w;
      return;
    }
    w.chance = world_.Chance(0.5) ? 1.0 : 0.5;
    std::string text = "weather (chance " + std::to_string(w.chance) + "):";
    for (const auto& site : sites_) {
      const auto mood = static_cast<DbMood>(world_.Uniform(0, 4));
      w.db[site.datasource] = world_.Chance(0.5) ? DbMood::kFine : mood;
      const SitePool* pool = nullptr;
      for (const auto& p : Pools()) pool = p.datasource == site.datasource ? &p : pool;
      w.missing[site.datasource] =
          pool->stations[static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(pool->stations.size()) - 1))];
      text += " " + site.datasource + " db " + std::to_string(static_cast<int>(w.db[site.datasource]));
    }
    w.platform = static_cast<PlatformMood>(world_.Uniform(0, 7));
    text += ", platform " + std::to_string(static_cast<int>(w.platform));
    world_.weather = std::move(w);
    Note(text);
  }

  // The machine's clock runs ahead of the stations, by hours or by a year,
  // for a while: passes and retries run on it, and the stations write their
  // rows at the true time. It comes back later (ComeBack).
  void RunAhead() {
    const std::int64_t by = world_.Chance(0.5) ? world_.Uniform(6 * kHour, 3 * kDay) : world_.Uniform(30, 400) * kDay;
    ahead_since_ = world_.clock.Highest();
    invariants_.ClockRunsAhead();
    world_.clock.RunAhead(by);
    Note("clock runs ahead by " + std::to_string(by) + " s, to " + LocalDateTimeText(world_.clock.Seconds()));
    next_return_ = world_.clock.Seconds() + world_.Uniform(10 * 60, 2 * kDay);
    next_pass_ = *NextServicePass(world_.clock.Seconds());
    // The other events were planned on the clock before: they follow it.
    next_weather_ = world_.clock.Seconds() + world_.Uniform(0, 2 * kHour);
    next_restart_ = world_.clock.Seconds() + world_.Uniform(kHour, 2 * kDay);
  }

  // The start of the window of the last scheduled pass at or before the
  // clock's now: after the clock went back, delivery goes back at least
  // there.
  std::int64_t LastPassWindowStart() const {
    const std::int64_t now = world_.clock.Seconds();
    std::optional<std::int64_t> last;
    for (auto next = NextServicePass(now - 26 * kHour); next && *next <= now; next = NextServicePass(*next)) last = next;
    return last.value_or(now) - 12 * kHour;
  }

  // The earliest moment up to which a station's rows certainly reached the
  // platform, as websrv's state has them (the clock's now when none is known).
  std::int64_t CertainlyDelivered() {
    std::int64_t earliest = world_.clock.Seconds();
    if (!service_) return earliest;
    const DeliveryState state = service_->deliverer().State();
    for (const auto& [key, st] : state.stations()) {
      if (st.certainUntil) earliest = std::min(earliest, *st.certainUntil);
    }
    return earliest;
  }

  // The clock comes back to the true time, and the platform or a database
  // fails for a while just then: the window that follows must stay owed.
  void ComeBack() {
    invariants_.ClockComesBack();
    world_.clock.ComeBack();
    next_return_ = std::numeric_limits<std::int64_t>::max();
    Note("clock back to " + LocalDateTimeText(world_.clock.Seconds()));
    // Rows of the true time before the clock ran ahead are read again from
    // where delivery certainly reached.
    for (const auto& pool : Pools()) {
      for (const auto& s : pool.stations) {
        const std::int64_t from = std::min({ahead_since_ - 13 * kHour, CertainlyDelivered(), LastPassWindowStart()});
        for (std::int64_t t = FirstRowAtOrAfter(from); t <= world_.clock.Highest(); t += kRowStep) {
          world_.ledger.At(s, t).flags |= kSteppedBack;
        }
      }
    }
    next_pass_ = *NextServicePass(world_.clock.Seconds());
    next_clock_step_ = world_.clock.Seconds() + world_.Uniform(kDay, 5 * kDay);
    next_restart_ = world_.clock.Seconds() + world_.Uniform(2 * kDay, 8 * kDay);
    if (world_.calm) return;
    Weather w;
    w.chance = 1.0;
    if (world_.Chance(0.5)) {
      w.platform = PlatformMood::k5xx;
    } else {
      for (const auto& site : sites_) w.db[site.datasource] = DbMood::kDown;
    }
    world_.weather = std::move(w);
    next_weather_ = world_.clock.Seconds() + world_.Uniform(1 * kHour, 8 * kHour);
    Note(std::string("weather: ") + (world_.weather.platform == PlatformMood::k5xx ? "platform 5xx" : "databases down"));
  }

  // The wall clock is stepped forward or back by up to three hours. Rows
  // written after the new now are read again by later windows: they may
  // reach the platform more often.
  void StepClock() {
    if (!world_.clock.Ahead() && world_.Chance(0.25)) return RunAhead();
    std::int64_t by = world_.Uniform(60, 3 * kHour) * (world_.Chance(0.5) ? -1 : 1);
    const std::int64_t before = world_.clock.Seconds();
    world_.clock.Step(by);
    Note("clock stepped by " + std::to_string(by) + " s to " + LocalDateTimeText(world_.clock.Seconds()));
    if (by < 0) {
      // A pass whose moment comes again runs again, its whole window with it.
      std::int64_t from = before + by;
      if (auto again = NextServicePass(before + by); again && *again <= before) from = *again - 12 * kHour;
      // Delivery goes back to just after the last row the platform took.
      from = std::min({from, CertainlyDelivered(), LastPassWindowStart()});
      for (const auto& pool : Pools()) {
        for (const auto& s : pool.stations) {
          for (std::int64_t t = FirstRowAtOrAfter(from); t <= world_.clock.Highest(); t += kRowStep) {
            world_.ledger.At(s, t).flags |= kSteppedBack;
          }
        }
      }
    }
    // The scheduler plans again from the new wall-clock time.
    next_pass_ = *NextServicePass(world_.clock.Seconds());
  }

  // What the process had delivered beyond what the state file that the next
  // one reads (`file_text`) says goes again after the restart: a state that
  // could not be written, or not made durable before a kill.
  void FlagWhatGoesAgain(const std::optional<std::string>& file_text) {
    auto file = file_text ? DeliveryState::FromJson(*file_text) : std::expected<DeliveryState, Error>(DeliveryState{});
    for (const auto& [key, covered] : service_->deliverer().Coverage()) {
      std::optional<StationState> st = file ? file->Find(key) : std::nullopt;
      if (st && st->coveredUntil >= covered) continue;
      const std::int64_t from = st ? st->coveredUntil : world_.ledger.FirstRow();
      for (std::int64_t t = FirstRowAtOrAfter(from); t <= std::min(covered, world_.clock.Highest()); t += kRowStep) {
        world_.ledger.At(key.station, t).flags |= kUndurable;
      }
    }
  }

  // The process ends (killed: the state file goes back to what it was at
  // the kill) and starts again after a while, maybe with another site table.
  void Restart(bool killed) {
    if (killed) {
      FlagWhatGoesAgain(world_.killedState);
      service_.reset();  // its last writes come after the kill: they land nowhere
      world_.files.Restart();
      world_.dead = false;
      world_.killedState.reset();
      Note("killed; the state file as it was durably");
    } else {
      std::ifstream in(world_.stateFile, std::ios::binary);
      std::optional<std::string> text;
      if (in) {
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = bytes.str();
      }
      FlagWhatGoesAgain(text);
      if (world_.Chance(0.5)) {
        service_->Shutdown();
        Note("SIGTERM");
      } else {
        service_->Stop();
        Note("stopped");
      }
      service_.reset();
    }
    invariants_.CheckStateFile(/*pass=*/false);
    const std::int64_t down = world_.Uniform(0, killed ? 30 * kHour : 6 * kHour);
    world_.clock.Elapse(std::chrono::seconds(down));
    MaybeChangeSites();
    Start();
  }

  void AfterStep(bool pass) {
    // (e) Every pass and retry ends after a bounded number of operations:
    // catch-up over catchUpHours in 12-hour slices for every site is far
    // below this.
    const std::int64_t ops = world_.ops - step_ops_;
    step_ops_ = world_.ops;
    if (ops > kMaxOpsPerStep) {
      return Fail("(e) one pass or retry made " + std::to_string(ops) + " operations (database and platform)");
    }
    if (world_.dead) {
      Restart(/*killed=*/true);
      return;
    }
    invariants_.CheckStateFile(pass);
    if (failure_) return;
    invariants_.CheckNoRowTooOften();
    if (failure_) return;
    invariants_.CheckStatusIsTruth(service_->status());
  }

  // A station is cut off from its database server for 1 to 24 hours from
  // some moment ahead: its rows of that stretch land in one burst 5 minutes
  // to 40 hours after it ends, some beyond lateHours (kLateHours).
  void MaybeCutOffAStation() {
    if (!world_.Chance(0.35)) return;
    const SitePool& pool = Pools()[static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(Pools().size()) - 1))];
    const std::string& station =
        pool.stations[static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(pool.stations.size()) - 1))];
    const std::int64_t from = FirstRowAtOrAfter(world_.clock.Highest() + 1 + world_.Uniform(0, 12 * kHour));
    const std::int64_t until = from + world_.Uniform(1 * kHour, 24 * kHour);
    const std::int64_t lands = until + world_.Uniform(5 * 60, 40 * kHour);
    for (std::int64_t t = from; t < until; t += kRowStep) world_.ledger.At(station, t).landAt = lands;
    Note("station " + station + " cut off from " + LocalDateTimeText(from) + " to " + LocalDateTimeText(until) +
         ", its rows land at " + LocalDateTimeText(lands));
  }

  // --- reporting -----------------------------------------------------------

  void Note(std::string text) {
    if (verbose_) std::fprintf(stderr, "%s %s\n", LocalDateTimeText(world_.clock.Seconds()).c_str(), text.c_str());
    notes_.push_back(LocalDateTimeText(world_.clock.Seconds()) + " " + std::move(text));
    if (notes_.size() > 40) notes_.pop_front();
  }

  void Fail(std::string text) {
    if (failure_) return;
    std::string out = "seed " + std::to_string(seed_) + ": " + text + "\nlast events:\n";
    // WEBSRV_SIM_MEMORY=1: the state websrv holds in memory as well, beside the file.
    if (std::getenv("WEBSRV_SIM_MEMORY") != nullptr && service_) out += "memory:\n" + service_->deliverer().State().ToJson();
    for (const auto& n : notes_) out += "  " + n + "\n";
    out += "state file:\n";
    std::ifstream in(world_.stateFile, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out += bytes.str();
    out += "\nreplay: WEBSRV_SIM_SEED=" + std::to_string(seed_) + " build/tests/delivery_sim_tests";
    failure_ = std::move(out);
  }

  const std::uint64_t seed_;
  const std::string dir_;
  World world_;
  SimDatabase database_;
  SimPlatform platform_;
  std::vector<SiteRow> sites_;
  Invariants invariants_{world_, sites_, kCatchUpHours};
  std::unique_ptr<Service> service_;
  std::int64_t next_pass_ = 0, next_weather_ = 0, next_clock_step_ = 0, next_restart_ = 0;
  std::int64_t next_return_ = std::numeric_limits<std::int64_t>::max();  // the clock that ran ahead comes back
  std::int64_t ahead_since_ = 0;  // the stations' time when the clock ran ahead
  std::int64_t step_ops_ = 0;  // world_.ops when the step began
  std::deque<std::string> notes_;
  std::optional<std::string> failure_;
  const bool verbose_ = std::getenv("WEBSRV_SIM_VERBOSE") != nullptr;  // every event on standard error
};

// The directory of the state files: tmpfs when there is one, so that the
// state's fsync costs nothing.
std::string ScratchDir() {
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ::testing::TempDir();
  return base + "/websrv-sim-" + std::to_string(::getpid());
}

std::optional<std::uint64_t> EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

// The log and the run's standard output go nowhere: a month of passes
// writes a lot, and the invariants read the ledger, not the log.
class DeliverySimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_, 0);
    stdlog::SetOutput(null_);
    dir_ = ScratchDir();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    stdlog::SetOutput(2);
    ::close(null_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int null_ = -1;
  std::string dir_;
};

// The zone of a seed: odd seeds run in UTC, even ones in Shanghai (UTC+8,
// so that local texts and Unix times differ).
const char* ZoneOf(std::uint64_t seed) { return seed % 2 ? "UTC" : "Asia/Shanghai"; }

TEST_F(DeliverySimTest, SeedsKeepTheInvariants) {
  std::vector<std::uint64_t> seeds;
  if (auto one = EnvNumber("WEBSRV_SIM_SEED")) {
    seeds.push_back(*one);
  } else {
    const std::uint64_t first = EnvNumber("WEBSRV_SIM_FIRST").value_or(1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::uint64_t kSeeds = 20;  // a seed takes several seconds under a sanitizer
#else
    constexpr std::uint64_t kSeeds = 50;
#endif
    const std::uint64_t n = EnvNumber("WEBSRV_SIM_SEEDS").value_or(kSeeds);
    for (std::uint64_t s = first; s < first + n; ++s) seeds.push_back(s);
  }
  int failed = 0;
  const bool progress = std::getenv("WEBSRV_SIM_PROGRESS") != nullptr;  // long runs: a line every 100 seeds
  for (std::uint64_t seed : seeds) {
    testing::PinnedTimeZone tz(ZoneOf(seed));
    const std::string dir = dir_ + "/" + std::to_string(seed);
    std::filesystem::create_directories(dir);
    auto failure = Simulation(seed, dir).Run();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (failure) {
      ADD_FAILURE() << *failure << " (TZ=" << ZoneOf(seed) << ")";
      if (++failed >= 3) break;  // the first few tell enough
    }
    if (progress && seed % 100 == 0) std::fprintf(stderr, "seeds up to %llu done\n", static_cast<unsigned long long>(seed));
  }
}

}  // namespace
}  // namespace websrv::sim
