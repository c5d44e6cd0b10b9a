// Start-up after the configurations, the log file and the twice-daily schedule.
#include "websrv/service/twentyfourhours.h"

#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/schedule/clock.h"
#include "websrv/schedule/cron.h"
#include "websrv/delivery/delivery.h"
#include "websrv/service/flags.h"
#include "websrv/service/instance_lock.h"
#include "websrv/service/service.h"
#include "websrv/service/service_status.h"
#include "websrv/run/transmission.h"

namespace websrv {
namespace {

// The signals the service acts on, taken by one thread with sigwait: they
// are blocked in every other thread.
sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockServiceSignals() {
  const sigset_t signals = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool BatchSummaryFrom(const std::optional<SuperValue>& appConfig, std::vector<std::string>* problems) {
  if (!appConfig) return false;
  auto log = appConfig->ValueByName("log");
  if (!log) return false;
  auto batch = log->ValueByName("batch");
  if (!batch) return false;
  const std::string text = batch->IsString() ? batch->ValueText() : std::string();
  if (text == "summary") return true;
  if (text != "full" && problems) problems->push_back("log.batch must be \"full\" or \"summary\"");
  return false;
}

std::expected<ServiceConfig, Error> ServiceConfigFrom(const std::optional<SuperValue>& appConfig,
                                                      std::vector<std::string>* problems) {
  auto sites = SitesFromConfig(appConfig);
  if (!sites) return std::unexpected(sites.error());
  ServiceConfig config{.sites = std::move(*sites),
                       .platform = DataPlatformSettingsFrom(appConfig),
                       .delivery = DeliverySettingsFrom(appConfig, problems),
                       .metricsFile = MetricsFileFrom(appConfig)};
  if (problems) {
    for (auto& problem : ValidateDataPlatformSettings(config.platform)) problems->push_back(std::move(problem));
  }
  config.batchSummary = BatchSummaryFrom(appConfig, problems);
  return config;
}

int TwentyFourHours(std::span<const std::string> argv) {
  ServiceFlags flags = ParseServiceFlags(argv);
  if (!flags.run) {
    WriteAll(STDERR_FILENO, {flags.err_text});
    return flags.exit_status;
  }
  // The clock and the zone of the service's wall clock, resolved once here
  // (main settled it), and the files it writes.
  const LocalClock local_clock{RealClock(), LocalZoneDetails()};
  FileEnv& files = RealFileEnv();

  // A bad site table is refused before anything runs: the operator sees why
  // at once instead of at the next pass.
  std::vector<std::string> problems;
  auto configured = ServiceConfigFrom(AppConfig(), &problems);
  if (!configured) {
    WriteAll(STDERR_FILENO, {"websrv: " + configured.error().message + "\n"});
    return 1;
  }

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
  auto locked = InstanceLock::Acquire(kLockFile, files);
  if (!locked) {
    WriteAll(STDERR_FILENO, {"websrv: " + locked.error().message + "\n"});
    return 1;
  }
  // Held for the life of the process: this function never returns from
  // here on.
  const InstanceLock lock = std::move(*locked);

  // The log owns the file from here on; SIGHUP opens it again by its path
  // (after logrotate moved it away).
  stdlog::SetOutputFile(log_fd, flags.log);
  stdlog::SetFlags(stdlog::kDate | stdlog::kTime | stdlog::kShortFile);
  if (stdlog::JournalStreamNames(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) stdlog::SetJournal(STDERR_FILENO);
  std::string config_file;
  if (AppConfig()) {
    for (const auto& candidate : AppConfigCandidates()) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) {
        config_file = candidate;
        break;
      }
    }
  }
  stdlog::Output(ServiceStartEntry(*configured, config_file, local_clock.zone));
  for (const auto& problem : problems) stdlog::Output("mistake:" + problem);
  for (const auto& warning : SecretFileWarnings(configured->platform, configured->sites)) {
    stdlog::Output("service: warning: " + warning);
  }
  // A kill between an atomic write's temporary file and its rename leaves
  // the temporary file. No other websrv of this working directory writes
  // them now: the instance lock is held.
  for (const auto& entry : RemoveLeftoverTempFilesOf(*configured)) stdlog::Output(entry);

  // Every thread started from here on inherits the blocked signals; only
  // the signal thread takes them.
  BlockServiceSignals();
  const sigset_t signals = ServiceSignals();

  const std::string state_file = configured->delivery.stateFile;
  // The service lives until the process ends: this function never returns
  // and the process ends with _exit, so the service is never destroyed and
  // no thread of it can outlive its members.
  Service service(local_clock, std::move(*configured),
                  LoadStateOrSetAside(state_file, local_clock.clock.Now(), files), ServicePeers{.files = &files});

  // Never joined: the process ends on this thread (_exit) or with a signal.
  std::thread signal_thread([&service, signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        // A failed reopen is written to the file still in use.
        if (auto reopened = stdlog::ReopenOutputFile(); !reopened) {
          stdlog::Output("mistake:" + reopened.error().message);
        }
        continue;
      }
      NotifyStopping();
      stdlog::Output(std::string("service: stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
      // Runs in progress are abandoned; the state file keeps no retry that
      // no process will make.
      service.Shutdown();
      _exit(0);
    }
  });

  {
    // READY=1 comes after the start-up pass: while it works, systemd is
    // told that the start goes on.
    StartExtension extension(RealClock());
    service.StartupPass();
  }
  if (auto started = service.StartSchedule(); !started) stdlog::Output("mistake:" + started.error().message);
  service.status().Ready();
  for (;;) pause();
}

}  // namespace websrv
