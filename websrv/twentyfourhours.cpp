// Start-up after the configurations, the log file and the twice-daily schedule.
#include "websrv/twentyfourhours.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"
#include "websrv/DataPlatformClient.h"
#include "websrv/clock.h"
#include "websrv/cron.h"
#include "websrv/delivery.h"
#include "websrv/flags.h"
#include "websrv/instance_lock.h"
#include "websrv/service_status.h"
#include "websrv/transmission.h"

namespace websrv {
namespace {

// The delivery state as saved by the last run. A file that cannot be read
// or parsed is reported (standard error and one "mistake:" line), moved
// aside under another name, and the service starts without it: it never
// refuses to start because of it.
DeliveryState LoadStateOrSetAside(const std::string& path) {
  auto loaded = DeliveryState::Load(path);
  if (loaded) return std::move(*loaded);
  const std::string now =
      std::to_string(std::chrono::floor<std::chrono::seconds>(RealClock().Now().time_since_epoch()).count());
  const std::string aside = path + ".unreadable-" + now;
  std::string text = "the delivery state cannot be used: " + loaded.error().message;
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    text += "; moved aside to " + aside + ", starting without it";
  } else {
    text += "; starting without it (it cannot be moved aside: " + std::string(std::strerror(errno)) + ")";
  }
  WriteAll(STDERR_FILENO, {"websrv: " + text + "\n"});
  stdlog::Output("mistake:" + text);
  return DeliveryState{};
}

}  // namespace

std::vector<SiteRunResult> RunPass(const SiteRunEnv& env, const std::vector<SiteRow>& sites, bool scheduled) {
  std::vector<SiteRunResult> results;
  results.reserve(sites.size());
  for (const auto& site : sites) {
    results.push_back(Transmission(env, site.datasource, scheduled ? site.scheduledStations : site.startupStations,
                                   site.platformDatabase, site.platformHost));
  }
  return results;
}

int TwentyFourHours(std::span<const std::string> argv) {
  ServiceFlags flags = ParseServiceFlags(argv);
  if (!flags.run) {
    WriteAll(STDERR_FILENO, {flags.err_text});
    return flags.exit_status;
  }

  // A bad site table is refused before anything runs: the operator sees why
  // at once instead of at the next pass.
  auto configured = SitesFromConfig(AppConfig());
  if (!configured) {
    WriteAll(STDERR_FILENO, {"websrv: " + configured.error().message + "\n"});
    return 1;
  }
  static const std::vector<SiteRow> sites = std::move(*configured);

  const int log_fd = open(flags.log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    // Under systemd this line is all the journal shows of a service that
    // restarts and fails again.
    const int err = errno;
    WriteAll(STDERR_FILENO, {"websrv: cannot open the log file \"" + flags.log + "\": " + std::strerror(err) + "\n"});
    return 1;
  }
  // One service per working directory. The lock is taken once the log file
  // is open, so that a start that fails earlier leaves nothing behind.
  auto locked = InstanceLock::Acquire(kLockFile);
  if (!locked) {
    WriteAll(STDERR_FILENO, {"websrv: " + locked.error().message + "\n"});
    return 1;
  }
  static std::optional<InstanceLock> lock;
  lock.emplace(std::move(*locked));

  // The log file stays open for the life of the process.
  stdlog::SetOutput(log_fd);
  stdlog::SetFlags(stdlog::kDate | stdlog::kTime | stdlog::kShortFile);

  static const DataPlatformClient platform(DataPlatformSettingsFrom(AppConfig()));
  for (const auto& problem : ValidateDataPlatformSettings(platform.settings())) {
    stdlog::Output("mistake:" + problem);
  }
  std::vector<std::string> problems;
  const DeliverySettings delivery = DeliverySettingsFrom(AppConfig(), &problems);
  for (const auto& problem : problems) stdlog::Output("mistake:" + problem);

  static CronScheduler cron(LocalZone(), RealClock());
  // The status names the next pass once the schedule runs.
  static std::atomic<bool> scheduled{false};
  static ServiceStatus status(RealClock(), MetricsFileFrom(AppConfig()), []() -> std::optional<Clock::TimePoint> {
    static const auto schedule = CronSchedule::Parse(kPassSchedule);
    if (!scheduled || !schedule) return std::nullopt;
    return schedule->Next(RealClock().Now(), LocalZone());
  });
  static Deliverer deliverer(RealClock(), SiteRunEnv{.platform = &platform}, sites, delivery,
                             LoadStateOrSetAside(delivery.stateFile),
                             [](const RunReport& report) { status.OnRun(report); });
  status.Watch(&deliverer);

  status.BeginPass("start-up");
  deliverer.Pass(/*scheduled=*/false);

  // Each scheduled pass runs on a job thread of the scheduler; the start-up
  // pass above ran on this one.
  auto added = cron.AddFunc(kPassSchedule, [] {
    const auto now = std::chrono::floor<std::chrono::seconds>(RealClock().Now().time_since_epoch()).count();
    status.BeginPass(ShortLocalTime(now, now));
    deliverer.Pass(/*scheduled=*/true);
  });
  if (!added) stdlog::Output("mistake:" + added.error().message);
  if (auto started = cron.Start(); !started) {
    stdlog::Output("mistake:" + started.error().message);
  } else {
    scheduled = added.has_value();
  }
  status.Ready();
  for (;;) pause();
}

}  // namespace websrv
