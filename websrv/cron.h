// The cron scheduler that starts the service's scheduled passes.
//
// Expressions have six fields separated by blanks, seconds first:
//   second minute hour day-of-month month day-of-week
// Each field is a comma-separated list of items; an item is "*", a number,
// a range "a-b", or either of them followed by a step "/n" ("*/15",
// "10-40/10"; "a/n" runs from a to the field's end). Months may be written
// JAN..DEC and weekdays SUN..SAT, in any case; weekday 7 is Sunday as well.
// "?" stands for "*" in the two day fields. When both day fields are
// restricted (neither is "*" or "?" alone) a day matches if either matches,
// as classic cron does; otherwise both must match.
//
// Times are matched on the wall clock of a time zone. A matching wall-clock
// time that a daylight-saving change skips is run at the first instant after
// the gap (once, however many skipped times match); a wall-clock time that a
// change repeats is run at its first occurrence only.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "date/tz.h"
#include "utils/error.h"
#include "utils/utils_time.h"
#include "websrv/clock.h"

namespace websrv {

// A parsed cron expression. Cheap to copy; immutable.
class CronSchedule {
 public:
  // Reads a six-field expression. The error says what is wrong, e.g.
  // `cron: bad expression "0 0 25 * * *": hour: 25 is out of range 0-23`.
  static std::expected<CronSchedule, Error> Parse(std::string_view expr);

  // The first instant strictly after `after` whose wall-clock time in `zone`
  // matches, with the daylight-saving rules above. None when
  // nothing matches within ten years after `after` (e.g. "0 0 0 30 2 *") or
  // the time lies beyond what Clock::TimePoint holds. A pure function.
  std::optional<Clock::TimePoint> Next(Clock::TimePoint after, TimeZone zone) const;

  // Whether the wall-clock time `t` matches (sub-second part ignored).
  bool Matches(date::local_seconds t) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool day_star_ = false;      // day of month was "*" or "?"
  bool weekday_star_ = false;  // day of week was "*" or "?"

  bool DayMatches(date::year_month_day ymd) const;
};

// The one standard-log entry written when a job throws: "cron: panic running
// job: " and `what`, a line end, and `stack` cut to its first kMaxStackBytes
// bytes.
inline constexpr std::size_t kMaxStackBytes = 65536;
std::string FormatPanicEntry(std::string_view what, std::string_view stack);

// Runs jobs at the times their expressions give, each on a thread of its own.
//
// Start() starts a timing thread. It sleeps until the earliest due time (in
// slices of at most a second, reading the clock again after each, so a step
// of the wall clock is noticed within a second; after a backward step every
// entry's next time is computed anew). At a due time it starts the job and,
// without waiting for it, computes the job's next time strictly after the
// moment of waking: runs of one entry may overlap, and after a late wake-up a
// due job runs once, missed times are not made up.
//
// An exception escaping a job is caught and reported through the panic sink
// as one entry (FormatPanicEntry, with the job thread's call stack); later
// runs go on as scheduled. All members are safe to call from any thread
// except Stop() and the destructor, which must not run on a job's thread.
class CronScheduler {
 public:
  using Job = std::function<void()>;
  using EntryId = int;
  // Receives each panic entry; the default writes it to the standard log.
  using PanicSink = std::function<void(std::string_view entry)>;

  // Matches expressions on the wall clock of `zone` (the service passes
  // LocalZone()) and reads the time from `clock`, which must outlive the
  // scheduler.
  CronScheduler(TimeZone zone, Clock& clock, PanicSink panic_sink = {});
  // Stops as Stop() does.
  ~CronScheduler();

  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Registers `job` under `expr`; gives its id, or the parse error of the
  // expression (nothing is registered then). May be called while running.
  [[nodiscard]] std::expected<EntryId, Error> AddFunc(std::string_view expr, Job job);

  // Starts the timing thread; no effect when it runs already. The error says
  // why the system refused a thread: "cron: cannot start: <reason>".
  [[nodiscard]] std::expected<void, Error> Start();

  // Ends the timing thread and waits for every running job to finish.
  // Start() may be called again afterwards.
  void Stop();

  // The next due time of entry `id` as the timing thread last computed it;
  // none before Start(), for an unknown id, or when nothing matches.
  std::optional<Clock::TimePoint> NextRun(EntryId id) const;

  // The job threads started and not yet joined: the running ones and those
  // that ended since the timing thread last woke.
  std::size_t JobThreads() const;

 private:
  struct Entry {
    CronSchedule schedule;
    Job job;
    std::optional<Clock::TimePoint> next;
    bool planned = false;  // `next` computed since the entry was added
  };
  struct JobThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Run(std::stop_token stop);
  void Launch(const Job& job);  // mu_ held
  void ReapFinishedJobs();      // mu_ held
  void RunJob(const Job& job);

  const TimeZone zone_;
  Clock& clock_;
  PanicSink panic_sink_;

  mutable std::mutex mu_;
  std::map<EntryId, Entry> entries_;  // guarded by mu_
  EntryId next_id_ = 1;               // guarded by mu_
  std::stop_source wake_;             // guarded by mu_; requested to cut the current sleep short
  std::list<JobThread> jobs_;         // guarded by mu_
  std::jthread timer_;                // started and joined only under start_stop_mu_
  std::mutex start_stop_mu_;
};

}  // namespace websrv
