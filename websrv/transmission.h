// The site transfer job: reads the last twelve hours (and the coming hour) of
// every station of one site, turns each measured value into a record of one
// batch, prints each query and the batch on standard output, and uploads the
// batch to the data platform under the site's platform names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace websrv {

class Clock;
class DataPlatformClient;

// What a run takes from the outside world. The pointees must outlive the run.
struct TransmissionEnv {
  const Clock* clock = nullptr;                // "now" for the query window
  const DataPlatformClient* platform = nullptr;
};

// Sets the environment that the four-argument Transmission uses. Called by the
// service before its first pass; not changed while passes run.
void SetTransmissionEnv(const TransmissionEnv& env);

// One run for one site: data source id, station codes (each names the table
// <code>_24h_pro), and the platform database and host names of the upload.
// Returns nothing: every outcome goes to the standard log ("mistake:...",
// "op:...", "message:...", "Submitted data:...") or to standard output.
void Transmission(const std::string& datasourceId, const std::vector<std::string>& stations,
                  const std::string& dataBase, const std::string& dataHost);
void Transmission(const TransmissionEnv& env, const std::string& datasourceId,
                  const std::vector<std::string>& stations, const std::string& dataBase,
                  const std::string& dataHost);

// The query text of one station for the window [start, end] (local
// "YYYY-MM-DD hh:mm:ss" texts).
std::string MakeQueryText(std::string_view station, std::string_view start, std::string_view end);

// "YYYY-MM-DD hh:mm:ss" of a Unix time in the process's local zone.
std::string LocalDateTimeText(std::int64_t unix_seconds);

// Writes `text` and a line end to standard output in one go, so that lines of
// overlapping runs never mix, and without buffering: the process never ends
// by itself, so buffered output would never show.
void PrintLine(std::string_view text);

}  // namespace websrv
