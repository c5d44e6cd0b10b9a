// The delivery status, computed in one place.
#include "websrv/delivery/delivery_status.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "utils/utils_time.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

constexpr std::int64_t kHour = 3600;

// `a - b` without overflow, at least 0.
std::int64_t Behind(std::int64_t a, std::int64_t b) {
  if (b >= a) return 0;
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  return a - b;
}

bool Listed(const std::vector<std::string>& list, const std::string& station) {
  return std::find(list.begin(), list.end(), station) != list.end();
}

}  // namespace

const SiteDelivery* DeliveryStatusView::Site(const std::string& site) const {
  for (const auto& s : sites) {
    if (s.site == site) return &s;
  }
  return nullptr;
}

bool DeliveryStatusView::AnyLate() const {
  return std::any_of(sites.begin(), sites.end(), [](const SiteDelivery& s) { return s.late; });
}

DeliveryStatusView ComputeDeliveryStatus(const DeliveryState& state, const std::vector<SiteRow>& sites,
                                         std::int64_t catchUpHours, std::int64_t now,
                                         const PreviousPassFn& previous_pass,
                                         const std::map<std::string, std::optional<std::int64_t>>* next_retry) {
  DeliveryStatusView view{.now = now, .catchUpHours = catchUpHours};
  const std::optional<std::int64_t> last_pass = previous_pass ? previous_pass(now) : std::nullopt;
  const std::optional<std::int64_t> last_late_pass = previous_pass ? previous_pass(now - kHour) : std::nullopt;
  // Rows older than catchUpHours are given up by the next run: not owed.
  const std::optional<std::int64_t> floor =
      catchUpHours > 0 ? std::optional(now - catchUpHours * kHour) : std::nullopt;
  for (const auto& site : sites) {
    SiteDelivery sd{.site = site.datasource, .platformDatabase = site.platformDatabase};
    std::vector<std::string> stations = site.startupStations;
    for (const auto& s : site.scheduledStations) {
      if (!Listed(stations, s)) stations.push_back(s);
    }
    std::optional<std::int64_t> retry_from_state;
    for (const auto& station : stations) {
      StationDelivery d{.key = {site.datasource, site.platformDatabase, station},
                        .scheduled = Listed(site.scheduledStations, station)};
      const auto st = state.Find(d.key);
      if (!st) {
        // Never run: first due at the pass that will run it.
        if (d.scheduled) d.firstDue = NextServicePass(now);
        sd.stations.push_back(std::move(d));
        continue;
      }
      // Coverage after now (a clock that ran ahead) is read as the next pass reads it.
      const std::int64_t certain = CertainCoverage(*st, now);
      d.coveredUntil = certain;
      d.behindSeconds = Behind(now, certain);
      d.lastError = st->lastError;
      d.lateRowsSent = st->lateRowsSent;
      d.lastLateRun = st->lastLateRun;
      d.lastLateRows = st->lastLateRows;
      d.resentRows = st->resentRows;
      d.lastResend = st->lastResend;
      d.lastResendRows = st->lastResendRows;
      d.unreadableTimes = st->unreadableTimes;
      if (st->retryAt && *st->retryAt >= now) {
        d.retryAt = st->retryAt;
        retry_from_state = std::min(retry_from_state.value_or(*st->retryAt), *st->retryAt);
      }
      std::optional<std::int64_t> due = st->dueUntil;
      std::optional<std::int64_t> late_due = st->dueUntil && *st->dueUntil <= now - kHour ? st->dueUntil : std::nullopt;
      if (d.scheduled) {
        if (last_pass && (!due || *last_pass > *due)) due = last_pass;
        if (last_late_pass && (!late_due || *last_late_pass > *late_due)) late_due = last_late_pass;
      }
      if (due && *due > now) due = now;  // a dueUntil from a clock that ran ahead
      d.due = due;
      const std::int64_t covered = floor ? std::max(certain, *floor) : certain;
      if (due && covered < *due) {
        d.owed = true;
        d.owedFrom = covered;
        d.owedUntil = *due;
        ++sd.owedStations;
        sd.owedFrom = std::min(sd.owedFrom.value_or(covered), covered);
        sd.owedUntil = std::max(sd.owedUntil.value_or(*due), *due);
      }
      d.late = late_due && covered < *late_due;
      sd.late = sd.late || d.late;
      sd.completeUntil = std::min(sd.completeUntil.value_or(certain), certain);
      sd.stations.push_back(std::move(d));
    }
    if (next_retry) {
      auto it = next_retry->find(site.datasource);
      if (it != next_retry->end()) sd.nextRetry = it->second;
    } else {
      sd.nextRetry = retry_from_state;
    }
    view.sites.push_back(std::move(sd));
  }
  return view;
}

}  // namespace websrv
