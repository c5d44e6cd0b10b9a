// Start-up after the configurations, the log file and the twice-daily schedule.
#include "websrv/twentyfourhours.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"
#include "websrv/DataPlatformClient.h"
#include "websrv/clock.h"
#include "websrv/cron.h"
#include "websrv/flags.h"
#include "websrv/transmission.h"

namespace websrv {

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
  // Every pass runs on threads of its own, so all processors are usable
  // without a setting.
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
  // The log file stays open for the life of the process.
  stdlog::SetOutput(log_fd);
  stdlog::SetFlags(stdlog::kDate | stdlog::kTime | stdlog::kShortFile);

  static const DataPlatformClient platform(DataPlatformSettingsFrom(AppConfig()));
  for (const auto& problem : ValidateDataPlatformSettings(platform.settings())) {
    stdlog::Output("mistake:" + problem);
  }
  static const SiteRunEnv env{.clock = &RealClock(), .platform = &platform};

  RunPass(env, sites, /*scheduled=*/false);

  static CronScheduler cron(LocalZone(), RealClock());
  if (auto added = cron.AddFunc(kPassSchedule, [] { RunPass(env, sites, /*scheduled=*/true); }); !added) {
    stdlog::Output("mistake:" + added.error().message);
  }
  if (auto started = cron.Start(); !started) {
    stdlog::Output("mistake:" + started.error().message);
  }
  for (;;) pause();
}

}  // namespace websrv
