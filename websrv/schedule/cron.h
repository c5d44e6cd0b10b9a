// The cron scheduler that starts the service's scheduled passes, at the times
// of their cron expressions (CronSchedule, cron_schedule.h).
#pragma once

#include <atomic>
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

#include "utils/error.h"
#include "utils/utils_time.h"
#include "websrv/schedule/clock.h"
#include "websrv/schedule/cron_schedule.h"

namespace websrv {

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
//
// The heartbeat, when given, is called by the timing thread at every turn of
// its loop, before each sleep: at its start and then at least once a second
// of elapsed time while it runs, whatever the jobs do on their own threads.
// It stops when the loop stops, or hangs: what a watchdog listens to.
class CronScheduler {
 public:
  using Job = std::function<void()>;
  using EntryId = int;
  // Receives each panic entry; the default writes it to the standard log.
  using PanicSink = std::function<void(std::string_view entry)>;
  // Called on the timing thread, with no lock held; must not block.
  using Heartbeat = std::function<void()>;

  // Matches expressions on the wall clock of `zone` (the service passes
  // LocalZone()) and reads the time from `clock`, which must outlive the
  // scheduler.
  CronScheduler(TimeZone zone, Clock& clock, PanicSink panic_sink = {}, Heartbeat heartbeat = {});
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
  const Heartbeat heartbeat_;

  mutable std::mutex mu_;
  std::map<EntryId, Entry> entries_;  // guarded by mu_
  EntryId next_id_ = 1;               // guarded by mu_
  std::stop_source wake_;             // guarded by mu_; requested to cut the current sleep short
  std::list<JobThread> jobs_;         // guarded by mu_
  std::jthread timer_;                // started and joined only under start_stop_mu_
  std::mutex start_stop_mu_;
};

}  // namespace websrv
