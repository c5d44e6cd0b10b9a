// The site transfer job: a site run and its log lines.
#include "websrv/transmission.h"

#include <malloc.h>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "utils/stdlog.h"
#include "websrv/DataPlatformClient.h"

namespace websrv {
namespace {

void Mistake(std::string_view text) { stdlog::Output("mistake:" + stdlog::Escape(text)); }

}  // namespace

void WriteSiteRunLog(const SiteRunResult& r) {
  if (r.openError) return Mistake(*r.openError);
  for (const auto& s : r.stations) {
    if (s.error) Mistake(*s.error);
  }
  if (r.dryRun) return;
  if (r.token.readError) Mistake(*r.token.readError);
  if (r.token.error) return Mistake(*r.token.error);
  if (!r.upload.made) return;
  if (r.upload.error) return Mistake(*r.upload.error);
  if (r.upload.readError) Mistake(*r.upload.readError);
  stdlog::Output("op:" + stdlog::Escape(r.op));
  stdlog::Output("message:" + stdlog::Escape(r.message));
  if (r.Uploaded()) {
    stdlog::OutputParts({"Submitted data:", r.batchText()});
  } else {
    Mistake("POST " + r.uploadUrl + ": HTTP " + std::to_string(r.upload.status));
  }
}

namespace {

// Logs a finished run and frees its batch.
SiteRunResult Logged(SiteRunResult result) {
  WriteSiteRunLog(result);
  result.DropBatch();
  // A large batch leaves hundreds of megabytes of freed heap behind; give it
  // back now rather than hold it idle until the next pass.
  malloc_trim(0);
  return result;
}

}  // namespace

SiteRunResult Transmission(const SiteRunEnv& env, const std::string& datasourceId,
                           const std::vector<std::string>& stations, const std::string& dataBase,
                           const std::string& dataHost) {
  const SiteRow site{datasourceId, stations, stations, dataBase, dataHost};
  return Logged(RunSite(env, site, stations));
}

SiteRunResult Transmission(const SiteRunEnv& env, const SiteRow& site, std::span<const std::string> stations,
                           std::chrono::system_clock::time_point now) {
  return Logged(RunSite(env, site, stations, now));
}

SiteRunResult TransmissionWindows(const SiteRunEnv& env, const SiteRow& site, std::span<const StationWindow> windows,
                                  std::chrono::system_clock::time_point now) {
  return Logged(RunSiteWindows(env, site, windows, now));
}

void Transmission(const std::string& datasourceId, const std::vector<std::string>& stations,
                  const std::string& dataBase, const std::string& dataHost) {
  static const DataPlatformClient platform(DataPlatformSettingsFrom(AppConfig()));
  Transmission(SiteRunEnv{.platform = &platform}, datasourceId, stations, dataBase, dataHost);
}

}  // namespace websrv
