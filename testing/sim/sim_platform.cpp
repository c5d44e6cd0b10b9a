// The simulated data platform: see sim_platform.h.
#include "testing/sim/sim_platform.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "websrv/schedule/unix_time.h"

namespace websrv::sim {
namespace {

using namespace std::chrono_literals;

// The rows of a batch, read by scanning for "sjbh" and "time" (the records
// are the platform's format; only the "-e" record of each row is counted).
// A row's second copy carries the value kCopyValue in its "-e" record.
struct BatchRow {
  std::string station;
  std::int64_t t = 0;
  bool copy = false;
};
std::vector<BatchRow> RowsOfBatch(std::string_view batch) {
  std::vector<BatchRow> rows;
  for (size_t pos = batch.find("\"sjbh\":\""); pos != std::string_view::npos; pos = batch.find("\"sjbh\":\"", pos)) {
    pos += 8;
    const size_t end = batch.find('"', pos);
    const std::string_view name = batch.substr(pos, end - pos);
    const size_t t = batch.find("\"time\":", end);
    if (end == std::string_view::npos || t == std::string_view::npos) break;
    if (name.size() < 3 || name.substr(name.size() - 2) != "-e") continue;
    std::int64_t ms = 0;
    for (size_t i = t + 7; i < batch.size() && batch[i] >= '0' && batch[i] <= '9'; ++i) ms = ms * 10 + (batch[i] - '0');
    const size_t next = batch.find("\"sjbh\":\"", end);
    const bool copy = batch.substr(end, next == std::string_view::npos ? batch.size() - end : next - end)
                          .find(kCopyValue) != std::string_view::npos;
    rows.push_back({std::string(name.substr(0, name.size() - 2)), ms / 1000, copy});
  }
  return rows;
}

// The platform took `batch`: its rows go into the ledger with `flags`, and
// with kBeyondGap where they lie after a gap in their station's coverage.
void Receive(World& world, std::string_view batch, std::uint16_t flags) {
  const auto rows = RowsOfBatch(batch);
  if (world.note) {
    // Per station the span of rows taken, for the event list.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> spans;
    for (const auto& [station, t, copy] : rows) {
      auto [it, added] = spans.try_emplace(station, t, t);
      it->second.first = std::min(it->second.first, t);
      it->second.second = std::max(it->second.second, t);
    }
    std::string text = flags & kAnswerLost ? "platform took (answer lost):" : "platform took:";
    for (const auto& [station, span] : spans) {
      text += " " + station + " " + LocalDateTimeText(span.first).substr(5, 11) + ".." +
              LocalDateTimeText(span.second).substr(5, 11);
    }
    world.note(std::move(text));
  }
  std::map<std::string, std::int64_t> first;
  for (const auto& [station, t, copy] : rows) {
    auto [it, added] = first.try_emplace(station, t);
    it->second = std::min(it->second, t);
  }
  std::set<std::string> beyond_gap;
  for (const auto& [station, t] : first) {
    auto covered = world.coverage ? world.coverage(station) : std::nullopt;
    if (covered && FirstRowAtOrAfter(*covered) < t) beyond_gap.insert(station);
  }
  for (const auto& [station, t, copy] : rows) {
    if (copy) {
      world.ledger.ReceiveCopy(station, t);
      continue;
    }
    world.ledger.At(station, t).flags |= flags | (beyond_gap.contains(station) ? kBeyondGap : 0);
    world.ledger.Receive(station, t);
  }
}

}  // namespace

std::expected<AccessToken, Error> SimPlatform::GetAccessToken() const {
  const bool slow = world_.weather.platform == PlatformMood::kSlow && world_.Hit();
  const Clock::Duration cost = slow ? Clock::Duration(std::chrono::seconds(world_.Uniform(60, 120))) : 300ms;
  const std::string url = "POST https://platform.sim/common_api/api_access_token/get_access_token: ";
  if (!world_.Op(cost)) return std::unexpected(Error{url + "Failed to connect to platform.sim port 443: Connection refused"});
  if (world_.weather.platform == PlatformMood::kTokenFails && world_.Hit()) {
    return std::unexpected(Error{url + "Operation timed out after 120000 milliseconds with 0 bytes received"});
  }
  AccessToken token;
  token.token = "sim-token";
  token.response.status = 200;
  return token;
}

std::expected<SubmitResult, Error> SimPlatform::SubmitBatch(std::string_view, std::string_view, std::string_view,
                                                          std::string_view batch) const {
  const std::string url = "POST " + UploadUrl() + ": ";
  const bool slow = world_.weather.platform == PlatformMood::kSlow && world_.Hit();
  const Clock::Duration cost = slow ? Clock::Duration(std::chrono::seconds(world_.Uniform(120, 1800))) : 500ms;
  const bool was_dead = world_.dead;
  if (!world_.Op(cost)) {
    // Killed during the upload: half the time the platform had the batch
    // already, and the answer died with the process.
    if (!was_dead && world_.Chance(0.5)) Receive(world_, batch, kAnswerLost);
    return std::unexpected(Error{url + "Failed to connect to platform.sim port 443: Connection refused"});
  }
  const bool hit = world_.Hit();
  auto status = [](long s) {
    SubmitResult r;
    r.response.status = s;
    return r;
  };
  switch (hit ? world_.weather.platform : PlatformMood::kFine) {
    case PlatformMood::k5xx: return status(world_.Chance(0.5) ? 502 : 503);
    case PlatformMood::k400: {
      for (const auto& [station, t, copy] : RowsOfBatch(batch)) world_.ledger.At(station, t).flags |= kRefused;
      SubmitResult r = status(400);
      r.op = "fail";
      r.message = "invalid data";
      return r;
    }
    case PlatformMood::k408: return status(408);
    case PlatformMood::k429: return status(429);
    case PlatformMood::kLostAnswer:
      Receive(world_, batch, kAnswerLost);
      return std::unexpected(Error{url + "Operation timed out after 1800000 milliseconds with 0 bytes received"});
    default: break;
  }
  Receive(world_, batch, 0);
  SubmitResult r = status(200);
  r.op = "success";
  return r;
}

}  // namespace websrv::sim
