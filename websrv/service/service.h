// The forwarding service as one object: the data platform client, the
// deliverer (passes, catch-up, retries, the delivery state), the status
// outputs and the schedule of the passes at 00:00 and 12:00. The service
// binary and websrv-check -once both run their passes through it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/file_env.h"
#include "utils/utils_time.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/schedule/clock.h"
#include "websrv/schedule/cron.h"
#include "websrv/delivery/delivery.h"
#include "websrv/delivery/resend_requests.h"
#include "websrv/service/service_status.h"
#include "websrv/run/site_run.h"
#include "websrv/run/sites.h"

namespace websrv {

struct ServiceConfig {
  std::vector<SiteRow> sites;
  DataPlatformSettings platform;
  DeliverySettings delivery;
  std::string metricsFile;  // empty: none
  bool batchSummary = false;  // log.batch "summary"
};

// What the service reaches outside the process; null members take the real
// ones (the platform client made from ServiceConfig::platform, the data
// source registry, standard output, RealFileEnv()). The pointees must
// outlive the service.
struct ServicePeers {
  const DataPlatform* platform = nullptr;
  const SiteDatabases* databases = nullptr;
  LineSink print = nullptr;
  // false: no retry threads; the owner calls RunDueRetries (a simulation).
  bool retryThreads = true;
  // The files: the delivery state, the spools, the metrics file.
  FileEnv* files = nullptr;
  // Told of every run as well (the deliverer's listener), after the status;
  // on the thread of the run. Empty: no one else.
  Deliverer::Listener onRun = nullptr;
};

class Service {
 public:
  // `state` is the delivery state as loaded (LoadStateOrSetAside). The
  // passes fall on the wall clock of `clock.zone`. Nothing runs before a
  // pass is asked for.
  Service(LocalClock clock, ServiceConfig config, DeliveryState state, ServicePeers peers = {});
  // As above in the local zone as it is now (LocalZoneDetails()).
  Service(Clock& clock, ServiceConfig config, DeliveryState state, ServicePeers peers = {});
  // Stops the schedule and the retries.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The pass at start-up, at the clock's now, with the start-up station
  // lists; of the sites that read the data source ids `only` when given.
  std::vector<SiteRunResult> StartupPass(const std::vector<std::string>& only = {});
  // A scheduled pass at `now` (the moment the schedule fired).
  std::vector<SiteRunResult> ScheduledPass(Clock::TimePoint now);
  // Without retry threads: makes the retries due at `now`.
  void RunDueRetries(Clock::TimePoint now);

  // Carries out the oldest queued resend request (websrv-check -resend)
  // whose next try is due at `now`, if there is one: sends its stretch
  // (Deliverer::Resend, which waits for a run of the same site to end) and
  // writes the request back done, queued again for the next retry step, or
  // failed for good; an ended request lets the queue prune old ones. The
  // queue's notes on files left alone are logged once each. The schedule
  // calls it every minute; gives the request as written back, none when
  // none was due.
  std::optional<ResendRequest> RunDueResends(Clock::TimePoint now);

  // Starts the schedule of the passes (00:00 and 12:00 local time). The
  // error says why it cannot run.
  std::expected<void, Error> StartSchedule();
  // When the next scheduled pass runs; none before StartSchedule.
  std::optional<Clock::TimePoint> NextPass() const;

  // Stops the schedule and the retries; the state keeps no planned retry.
  void Stop();
  // For SIGTERM: forgets the planned retries in the state file and writes
  // no state after this, without waiting for runs in progress.
  void Shutdown();

  ServiceStatus& status() { return *status_; }
  Deliverer& deliverer() { return *deliverer_; }
  const ServiceConfig& config() const { return config_; }
  // The local zone of the passes, and where it came from.
  const ResolvedZone& zone() const { return zone_; }

 private:
  Clock& clock_;
  const ResolvedZone zone_;
  const ServiceConfig config_;
  std::unique_ptr<DataPlatformClient> own_platform_;
  std::unique_ptr<CronScheduler> cron_;
  std::optional<CronScheduler::EntryId> pass_entry_;
  std::unique_ptr<ServiceStatus> status_;
  std::unique_ptr<CountingDeliveryLog> delivery_log_;  // the deliverer's listener; outlives it
  std::unique_ptr<Deliverer> deliverer_;
  std::optional<ResendQueue> resends_;      // none without a state file
  std::mutex resend_mu_;                    // one resend request at a time
  std::set<std::string> resend_notes_;      // the queue's notes said already; guarded by resend_mu_
};

// The local time zone `zone` and where it came from, e.g.
// "Asia/Shanghai (TZ=Asia/Shanghai)" or "Europe/Berlin (/etc/localtime)".
std::string TimeZoneText(const ResolvedZone& zone);
// The same of the local zone in use (LocalZoneDetails()).
std::string TimeZoneText();

// The entry the service writes when it starts: "service: websrv <version>,
// process <pid>, working directory <dir>, configuration <file>, time zone
// <zone> (TimeZoneText), sites <id> (<platform database>): <stations>; ...,
// delivery catchUpHours <n>, state file <file>".
std::string ServiceStartEntry(const ServiceConfig& config, std::string_view config_file, const ResolvedZone& zone);

// Warnings for the secret files of the configuration that others may read
// (SecretFileExposure of utils_file.h): dataPlatform.appSecretFile when it
// is set, and the passwordFile of each data source that a site of `sites`
// reads, in the order of the sites, each file once, e.g.
// `[pellagrove] passwordFile "/etc/websrv/db-pellagrove" is readable by
// others (mode 0644); make it 0600, or 0640 with a group that only websrv is
// in`. Texts are escaped for the log. Reads the data source registry.
std::vector<std::string> SecretFileWarnings(const DataPlatformSettings& platform, const std::vector<SiteRow>& sites);

// Removes what a kill left of the atomic writes of the state file and the
// metrics file (RemoveLeftoverTempFiles of utils_file.h) and gives one log
// entry for each removal, "service: removed the leftover temporary file
// websrv.state.json.tmp-AbC123", and for each failure, "mistake:remove
// ...: Permission denied". Call it at start, once the instance lock is held
// and before anything writes either file.
std::vector<std::string> RemoveLeftoverTempFilesOf(const ServiceConfig& config);

// Reads the delivery state at `path`. A file that cannot be read or parsed
// is reported (standard error and one "mistake:" line), moved aside under
// another name (renamed through `files`), and the service starts without
// it: it never refuses to start because of it.
DeliveryState LoadStateOrSetAside(const std::string& path, Clock::TimePoint now, FileEnv& files = RealFileEnv());

}  // namespace websrv
