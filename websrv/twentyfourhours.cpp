// Start-up after the configurations, the log file and the twice-daily schedule.
#include "websrv/twentyfourhours.h"

#include <fcntl.h>
#include <unistd.h>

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
namespace {

}  // namespace

void RunPass(const std::vector<SiteRow>& sites, bool scheduled) {
  for (const auto& site : sites) {
    Transmission(site.datasource, scheduled ? site.scheduledStations : site.startupStations, site.platformDatabase,
                 site.platformHost);
  }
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
  if (log_fd < 0) return 1;
  // The log file stays open for the life of the process.
  stdlog::SetOutput(log_fd);
  stdlog::SetFlags(stdlog::kDate | stdlog::kTime | stdlog::kShortFile);

  static const DataPlatformClient platform(DataPlatformSettingsFrom(AppConfig()));
  for (const auto& problem : ValidateDataPlatformSettings(platform.settings())) {
    stdlog::Output("mistake:" + problem);
  }
  SetTransmissionEnv({&RealClock(), &platform});

  RunPass(sites, /*scheduled=*/false);

  static CronScheduler cron(LocalZone(), RealClock());
  if (auto added = cron.AddFunc(kPassSchedule, [] { RunPass(sites, /*scheduled=*/true); }); !added) {
    stdlog::Output("mistake:" + added.error().message);
  }
  if (auto started = cron.Start(); !started) {
    stdlog::Output("mistake:" + started.error().message);
  }
  for (;;) pause();
}

}  // namespace websrv
