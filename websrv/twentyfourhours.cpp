// Start-up after the configurations, the log file and the twice-daily schedule.
#include "websrv/twentyfourhours.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "utils/stdlog.h"
#include "utils/utils_time.h"
#include "websrv/DataPlatformClient.h"
#include "websrv/clock.h"
#include "websrv/cron.h"
#include "websrv/flags.h"
#include "websrv/transmission.h"

namespace websrv {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

const std::vector<SiteRow>& BuiltInSites() {
  static const std::vector<SiteRow> sites = {
      {"pellagrove", {"JY03", "JY05", "JY06", "JY08"}, {"JY03", "JY04", "JY05", "JY06", "JY08"}, "ARDproject",
       "ARDprojectHost"},
      {"quinmere", {"JY13", "JY15", "JY20"}, {"JY13", "JY15", "JY20"}, "QENproject", "QENprojectHost"},
      {"tarnwick", {"JY12", "JY17", "JY19"}, {"JY12", "JY17", "JY19"}, "TORproject", "TORprojectHost"},
  };
  return sites;
}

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
    WriteAll(STDERR_FILENO, flags.err_text);
    return flags.exit_status;
  }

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

  const std::vector<SiteRow>& sites = BuiltInSites();
  RunPass(sites, /*scheduled=*/false);

  static CronScheduler cron(LocalZone(), RealClock());
  if (auto added = cron.AddFunc(kPassSchedule, [&sites] { RunPass(sites, /*scheduled=*/true); }); !added) {
    stdlog::Output("mistake:" + added.error().message);
  }
  if (auto started = cron.Start(); !started) {
    stdlog::Output("mistake:" + started.error().message);
  }
  for (;;) pause();
}

}  // namespace websrv
