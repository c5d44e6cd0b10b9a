// What operators can watch while websrv runs: a one-line status for
// systemd (sd_notify STATUS=, READY=1 once the service runs; nothing without
// NOTIFY_SOCKET), the rest of what systemd is told (the watchdog's
// WATCHDOG=1, EXTEND_TIMEOUT_USEC= while the start-up pass works,
// STOPPING=1) and, when configured, a metrics file for the Prometheus
// node exporter's textfile collector, written atomically after every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "utils/file_env.h"
#include "websrv/schedule/clock.h"
#include "websrv/delivery/delivery.h"
#include "websrv/delivery/delivery_status.h"

namespace websrv {

// The "status" member of the application configuration: "metricsFile", the
// path of the metrics file; empty: none.
std::string MetricsFileFrom(const std::optional<SuperValue>& appConfig);

class ServiceStatus {
 public:
  // The status of a service with the site table `sites` and catch-up
  // reaching back `catchUpHours`; `next_pass` gives the time of the next
  // scheduled pass (none before the scheduler runs), `previous_pass` the
  // schedule's last pass at or before a time (ServicePassSchedule()). The
  // metrics go to `metrics_file` unless it is empty, written through
  // `files`, which must outlive the status.
  ServiceStatus(const Clock& clock, std::string metrics_file, std::function<std::optional<Clock::TimePoint>()> next_pass,
                std::vector<SiteRow> sites, std::int64_t catchUpHours, PreviousPassFn previous_pass,
                FileEnv& files = RealFileEnv());

  // A pass begins: its runs are counted under `label` ("start-up", "12:00").
  // It runs the sites of the site table that read the data source ids
  // `only`; empty: every site.
  void BeginPass(std::string label, const std::vector<std::string>& only = {});
  // After every run and every change of the retry plan (the deliverer's
  // listener): the report carries the deliverer's snapshot.
  void OnRun(const RunReport& report);
  // Tells systemd that the service runs (READY=1) with the status line.
  void Ready();
  // Writes the status line and the metrics file again, as of now.
  void Refresh();

  // The delivery status as of now.
  DeliveryStatusView View() const;
  // The status line, e.g. "12:00 pass: 3 of 3 sites delivered; next pass
  // 00:00; owed: none" or "...; owed: quinmere owes 2022-04-18 00:00 to
  // 12:00, retry at 12:15"; while the pass still runs, how many of its sites
  // it has run and how many of those delivered: "start-up pass: 1 of 3 sites
  // so far, 1 delivered; ...".
  std::string Line() const;
  // The metrics text in the Prometheus text format.
  std::string Metrics() const;

  // Rows of `station` that the platform refused for good and that are
  // given up; rows delivered that the late-rows check found deleted from
  // the station's table. Counted for the metrics, written with the next run.
  void CountRefusedRows(const SiteRow& site, const std::string& station, std::int64_t rows);
  void CountDeletedRows(const SiteRow& site, const std::string& station, std::int64_t rows);

 private:
  struct SiteFigures {
    std::map<std::string, std::int64_t> runs;  // by outcome
    std::int64_t rows = 0, records = 0, bytes = 0;
    double lastSeconds = 0;
  };

  DeliveryStatusView ViewLocked() const;                     // mu_ held
  std::string LineLocked(const DeliveryStatusView& view) const;  // mu_ held
  std::string MetricsLocked(const DeliveryStatusView& view) const;
  // mu_ held: writes the metrics file from `view`, the same view the
  // status line of this update was made from.
  void PublishLocked(const DeliveryStatusView& view);

  const Clock& clock_;
  const std::string metrics_file_;
  const std::function<std::optional<Clock::TimePoint>()> next_pass_;
  const std::vector<SiteRow> sites_;
  const std::int64_t catch_up_hours_;
  const PreviousPassFn previous_pass_;
  FileEnv& files_;

  mutable std::mutex mu_;
  std::string pass_label_;                    // guarded by mu_
  std::vector<std::string> pass_sites_;       // guarded by mu_: the sites the pass has run
  std::size_t pass_size_ = 0;                 // guarded by mu_: how many sites the pass runs
  DeliverySnapshot snapshot_;                 // guarded by mu_
  std::map<std::string, SiteFigures> figures_;  // guarded by mu_
  // By (data source id, platform database, station).
  using StationKey = std::tuple<std::string, std::string, std::string>;
  std::map<StationKey, std::int64_t> refused_rows_;  // guarded by mu_
  std::map<StationKey, std::int64_t> deleted_rows_;  // guarded by mu_
  bool metrics_failed_ = false;               // guarded by mu_
};

// The deliverer's listener in the service: every event goes to the log
// (DeliveryLog) as ever, and the rows refused for good and the rows found
// deleted are counted in `status` as well. Thread-safe as both of them are.
class CountingDeliveryLog final : public DeliveryLog {
 public:
  explicit CountingDeliveryLog(ServiceStatus& status) : status_(status) {}

  void Refused(const SiteRow& site, const SiteRunResult& run, const std::vector<std::string>& stations,
               bool late_rows, Where where) override;
  void RowsDeleted(const SiteRow& site, const std::string& station, const BucketChange& fell, Where where) override;

 private:
  ServiceStatus& status_;
};

// systemd's watchdog (WatchdogSec= of the unit): the time within which
// systemd wants to hear WATCHDOG=1, from WATCHDOG_USEC (and WATCHDOG_PID,
// when set, must name this process); none when the watchdog is off, as
// without systemd.
std::optional<std::chrono::microseconds> WatchdogInterval();
// Tells systemd that the service is alive: WATCHDOG=1.
void NotifyWatchdog();
// Tells systemd that the service stops (STOPPING=1), e.g. on SIGTERM.
void NotifyStopping();

// While it lives, a thread of its own tells systemd every kEvery (of
// `clock`'s elapsed time) that the start goes on: EXTEND_TIMEOUT_USEC= of
// three times that, so that a start-up pass over slow peers outlasts the
// unit's TimeoutStartSec= while a start that hangs before or after it does
// not. The first message comes after kEvery, so a quick start sends none.
// Without NOTIFY_SOCKET no thread is started. Destroying it ends the thread.
class StartExtension {
 public:
  static constexpr std::chrono::seconds kEvery{10};
  explicit StartExtension(Clock& clock);
  ~StartExtension() = default;  // the jthread asks its loop to stop and joins it
  StartExtension(const StartExtension&) = delete;
  StartExtension& operator=(const StartExtension&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace websrv
