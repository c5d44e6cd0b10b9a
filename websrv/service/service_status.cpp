// The status line for systemd and the metrics file.
#include "websrv/service/service_status.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "websrv/service/version.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {


// A label value of the Prometheus text format.
std::string Label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr const char* kOutcomes[] = {"delivered", "failed", "nothing_to_send"};

const char* OutcomeOf(const SiteRunResult& run) {
  if (run.skippedEmpty && run.Delivered()) return "nothing_to_send";
  return run.Delivered() ? "delivered" : "failed";
}

}  // namespace

std::string MetricsFileFrom(const std::optional<SuperValue>& appConfig) {
  return appConfig ? appConfig->StringByPath("status.metricsFile", "") : std::string();
}

ServiceStatus::ServiceStatus(const Clock& clock, std::string metrics_file,
                             std::function<std::optional<Clock::TimePoint>()> next_pass, std::vector<SiteRow> sites,
                             std::int64_t catchUpHours, PreviousPassFn previous_pass, FileEnv& files)
    : clock_(clock),
      metrics_file_(std::move(metrics_file)),
      next_pass_(std::move(next_pass)),
      sites_(std::move(sites)),
      catch_up_hours_(catchUpHours),
      previous_pass_(std::move(previous_pass)),
      files_(files) {
  // Every counter exists from the start, at 0.
  for (const auto& site : sites_) {
    SiteFigures& f = figures_[site.datasource];
    for (const char* outcome : kOutcomes) f.runs[outcome];
  }
}

void ServiceStatus::BeginPass(std::string label, const std::vector<std::string>& only) {
  // Sites by data source id, as the runs report them: a site given twice
  // counts once.
  std::set<std::string> sites;
  for (const auto& site : sites_) {
    if (only.empty() || std::find(only.begin(), only.end(), site.datasource) != only.end()) {
      sites.insert(site.datasource);
    }
  }
  std::scoped_lock lock(mu_);
  pass_label_ = std::move(label);
  pass_sites_.clear();
  pass_size_ = sites.size();
}

void ServiceStatus::OnRun(const RunReport& report) {
  std::string line;
  {
    std::scoped_lock lock(mu_);
    snapshot_ = report.snapshot;
    if (const SiteRunResult* run = report.run) {
      SiteFigures& f = figures_[run->site];
      ++f.runs[OutcomeOf(*run)];
      for (const auto& s : run->stations) f.rows += s.rows;
      if (run->Uploaded()) {
        f.records += run->records;
        f.bytes += static_cast<std::int64_t>(run->batchBytes);
      }
      f.lastSeconds = static_cast<double>(run->took.count()) / 1000;
      if ((report.kind == RunKind::kStartup || report.kind == RunKind::kScheduled) &&
          std::find(pass_sites_.begin(), pass_sites_.end(), run->site) == pass_sites_.end()) {
        pass_sites_.push_back(run->site);
      }
    }
    const DeliveryStatusView view = ViewLocked();
    line = LineLocked(view);
    PublishLocked(view);
  }
  sd_notifyf(0, "STATUS=%s", line.c_str());
}

void ServiceStatus::Refresh() {
  std::string line;
  {
    std::scoped_lock lock(mu_);
    const DeliveryStatusView view = ViewLocked();
    line = LineLocked(view);
    PublishLocked(view);
  }
  sd_notifyf(0, "STATUS=%s", line.c_str());
}

void ServiceStatus::CountRefusedRows(const SiteRow& site, const std::string& station, std::int64_t rows) {
  std::scoped_lock lock(mu_);
  refused_rows_[{site.datasource, site.platformDatabase, station}] += rows;
}

void ServiceStatus::CountDeletedRows(const SiteRow& site, const std::string& station, std::int64_t rows) {
  std::scoped_lock lock(mu_);
  deleted_rows_[{site.datasource, site.platformDatabase, station}] += rows;
}

void ServiceStatus::PublishLocked(const DeliveryStatusView& view) {
  if (metrics_file_.empty()) return;
  auto written = WriteFileAtomically(files_, metrics_file_, MetricsLocked(view));
  if (!written && !metrics_failed_) {
    stdlog::Output("mistake:the metrics file cannot be written: " + written.error().message);
  }
  metrics_failed_ = !written;
}

void ServiceStatus::Ready() {
  const std::string line = Line();
  sd_notifyf(0, "READY=1\nSTATUS=%s", line.c_str());
}

DeliveryStatusView ServiceStatus::View() const {
  std::scoped_lock lock(mu_);
  return ViewLocked();
}

DeliveryStatusView ServiceStatus::ViewLocked() const {
  DeliveryStatusView view = ComputeDeliveryStatus(snapshot_.state, sites_, catch_up_hours_, UnixSeconds(clock_.Now()),
                                                  previous_pass_, &snapshot_.nextRetry);
  view.stateWriteError = snapshot_.stateWriteError;
  return view;
}

std::string ServiceStatus::Line() const {
  std::scoped_lock lock(mu_);
  return LineLocked(ViewLocked());
}

std::string ServiceStatus::LineLocked(const DeliveryStatusView& view) const {
  const std::int64_t now = view.now;
  // A site of the pass counts as delivered once it owes nothing, whether
  // its window run or a retry delivered it.
  int delivered = 0;
  for (const auto& site : pass_sites_) {
    const SiteDelivery* sd = view.Site(site);
    if (sd == nullptr || sd->owedStations == 0) ++delivered;
  }
  std::string line = (pass_label_.empty() ? std::string("start-up") : pass_label_) + " pass: ";
  if (pass_sites_.size() < pass_size_) {
    // In the middle of the pass: the sites to come are not counted as
    // failed, nor left out of the count.
    line += std::to_string(pass_sites_.size()) + " of " + std::to_string(pass_size_) + " sites so far, " +
            std::to_string(delivered) + " delivered";
  } else {
    line += std::to_string(delivered) + " of " + std::to_string(pass_sites_.size()) + " sites delivered";
  }
  if (auto next = next_pass_ ? next_pass_() : std::nullopt) {
    line += "; next pass " + ShortLocalTime(UnixSeconds(*next), now);
  }
  std::vector<std::string> owed;
  for (const auto& sd : view.sites) {
    if (sd.owedStations == 0) continue;
    std::string text =
        sd.site + " owes " + ShortLocalTime(*sd.owedFrom, now) + " to " + ShortLocalTime(*sd.owedUntil, now);
    if (sd.nextRetry) {
      text += ", retry at " + ShortLocalTime(*sd.nextRetry, now);
    } else if (view.catchUpHours > 0) {
      text += ", caught up at the next pass";
    } else {
      text += ", not caught up (delivery.catchUpHours is 0)";
    }
    owed.push_back(std::move(text));
  }
  line += "; owed: ";
  if (owed.empty()) {
    line += "none";
  } else {
    for (size_t i = 0; i < owed.size(); ++i) line += (i ? "; " : "") + owed[i];
  }
  if (view.stateWriteError) line += "; the delivery state cannot be written: " + *view.stateWriteError;
  return line;
}

std::string ServiceStatus::Metrics() const {
  std::scoped_lock lock(mu_);
  return MetricsLocked(ViewLocked());
}

std::string ServiceStatus::MetricsLocked(const DeliveryStatusView& view) const {
  std::string out;
  auto family = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  auto site_labels = [](const SiteDelivery& sd) {
    return "site=\"" + Label(sd.site) + "\",platform_database=\"" + Label(sd.platformDatabase) + "\"";
  };
  auto station_labels = [&](const SiteDelivery& sd, const StationDelivery& d) {
    return site_labels(sd) + ",station=\"" + Label(d.key.station) + "\"";
  };
  family("websrv_build_info", "gauge", "The version and build of the running websrv; always 1.");
  out += std::string("websrv_build_info{version=\"") + Label(VersionNumber()) + "\",build=\"" + Label(BuildId()) +
         "\"} 1\n";
  family("websrv_covered_until_seconds", "gauge",
         "Unix time up to which the rows of the station have reached the data platform.");
  for (const auto& sd : view.sites) {
    for (const auto& d : sd.stations) {
      if (d.coveredUntil) out += "websrv_covered_until_seconds{" + station_labels(sd, d) + "} " +
                                 std::to_string(*d.coveredUntil) + "\n";
    }
  }
  family("websrv_station_owed", "gauge", "1 when rows of the station that a pass should have delivered are owed.");
  for (const auto& sd : view.sites) {
    for (const auto& d : sd.stations) {
      out += "websrv_station_owed{" + station_labels(sd, d) + "} " + (d.owed ? "1" : "0") + "\n";
    }
  }
  family("websrv_station_late", "gauge",
         "1 when a pass more than an hour past should have delivered rows of the station and did not.");
  for (const auto& sd : view.sites) {
    for (const auto& d : sd.stations) {
      out += "websrv_station_late{" + station_labels(sd, d) + "} " + (d.late ? "1" : "0") + "\n";
    }
  }
  family("websrv_late_rows_sent_total", "counter",
         "Rows of the station that landed in its table after their stretch was sent, found and sent again.");
  for (const auto& sd : view.sites) {
    for (const auto& d : sd.stations) {
      out += "websrv_late_rows_sent_total{" + station_labels(sd, d) + "} " + std::to_string(d.lateRowsSent) + "\n";
    }
  }
  family("websrv_resent_rows_total", "counter",
         "Rows of the station sent again on the operator's request (websrv-check -resend) and taken by the platform.");
  for (const auto& sd : view.sites) {
    for (const auto& d : sd.stations) {
      out += "websrv_resent_rows_total{" + station_labels(sd, d) + "} " + std::to_string(d.resentRows) + "\n";
    }
  }
  const struct {
    const char* name;
    const char* help;
    const std::map<StationKey, std::int64_t>& rows;
  } kStationCounters[] = {
      {"websrv_rows_refused_total",
       "Rows of the station that the platform refused for good in catch-up and late-rows runs: given up.",
       refused_rows_},
      {"websrv_rows_deleted_total",
       "Rows of the station once delivered that the late-rows check no longer finds in its table: deleted.",
       deleted_rows_},
  };
  for (const auto& c : kStationCounters) {
    family(c.name, "counter", c.help);
    for (const auto& sd : view.sites) {
      for (const auto& d : sd.stations) {
        auto it = c.rows.find({sd.site, sd.platformDatabase, d.key.station});
        out += std::string(c.name) + "{" + station_labels(sd, d) + "} " +
               std::to_string(it == c.rows.end() ? 0 : it->second) + "\n";
      }
    }
  }
  family("websrv_site_owed_stations", "gauge", "Stations of the site that are owed.");
  for (const auto& sd : view.sites) {
    out += "websrv_site_owed_stations{" + site_labels(sd) + "} " + std::to_string(sd.owedStations) + "\n";
  }
  family("websrv_site_next_retry_seconds", "gauge", "Unix time of the site's next retry; 0 when none is planned.");
  for (const auto& sd : view.sites) {
    out += "websrv_site_next_retry_seconds{" + site_labels(sd) + "} " + std::to_string(sd.nextRetry.value_or(0)) +
           "\n";
  }
  family("websrv_site_complete_until_seconds", "gauge",
         "Unix time up to which every station of the site has reached the data platform.");
  for (const auto& sd : view.sites) {
    if (sd.completeUntil) {
      out += "websrv_site_complete_until_seconds{" + site_labels(sd) + "} " + std::to_string(*sd.completeUntil) + "\n";
    }
  }
  family("websrv_state_write_error", "gauge", "1 while the delivery state file cannot be written.");
  out += std::string("websrv_state_write_error ") + (view.stateWriteError ? "1" : "0") + "\n";

  family("websrv_site_runs_total", "counter", "Site runs by outcome (delivered, failed, nothing_to_send).");
  for (const auto& [site, f] : figures_) {
    for (const auto& [outcome, n] : f.runs) {
      out += "websrv_site_runs_total{site=\"" + Label(site) + "\",outcome=\"" + outcome + "\"} " +
             std::to_string(n) + "\n";
    }
  }
  const struct {
    const char* name;
    const char* help;
    std::int64_t SiteFigures::*field;
  } kCounters[] = {
      {"websrv_rows_read_total", "Rows read from the station tables.", &SiteFigures::rows},
      {"websrv_records_uploaded_total", "Records in uploads that the platform accepted.", &SiteFigures::records},
      {"websrv_bytes_uploaded_total", "Bytes of batch text in uploads that the platform accepted.",
       &SiteFigures::bytes},
  };
  for (const auto& c : kCounters) {
    family(c.name, "counter", c.help);
    for (const auto& [site, f] : figures_) {
      out += std::string(c.name) + "{site=\"" + Label(site) + "\"} " + std::to_string(f.*c.field) + "\n";
    }
  }
  family("websrv_last_run_duration_seconds", "gauge", "Duration of the site's last run.");
  for (const auto& [site, f] : figures_) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", f.lastSeconds);
    out += "websrv_last_run_duration_seconds{site=\"" + Label(site) + "\"} " + buf + "\n";
  }
  family("websrv_retries_total", "counter", "Retries of site runs that left stations owed.");
  for (const auto& site : sites_) {
    auto it = snapshot_.retries.find(site.datasource);
    out += "websrv_retries_total{site=\"" + Label(site.datasource) + "\"} " +
           std::to_string(it == snapshot_.retries.end() ? 0 : it->second) + "\n";
  }
  return out;
}

void CountingDeliveryLog::Refused(const SiteRow& site, const SiteRunResult& run,
                                 const std::vector<std::string>& stations, bool late_rows, Where where) {
  DeliveryLog::Refused(site, run, stations, late_rows, where);
  for (const StationOutcome& s : run.stations) {
    if (std::find(stations.begin(), stations.end(), s.station) != stations.end()) {
      status_.CountRefusedRows(site, s.station, s.rows);
    }
  }
}

void CountingDeliveryLog::RowsDeleted(const SiteRow& site, const std::string& station, const BucketChange& fell,
                                     Where where) {
  DeliveryLog::RowsDeleted(site, station, fell, where);
  status_.CountDeletedRows(site, station, fell.delivered.count - fell.server.count);
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(/*unset_environment=*/0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

StartExtension::StartExtension(Clock& clock) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  try {
    thread_ = std::jthread([&clock](std::stop_token stop) {
      constexpr auto kMore = std::chrono::duration_cast<std::chrono::microseconds>(3 * kEvery);
      while (clock.SleepUntil(clock.Now() + kEvery, stop)) {
        sd_notifyf(0, "EXTEND_TIMEOUT_USEC=%lld", static_cast<long long>(kMore.count()));
      }
    });
  } catch (const std::system_error&) {
    // No thread: the start is not extended, and TimeoutStartSec= holds.
  }
}

}  // namespace websrv
