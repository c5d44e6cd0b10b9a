// The service object: platform client, deliverer, status and schedule.
#include "websrv/service/service.h"

#include <unistd.h>

#include <algorithm>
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
#include "websrv/schedule/pass_schedule.h"
#include "websrv/service/version.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

// Queued resend requests are looked at every minute, at its 30th second:
// away from the passes' first seconds.
constexpr const char* kResendSchedule = "30 * * * * *";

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
  if (!config_.delivery.stateFile.empty()) resends_.emplace(config_.delivery.stateFile, files);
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

std::optional<ResendRequest> Service::RunDueResends(Clock::TimePoint now) {
  if (!resends_) return std::nullopt;
  // A request still being sent when the next minute comes is left to it.
  std::unique_lock lock(resend_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto listing = resends_->List();
  if (!listing) {
    if (resend_notes_.insert(listing.error().message).second) {
      stdlog::Output("mistake:resend requests: " + stdlog::Escape(listing.error().message));
    }
    return std::nullopt;
  }
  for (const auto& note : listing->notes) {
    if (resend_notes_.insert(note).second) stdlog::Output("mistake:resend requests: " + stdlog::Escape(note));
  }
  const std::int64_t now_s = UnixSeconds(now);
  const ResendRequest* due = nullptr;
  for (const auto& r : listing->requests) {  // oldest first
    if (r.status == ResendRequest::Status::kQueued && (!r.nextTry || *r.nextTry <= now_s)) {
      due = &r;
      break;
    }
  }
  if (due == nullptr) return std::nullopt;
  ResendRequest request = *due;
  const ResendOutcome outcome = deliverer_->Resend(request, now);
  // Counted over the attempts: a retried request sends its stretch whole again.
  request.rowsSent += outcome.rowsSent;
  request.attempts += 1;
  switch (outcome.status) {
    case ResendOutcome::Status::kDone:
      request.status = ResendRequest::Status::kDone;
      request.reason.clear();
      request.nextTry.reset();
      request.endedAt = now_s;
      break;
    case ResendOutcome::Status::kRetry: {
      request.status = ResendRequest::Status::kQueued;
      request.reason = CapStateText(outcome.reason);
      // The steps of the catch-up retries (1, 5, 15, 30 minutes after the
      // first failed attempt, then every hour): the gap from the step before.
      const int step = static_cast<int>(std::min<std::int64_t>(request.attempts - 1, 1000));
      request.nextTry = UnixSeconds(now + RetryOffset(step) - (step == 0 ? Clock::Duration{} : RetryOffset(step - 1)));
      break;
    }
    case ResendOutcome::Status::kRefused:
      request.status = ResendRequest::Status::kFailed;
      request.reason = CapStateText(outcome.reason);
      request.nextTry.reset();
      request.endedAt = now_s;
      break;
  }
  const std::string stretch = request.fromText + ".." + request.toText;
  std::string entry = "resend:" + stdlog::Escape(request.datasource) + " request " + request.id + " " +
                      stdlog::Escape(stretch) + ": " + std::string(ResendStatusName(request.status));
  if (request.status == ResendRequest::Status::kDone) {
    entry += ", " + std::to_string(request.rowsSent) + " rows sent";
  } else {
    entry += ": " + stdlog::Escape(request.reason);
    if (request.nextTry) entry += "; next try " + LocalDateTimeText(*request.nextTry);
  }
  // Written back before it is said, so that whoever reads the line finds
  // the file as it says.
  if (auto put = resends_->Put(request); !put) {
    stdlog::Output("mistake:resend request " + request.id + ": " + stdlog::Escape(put.error().message));
  }
  stdlog::Output(entry);
  if (request.status != ResendRequest::Status::kQueued) {
    if (auto pruned = resends_->Prune(now_s); !pruned) {
      stdlog::Output("mistake:resend requests: " + stdlog::Escape(pruned.error().message));
    }
  }
  return request;
}

std::expected<void, Error> Service::StartSchedule() {
  if (!pass_entry_) {
    // Each scheduled pass runs on a job thread of the scheduler; its moment
    // is read once, when it fires.
    auto added = cron_->AddFunc(kPassSchedule, [this] { ScheduledPass(clock_.Now()); });
    if (!added) return std::unexpected(added.error());
    pass_entry_ = *added;
    auto resends = cron_->AddFunc(kResendSchedule, [this] { RunDueResends(clock_.Now()); });
    if (!resends) return std::unexpected(resends.error());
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
