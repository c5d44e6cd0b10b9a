// How far each station's rows have reached the data platform, kept in one
// small JSON file in the working directory so that a window that could not
// be sent is still owed after a restart.
//
// The file is written whole and atomically (a temporary file, fsync, rename,
// fsync of the directory): a crash or power cut at any moment leaves either
// the old state or the new one.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "utils/error.h"

namespace websrv {

// A station of a site: data source id, platform database and station code.
struct StationKey {
  std::string datasource;
  std::string platformDatabase;
  std::string station;

  friend auto operator<=>(const StationKey&, const StationKey&) = default;
};

struct StationState {
  // Rows up to this instant (Unix seconds) have reached the platform.
  std::int64_t coveredUntil = 0;
  // The last time a run of this station was attempted, and why its part was
  // not delivered then (none when it was).
  std::int64_t lastAttempt = 0;
  std::optional<std::string> lastError = std::nullopt;
  // When the station's next retry is due (Unix seconds); none when no retry
  // is planned (delivered, refused until the next pass, or retries off).
  std::optional<std::int64_t> retryAt = std::nullopt;
  // The moment of the last pass that should have delivered the station
  // (Unix seconds): its rows before it are due.
  std::optional<std::int64_t> dueUntil = std::nullopt;
};

// The longest text kept in the state (a peer's message can be megabytes).
inline constexpr std::size_t kMaxStateTextBytes = 1024;
// `text` cut to kMaxStateTextBytes on a character boundary, with "…" where
// it was cut.
std::string CapStateText(std::string text);

class DeliveryState {
 public:
  // The state of `key`, or none for a station never seen.
  std::optional<StationState> Find(const StationKey& key) const;
  StationState& At(const StationKey& key) { return stations_[key]; }
  void Erase(const StationKey& key) { stations_.erase(key); }
  const std::map<StationKey, StationState>& stations() const { return stations_; }

  // The file's text: {"version":1,"stations":[{...},...]}.
  std::string ToJson() const;
  // Reads a text written by ToJson. The error says what is wrong, never
  // quoting the text.
  static std::expected<DeliveryState, Error> FromJson(std::string_view text);

  // Reads the file at `path`; an empty state when there is none (kNotFound is
  // not an error here). Errors: the file cannot be read or parsed.
  static std::expected<DeliveryState, Error> Load(const std::string& path);
  // Writes the file atomically.
  std::expected<void, Error> Save(const std::string& path) const;

 private:
  std::map<StationKey, StationState> stations_;
};

// Writes `content` to `path` atomically: a temporary file beside it, fsync,
// rename over `path`, fsync of the directory.
std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view content);

}  // namespace websrv
