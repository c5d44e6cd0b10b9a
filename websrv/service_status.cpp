// The status line for systemd and the metrics file.
#include "websrv/service_status.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>

#include "utils/stdlog.h"

namespace websrv {
namespace {

// Keeps the figures of the service's runs and shows them in two forms, a one-line status for
// systemd and a Prometheus text file. Each run report replaces the stored snapshot and adds to
// counters held in memory; from both, a view of what each site still owes is computed at the
// clock's now, and the line and the metrics are written from that one view. The mutex mu_ guards
// the shared state: public methods take it, and those whose names end in Locked expect it to be
// held.
std::int64_t Seconds(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A label value of the Prometheus text format.
std::string Label(std::string_view v) {
  // Backslash, quote and line feed are escaped because they would end the quoted value or the line
  // early: a"b becomes a\"b.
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

const char* OutcomeOf(const SiteRunResult& run) {
  // An empty run counts as nothing_to_send only if it is also Delivered; otherwise it falls
  // through to "failed".
  if (run.skippedEmpty && run.Delivered()) return "nothing_to_send";
  return run.Delivered() ? "delivered" : "failed";
}

}  // namespace

std::string MetricsFileFrom(const std::optional<SuperValue>& appConfig) {
  // The empty string, also the result without a configuration, turns the metrics file off in
  // PublishLocked.
  return appConfig ? appConfig->StringByPath("status.metricsFile", "") : std::string();
}

std::string ShortLocalTime(std::int64_t unix_seconds, std::int64_t today) {
  const std::string text = LocalDateTimeText(unix_seconds);  // YYYY-MM-DD hh:mm:ss
  // Compares local dates, not a span of 24 hours. With today 2026-03-05, noon that day gives
  // "12:00", and midnight twelve hours later gives "2026-03-06 00:00".
  const bool same_day = text.substr(0, 10) == LocalDateTimeText(today).substr(0, 10);
  return same_day ? text.substr(11, 5) : text.substr(0, 16);
}

ServiceStatus::ServiceStatus(const Clock& clock, std::string metrics_file,
                             std::function<std::optional<Clock::TimePoint>()> next_pass)
    : clock_(clock), metrics_file_(std::move(metrics_file)), next_pass_(std::move(next_pass)) {}

void ServiceStatus::BeginPass(std::string label) {
  std::scoped_lock lock(mu_);
  pass_label_ = std::move(label);
  pass_sites_ = pass_delivered_ = 0;
}

void ServiceStatus::OnRun(const RunReport& report) {
  const SiteRunResult& run = report.run;
  std::string line;
  {
    std::scoped_lock lock(mu_);
    SiteFigures& f = sites_[run.site];
    ++f.runs[OutcomeOf(run)];
    for (const auto& s : run.stations) f.rows += s.rows;
    if (run.Uploaded()) {
      f.records += run.records;
      f.bytes += static_cast<std::int64_t>(run.batchBytes);
    }
    f.lastSeconds = static_cast<double>(run.took.count()) / 1000;
    // Coverage is measured against the run's own now.
    f.lastRunAt = run.openError ? Seconds(clock_.Now()) : Seconds(run.now);
    if (report.kind == RunKind::kStartup || report.kind == RunKind::kScheduled) {
      ++pass_sites_;
      if (run.Delivered()) ++pass_delivered_;
    }
    line = LineLocked();
    if (!metrics_file_.empty()) {
      auto written = WriteFileAtomically(metrics_file_, Metrics());
      if (!written && !metrics_failed_) {
        stdlog::Output("mistake:the metrics file cannot be written: " + written.error().message);
      }
      metrics_failed_ = !written;
    }
  }
  sd_notifyf(0, "STATUS=%s", line.c_str());
}

void ServiceStatus::Ready() {
  const std::string line = Line();
  // Readiness and status go in one message, so systemd has the line as soon as it regards the
  // service as started.
  sd_notifyf(0, "READY=1\nSTATUS=%s", line.c_str());
}

std::string ServiceStatus::Line() const {
  std::scoped_lock lock(mu_);
  return LineLocked();
}

std::string ServiceStatus::LineLocked() const {
  const std::int64_t now = Seconds(clock_.Now());
  std::string line = (pass_label_.empty() ? std::string("start-up") : pass_label_) + " pass: " +
                     std::to_string(pass_delivered_) + " of " + std::to_string(pass_sites_) + " sites delivered";
  if (auto next = next_pass_ ? next_pass_() : std::nullopt) {
    line += "; next pass " + ShortLocalTime(Seconds(*next), now);
  }
  std::vector<std::string> owed;
  if (deliverer_ != nullptr) {
    const DeliveryState state = deliverer_->State();
    for (const auto& site : deliverer_->sites()) {
      auto figures = sites_.find(site.datasource);
      const std::int64_t until = figures == sites_.end() ? now : figures->second.lastRunAt;
      std::optional<std::int64_t> from;
      for (const auto& [key, st] : state.stations()) {
        if (key.datasource != site.datasource || key.platformDatabase != site.platformDatabase) continue;
        if (st.coveredUntil < until) from = std::min(from.value_or(st.coveredUntil), st.coveredUntil);
      }
      if (!from) continue;
      std::string text = site.datasource + " owes " + ShortLocalTime(*from, now) + " to " + ShortLocalTime(until, now);
      if (auto retry = deliverer_->NextRetry(site.datasource)) {
        text += ", retry at " + ShortLocalTime(Seconds(*retry), now);
      } else {
        text += ", caught up at the next pass";
      }
      owed.push_back(std::move(text));
    }
  }
  line += "; owed: ";
  if (owed.empty()) return line + "none";
  for (size_t i = 0; i < owed.size(); ++i) line += (i ? "; " : "") + owed[i];
  return line;
}

std::string ServiceStatus::Metrics() const {
  std::string out;
  auto family = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  family("websrv_covered_until_seconds", "gauge",
         "Unix time up to which the rows of the station have reached the data platform.");
  if (deliverer_ != nullptr) {
    const DeliveryState state = deliverer_->State();
    for (const auto& [key, st] : state.stations()) {
      out += "websrv_covered_until_seconds{site=\"" + Label(key.datasource) + "\",platform_database=\"" +
             Label(key.platformDatabase) + "\",station=\"" + Label(key.station) + "\"} " +
             std::to_string(st.coveredUntil) + "\n";
    }
  }
  family("websrv_site_runs_total", "counter", "Site runs by outcome (delivered, failed, nothing_to_send).");
  for (const auto& [site, f] : sites_) {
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
    for (const auto& [site, f] : sites_) {
      out += std::string(c.name) + "{site=\"" + Label(site) + "\"} " + std::to_string(f.*c.field) + "\n";
    }
  }
  family("websrv_last_run_duration_seconds", "gauge", "Duration of the site's last run.");
  for (const auto& [site, f] : sites_) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", f.lastSeconds);
    out += "websrv_last_run_duration_seconds{site=\"" + Label(site) + "\"} " + buf + "\n";
  }
  family("websrv_retries_total", "counter", "Retries of site runs that left stations owed.");
  if (deliverer_ != nullptr) {
    const auto retries = deliverer_->RetriesMade();
    for (const auto& site : deliverer_->sites()) {
      auto it = retries.find(site.datasource);
      out += "websrv_retries_total{site=\"" + Label(site.datasource) + "\"} " +
             std::to_string(it == retries.end() ? 0 : it->second) + "\n";
    }
  }
  return out;
}

}  // namespace websrv
