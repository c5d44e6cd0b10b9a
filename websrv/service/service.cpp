// The service object: platform client, deliverer, status and schedule.
#include "websrv/service/service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"
#include "websrv/delivery/delivery_status.h"
#include "websrv/service/twentyfourhours.h"
#include "websrv/service/version.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {


}  // namespace

std::string TimeZoneText(const ResolvedZone& local) {
  const std::string name = local.zone.Name();
  if (!local.tz) return name + " (/etc/localtime)";
  return name + " (TZ=" + stdlog::Escape(*local.tz) + (local.known ? ")" : ", which names no time zone)");
}

std::string TimeZoneText() { return TimeZoneText(LocalZoneDetails()); }

std::string ServiceStartEntry(const ServiceConfig& config, std::string_view config_file, const ResolvedZone& zone) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  std::string sites;
  for (const auto& site : config.sites) {
    sites += (sites.empty() ? "" : "; ") + site.datasource + " (" + site.platformDatabase + "): start-up ";
    for (size_t i = 0; i < site.startupStations.size(); ++i) sites += (i ? "," : "") + site.startupStations[i];
    sites += ", scheduled ";
    for (size_t i = 0; i < site.scheduledStations.size(); ++i) sites += (i ? "," : "") + site.scheduledStations[i];
  }
  return "service: websrv " + std::string(VersionText()) + ", process " + std::to_string(::getpid()) +
         ", working directory " + stdlog::Escape(cwd) + ", configuration " +
         (config_file.empty() ? std::string("none (built-in sites)") : stdlog::Escape(config_file)) +
         ", time zone " + TimeZoneText(zone) + ", sites " + stdlog::Escape(sites) + ", delivery catchUpHours " +
         std::to_string(config.delivery.catchUpHours) + " lateHours " + std::to_string(config.delivery.lateHours) +
         ", state file " + stdlog::Escape(config.delivery.stateFile) +
         (config.metricsFile.empty() ? std::string() : ", metrics file " + stdlog::Escape(config.metricsFile));
}

std::vector<std::string> SecretFileWarnings(const DataPlatformSettings& platform, const std::vector<SiteRow>& sites) {
  std::vector<std::string> warnings;
  std::set<std::string> seen;
  auto check = [&](const std::string& setting, const std::string& path) {
    if (path.empty() || !seen.insert(path).second) return;
    if (auto warning = SecretFileExposure(setting, path)) warnings.push_back(stdlog::Escape(*warning));
  };
  check("dataPlatform.appSecretFile", platform.appSecretFile);
  for (const auto& site : sites) {
    if (auto record = LookupDatasource(site.datasource)) {
      check("[" + record->id + "] passwordFile", record->passwordFile);
    }
  }
  return warnings;
}

std::vector<std::string> RemoveLeftoverTempFilesOf(const ServiceConfig& config) {
  std::vector<std::string> entries;
  for (const std::string& path : {config.delivery.stateFile, config.metricsFile}) {
    if (path.empty()) continue;
    LeftoverRemoval done = RemoveLeftoverTempFiles(path);
    for (const auto& file : done.removed) {
      entries.push_back("service: removed the leftover temporary file " + stdlog::Escape(file));
    }
    for (const auto& error : done.errors) entries.push_back("mistake:" + stdlog::Escape(error.message));
  }
  return entries;
}

DeliveryState LoadStateOrSetAside(const std::string& path, Clock::TimePoint now, FileEnv& files) {
  auto loaded = DeliveryState::Load(path);
  if (loaded) {
    for (const auto& note : loaded->LoadNotes()) stdlog::Output("mistake:" + path + ": " + stdlog::Escape(note));
    return std::move(*loaded);
  }
  const std::string aside = path + ".unreadable-" + std::to_string(UnixSeconds(now));
  std::string text = "the delivery state cannot be used: " + loaded.error().message;
  if (auto moved = files.Rename(path, aside)) {
    text += "; moved aside to " + aside + ", starting without it";
  } else {
    text += "; starting without it (it cannot be moved aside: " + std::string(std::strerror(moved.error())) + ")";
  }
  WriteAll(STDERR_FILENO, {"websrv: " + text + "\n"});
  stdlog::Output("mistake:" + text);
  return DeliveryState{};
}

Service::Service(Clock& clock, ServiceConfig config, DeliveryState state, ServicePeers peers)
    : Service(LocalClock{clock, LocalZoneDetails()}, std::move(config), std::move(state), std::move(peers)) {}

Service::Service(LocalClock clock, ServiceConfig config, DeliveryState state, ServicePeers peers)
    : clock_(clock.clock), zone_(std::move(clock.zone)), config_(std::move(config)) {
  FileEnv& files = peers.files != nullptr ? *peers.files : RealFileEnv();
  const DataPlatform* platform = peers.platform;
  if (platform == nullptr) {
    own_platform_ = std::make_unique<DataPlatformClient>(config_.platform);
    platform = own_platform_.get();
  }
  // Under systemd's watchdog the scheduler's loop feeds it, so that a hung
  // schedule is restarted while a long pass on its own thread is not.
  CronScheduler::Heartbeat heartbeat;
  if (WatchdogInterval()) heartbeat = [] { NotifyWatchdog(); };
  cron_ = std::make_unique<CronScheduler>(zone_.zone, clock_, CronScheduler::PanicSink{}, std::move(heartbeat));
  status_ = std::make_unique<ServiceStatus>(
      clock_, config_.metricsFile, [this] { return NextPass(); }, config_.sites, config_.delivery.catchUpHours,
      ServicePassSchedule(zone_.zone), files);
  delivery_log_ = std::make_unique<CountingDeliveryLog>(*status_);
  deliverer_ = std::make_unique<Deliverer>(
      clock_, SiteRunEnv{.platform = platform,
                         .databases = peers.databases,
                         .print = peers.print,
                         .batchSummary = config_.batchSummary,
                         .files = &files}, config_.sites,
      config_.delivery, std::move(state),
      [this, on_run = std::move(peers.onRun)](const RunReport& report) {
        status_->OnRun(report);
        if (on_run) on_run(report);
      },
      peers.retryThreads, delivery_log_.get());
}

Service::~Service() { Stop(); }

std::vector<SiteRunResult> Service::StartupPass(const std::vector<std::string>& only) {
  status_->BeginPass("start-up", only);
  return deliverer_->Pass(RunKind::kStartup, clock_.Now(), only);
}

std::vector<SiteRunResult> Service::ScheduledPass(Clock::TimePoint now) {
  const std::int64_t s = UnixSeconds(now);
  status_->BeginPass(ShortLocalTime(s, s));
  return deliverer_->Pass(RunKind::kScheduled, now);
}

void Service::RunDueRetries(Clock::TimePoint now) { deliverer_->RunDueRetries(now); }

std::expected<void, Error> Service::StartSchedule() {
  if (!pass_entry_) {
    // Each scheduled pass runs on a job thread of the scheduler; its moment
    // is read once, when it fires.
    auto added = cron_->AddFunc(kPassSchedule, [this] { ScheduledPass(clock_.Now()); });
    if (!added) return std::unexpected(added.error());
    pass_entry_ = *added;
  }
  auto started = cron_->Start();
  if (started) status_->Refresh();
  return started;
}

std::optional<Clock::TimePoint> Service::NextPass() const {
  if (!pass_entry_) return std::nullopt;
  if (auto next = cron_->NextRun(*pass_entry_)) return next;
  // The scheduler's thread has not planned yet: the schedule says when.
  auto next = NextServicePass(UnixSeconds(clock_.Now()), zone_.zone);
  return next ? std::optional(Clock::TimePoint(std::chrono::seconds(*next))) : std::nullopt;
}

void Service::Stop() {
  cron_->Stop();
  deliverer_->Stop();
}

void Service::Shutdown() { deliverer_->Shutdown(); }

}  // namespace websrv
