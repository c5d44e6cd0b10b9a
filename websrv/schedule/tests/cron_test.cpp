// The scheduler: timer threads firing passes, panics in a job, the clocks.
#include "websrv/schedule/cron.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "date/tz.h"
#include "testing/fake_clock.h"
#include "testing/wall_time.h"
#include "websrv/schedule/clock.h"

namespace websrv {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using testing::At;
using testing::Show;

const date::time_zone* Zone(const char* name) { return date::locate_zone(name); }

TEST(CronPanicEntryTest, StackIsCutToTheBound) {
  const std::string head = "cron: panic running job: boom\n";
  for (std::size_t size : {std::size_t{0}, kMaxStackBytes - 1, kMaxStackBytes, kMaxStackBytes + 1, 3 * kMaxStackBytes}) {
    SCOPED_TRACE(size);
    std::string stack(size, 'x');
    if (size > 0) stack.front() = 'a';
    const std::string entry = FormatPanicEntry("boom", stack);
    ASSERT_EQ(head, entry.substr(0, head.size()));
    EXPECT_EQ(stack.substr(0, kMaxStackBytes), entry.substr(head.size()));
  }
}

// Counts job runs and lets a test wait for them.
class RunCounter {
 public:
  void Hit() {
    std::scoped_lock lock(mu_);
    ++runs_;
    cv_.notify_all();
  }
  // Waits (at most ten seconds of real time) for `n` runs in all.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return runs_ >= n; });
  }
  int Count() {
    std::scoped_lock lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
};

class CronSchedulerTest : public ::testing::Test {
 protected:
  const date::time_zone* zone_ = Zone("Asia/Shanghai");
  FakeClock clock_{At(zone_, "2022-04-18 11:59:30")};
  std::mutex panics_mu_;
  std::vector<std::string> panics_;  // guarded by panics_mu_
  RunCounter runs_;
  CronScheduler cron_{zone_, clock_, [this](std::string_view entry) {
                        std::scoped_lock lock(panics_mu_);
                        panics_.emplace_back(entry);
                      }};

  CronScheduler::EntryId AddCounted(const char* expr) {
    auto id = cron_.AddFunc(expr, [this] { runs_.Hit(); });
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  // Moves the clock forward to `wall` and waits until the timing thread has
  // dealt with it and sleeps again.
  void AdvanceTo(const std::string& wall) {
    clock_.Advance(At(zone_, wall) - clock_.Now());
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  std::string NextRun(CronScheduler::EntryId id) { return Show(cron_.NextRun(id), zone_); }
};

TEST_F(CronSchedulerTest, FirstDueTimeIsTheFirstMatchAfterStart) {
  const struct {
    const char* start;
    const char* want;
  } kCases[] = {
      {"2022-04-18 11:59:30", "2022-04-18 12:00:00 CST"},
      // A start-up pass that ran past noon: the next run is midnight.
      {"2022-04-18 12:00:30", "2022-04-19 00:00:00 CST"},
      {"2022-04-18 12:00:00", "2022-04-19 00:00:00 CST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start);
    FakeClock clock(At(zone_, c.start));
    CronScheduler cron(zone_, clock);
    auto id = cron.AddFunc("0 0 0,12 * * *", [] {});
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ("none", Show(cron.NextRun(*id), zone_));
    ASSERT_TRUE(cron.Start());
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(c.want, Show(cron.NextRun(*id), zone_));
  }
}

TEST_F(CronSchedulerTest, RunsAtDueTimeAndPlansTheNext) {
  const auto id = AddCounted("0 0 0,12 * * *");
  ASSERT_TRUE(cron_.Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  AdvanceTo("2022-04-18 11:59:59");
  EXPECT_EQ(0, runs_.Count());
  AdvanceTo("2022-04-18 12:00:00");
  ASSERT_TRUE(runs_.WaitFor(1));
  EXPECT_EQ("2022-04-19 00:00:00 CST", NextRun(id));
  AdvanceTo("2022-04-19 00:00:00");
  ASSERT_TRUE(runs_.WaitFor(2));
  EXPECT_EQ("2022-04-19 12:00:00 CST", NextRun(id));
  cron_.Stop();
  EXPECT_EQ(2, runs_.Count());
}

TEST_F(CronSchedulerTest, LateWakeUpRunsOnceWithoutCatchingUp) {
  const auto id = AddCounted("0 0 0,12 * * *");
  ASSERT_TRUE(cron_.Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Three due times (12:00, 00:00, 12:00) pass while the machine sleeps.
  AdvanceTo("2022-04-19 12:00:00");
  ASSERT_TRUE(runs_.WaitFor(1));
  EXPECT_EQ("2022-04-20 00:00:00 CST", NextRun(id));
  cron_.Stop();
  EXPECT_EQ(1, runs_.Count());
}

TEST_F(CronSchedulerTest, RunsOverlapWhenAJobOutlastsTheInterval) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  RunCounter finished;
  ASSERT_TRUE(cron_.AddFunc("0 0 0,12 * * *", [&] {
    runs_.Hit();
    gate.wait();
    finished.Hit();
  }));
  ASSERT_TRUE(cron_.Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  AdvanceTo("2022-04-18 12:00:00");
  ASSERT_TRUE(runs_.WaitFor(1));
  AdvanceTo("2022-04-19 00:00:00");
  EXPECT_TRUE(runs_.WaitFor(2)) << "the second run waited for the first";
  EXPECT_EQ(0, finished.Count());
  release.set_value();
  cron_.Stop();  // waits for both
  EXPECT_EQ(2, finished.Count());
}

// The heartbeat comes from the timing thread's loop: it goes on, once per
// second of elapsed time, while a job blocks on its own thread (a watchdog
// fed from it does not bite a long pass), and it ends with the loop.
TEST_F(CronSchedulerTest, HeartbeatGoesOnWhileAJobBlocksAndEndsWithTheLoop) {
  RunCounter beats;
  CronScheduler cron(zone_, clock_, {}, [&] { beats.Hit(); });
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(cron.AddFunc("0 0 0,12 * * *", [&] {
    runs_.Hit();
    gate.wait();
  }));
  ASSERT_TRUE(cron.Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_GE(beats.Count(), 1) << "no beat before the first sleep";
  clock_.Advance(At(zone_, "2022-04-18 12:00:00") - clock_.Now());
  ASSERT_TRUE(runs_.WaitFor(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const int before = beats.Count();
  for (int i = 1; i <= 5; ++i) {
    clock_.Advance(seconds(1));
    EXPECT_TRUE(beats.WaitFor(before + i)) << "no beat in second " << i << " of the blocked job";
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  release.set_value();
  cron.Stop();
  const int stopped = beats.Count();
  clock_.Advance(seconds(5));
  EXPECT_EQ(stopped, beats.Count()) << "a beat after Stop";
}

TEST_F(CronSchedulerTest, BackwardClockStepIsNoticedWithinAMinute) {
  clock_.Set(At(zone_, "2022-04-18 13:00:00"));
  const auto id = AddCounted("0 0 0,12 * * *");
  ASSERT_TRUE(cron_.Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ("2022-04-19 00:00:00 CST", NextRun(id));
  clock_.Set(At(zone_, "2022-04-18 06:00:00"));  // NTP steps back seven hours
  clock_.Advance(minutes(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ("2022-04-18 12:00:00 CST", NextRun(id));
  AdvanceTo("2022-04-18 12:00:00");
  ASSERT_TRUE(runs_.WaitFor(1));
  cron_.Stop();
  EXPECT_EQ(1, runs_.Count());
}

TEST_F(CronSchedulerTest, PanicIsReportedAsOneEntryAndLaterRunsGoOn) {
  AddCounted("0 0 0,12 * * *");
  ASSERT_TRUE(cron_.AddFunc("0 0 0,12 * * *", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(cron_.AddFunc("0 0 0,12 * * *", [] { throw 42; }));
  ASSERT_TRUE(cron_.Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  AdvanceTo("2022-04-18 12:00:00");
  AdvanceTo("2022-04-19 00:00:00");
  cron_.Stop();
  EXPECT_EQ(2, runs_.Count());

  std::scoped_lock lock(panics_mu_);
  ASSERT_EQ(4u, panics_.size());
  int boom = 0;
  int unknown = 0;
  for (const std::string& entry : panics_) {
    SCOPED_TRACE(entry.substr(0, 60));
    const std::size_t eol = entry.find('\n');
    ASSERT_NE(std::string::npos, eol);
    const std::string first = entry.substr(0, eol);
    boom += first == "cron: panic running job: boom";
    unknown += first == "cron: panic running job: unknown exception";
    const std::string stack = entry.substr(eol + 1);
    EXPECT_FALSE(stack.empty()) << "no call stack";
    EXPECT_LE(stack.size(), kMaxStackBytes);
  }
  EXPECT_EQ(2, boom);
  EXPECT_EQ(2, unknown);
}

TEST_F(CronSchedulerTest, AddFuncRefusesBadExpressionAndPlansNewEntriesWhileRunning) {
  auto bad = cron_.AddFunc("0 0 25 * * *", [] {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ("cron: bad expression \"0 0 25 * * *\": hour: 25 is out of range 0-23", bad.error().message);

  ASSERT_TRUE(cron_.Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const auto id = AddCounted("0 0 0,12 * * *");
  for (int i = 0; i < 1000 && !cron_.NextRun(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ("2022-04-18 12:00:00 CST", NextRun(id));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  AdvanceTo("2022-04-18 12:00:00");
  EXPECT_TRUE(runs_.WaitFor(1));
}

TEST_F(CronSchedulerTest, FinishedJobThreadsAreJoined) {
  AddCounted("* * * * * *");
  ASSERT_TRUE(cron_.Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  constexpr int kPasses = 500;
  for (int i = 1; i <= kPasses; ++i) {
    clock_.Advance(seconds(1));
    ASSERT_TRUE(runs_.WaitFor(i));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  EXPECT_LT(cron_.JobThreads(), std::size_t{kPasses / 10}) << "finished job threads pile up";
  cron_.Stop();
  EXPECT_EQ(0u, cron_.JobThreads());
  EXPECT_EQ(kPasses, runs_.Count());
}

TEST(SystemClockTest, SleepEndsAtTheTimeOrWhenStopped) {
  Clock& clock = RealClock();
  EXPECT_TRUE(clock.SleepUntil(clock.Now() - hours(1), std::stop_token{}));
  EXPECT_TRUE(clock.SleepUntil(clock.Now() + std::chrono::milliseconds(5), std::stop_token{}));
  EXPECT_TRUE(clock.SleepUntil(Clock::TimePoint::min(), std::stop_token{}));

  // A stop request cuts a sleep short (the scheduler's Stop relies on it).
  std::stop_source stop;
  bool reached = true;
  std::thread sleeper([&] { reached = clock.SleepUntil(Clock::TimePoint::max(), stop.get_token()); });
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(reached);
}

TEST(CronSchedulerRealClockTest, StopEndsTheTimingThreadAtOnce) {
  CronScheduler cron(nullptr, RealClock());
  ASSERT_TRUE(cron.AddFunc("0 0 0,12 * * *", [] {}));
  ASSERT_TRUE(cron.Start());
  ASSERT_TRUE(cron.Start());  // already running: no second thread
  cron.Stop();
  ASSERT_TRUE(cron.Start());  // and it starts again
}

}  // namespace
}  // namespace websrv
