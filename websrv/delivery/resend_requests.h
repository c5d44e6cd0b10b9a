// Requests to send a stretch of a site's rows to the platform again
// (websrv-check -resend), kept as small JSON files beside the delivery state
// file until they are done, so that a request survives a restart of the
// service that carries it out.
//
// A request is checked once, where the operator gives it (MakeResendRequest),
// and read back strictly (ResendRequestFromJson): a file that was edited by
// hand or planted beside the state file is left alone with a note, never
// half used. Each request is one file, written whole and atomically with
// mode 0600 through the service's FileEnv (WriteFileAtomically), named
// "<state file's base name>.resend-<id>.json".
//
// Who writes what: two processes may write different request files at
// once, and any process may list the directory while others write (a
// reader sees each file whole, old or new). One request's file is written
// by one process at a time: the service, or websrv-check while it holds the
// instance lock. ResendQueue itself keeps no state beyond its paths; one
// object may be used from several threads when its FileEnv may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/file_env.h"
#include "utils/utils_time.h"
#include "websrv/run/sites.h"

namespace websrv {

struct ResendRequest {
  // 16 lowercase hexadecimal digits from getrandom; part of the file's name.
  std::string id;
  // The site, by its data source id.
  std::string datasource;
  // The stations to send, each a station of the site, each once; never
  // empty once checked.
  std::vector<std::string> stations;
  // The stretch, in Unix seconds: from the first second of `from` to the
  // last fraction of the second `to`, both included; from < to.
  std::int64_t from = 0;
  std::int64_t to = 0;
  // -from and -to as the operator gave them, "YYYY-MM-DD hh:mm:ss".
  std::string fromText, toText;
  // When the request was made (Unix seconds).
  std::int64_t requestedAt = 0;
  enum class Status { kQueued, kDone, kFailed };
  Status status = Status::kQueued;
  // kFailed: why it failed for good; kQueued: the last attempt's error when
  // one failed, else empty. Capped with CapStateText.
  std::string reason;
  std::int64_t attempts = 0;
  // When a failed attempt is tried again (Unix seconds); none: at once.
  std::optional<std::int64_t> nextTry;
  // When it was done or failed for good (Unix seconds); set exactly when the
  // status is kDone or kFailed.
  std::optional<std::int64_t> endedAt;
  // The rows the platform took for it.
  std::int64_t rowsSent = 0;

  friend bool operator==(const ResendRequest&, const ResendRequest&) = default;
};

// "queued", "done" or "failed": the word of the file and of the reports.
std::string_view ResendStatusName(ResendRequest::Status status);

// The longest stretch a request may ask for: to - from at most 31 days.
inline constexpr std::int64_t kMaxResendStretch = 31 * 86400;
// How far after now a request's `to` may lie: an hour, for a clock a
// little behind the station's.
inline constexpr std::int64_t kMaxResendAhead = 3600;
// How long an ended request is kept, and how many ended ones at most
// (ResendQueue::Prune).
inline constexpr std::int64_t kKeepEndedResend = 30 * 86400;
inline constexpr std::size_t kMaxEndedResends = 50;
// The largest request file that ResendQueue::List reads.
inline constexpr std::size_t kMaxResendFileBytes = std::size_t{64} << 10;

// The file's text, standard JSON on one line:
// {"version":1,"id":"3f9a0c1b2d4e5f60","datasource":"pellagrove",
//  "stations":["JY03","JY05"],"from":...,"to":...,"fromText":"...",
//  "toText":"...","requestedAt":...,"status":"queued","reason":"",
//  "attempts":0,"rowsSent":0} with "nextTry" and "endedAt" when set. The
// data source and the reason are capped with CapStateText.
std::string ResendRequestToJson(const ResendRequest& request);

// Reads a text written by ResendRequestToJson, strictly: every member of a
// request must be there with its type (nextTry and endedAt only when set,
// reason may be left out), the id exactly 16 lowercase hexadecimal digits,
// the data source a non-empty text, the stations a non-empty list of
// station codes (IsValidStationCode), each once, the times whole numbers
// from kEarliestStateTime to kLatestStateTime with from < to and at most
// kMaxResendStretch between them, the texts of the form "YYYY-MM-DD
// hh:mm:ss", the counts whole numbers from 0, endedAt set exactly for a
// request done or failed; members it does not know are passed over. The
// data source and the reason are capped with CapStateText. The error
// (kParse) names the member and never quotes the text, e.g.
// `"stations"[1] must be a station code (1 to 64 letters, digits or _)`.
std::expected<ResendRequest, Error> ResendRequestFromJson(std::string_view text);

// A new request id: 16 lowercase hexadecimal digits of getrandom. Error:
// "no random id: getrandom: <system text>".
std::expected<std::string, Error> NewResendRequestId();

// What the operator gave websrv-check -resend, as given.
struct ResendArgs {
  std::string site;      // -site
  std::string from, to;  // -from, -to: "YYYY-MM-DD hh:mm:ss" in the local zone
  std::string stations;  // -stations: "" (all of the site's) or "JY03,JY05"
};

// Checks `args` against the site table `sites` and makes the request: a
// new id, the site's data source, the stations (as given, in their order;
// none given: all of the site's, its start-up stations then those of its
// scheduled passes, each once), the stretch read in `zone`, requestedAt
// `now` (Unix seconds), queued. Never reads the machine's clock or zone.
//
// The times are read only in the form "YYYY-MM-DD hh:mm:ss", every field in
// its range, as wall-clock time in `zone`. A wall-clock time that the zone
// skips (02:30:00 when the clock goes from 02:00 to 03:00) stands for the
// moment of the change: -from the first second after it, -to the last
// before it, so that the stretch holds every row whose time text lies
// between the two texts. One that comes twice (when the clock goes back)
// is, for -from, its first coming, and for -to, its second.
//
// Each refusal is one line (kOther) that says what is wrong and what is
// right; the operator's texts in it are escaped and capped:
//   -site "x": no site of the site table reads this data source (sites: pellagrove, quinmere)
//   -site is missing: give the data source of a site (sites: pellagrove, quinmere)
//   -stations: the site "pellagrove" has no station "JY99" (its stations: JY03, JY05)
//   -stations: "JY03" is given twice: give each station once
//   -stations "JY03,,JY05": element 2 is empty: give station codes separated by commas, e.g. JY03,JY05
//   -from is missing: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone
//   -from "2026-02-30 00:00:00" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone
//   -from "..." lies outside 2000-01-01 to 2200-01-01 (UTC): give a time within them
//   -from "A" is not before -to "B": give the stretch's start as -from and its end as -to
//   -from "A" to -to "B" is longer than 31 days: resend at most 31 days at a time
//   -to "B" lies more than an hour after now (2026-04-18 12:00:00): give one at most an hour ahead
//   the clock reads 2230-01-01 00:00:00, outside 2000 to 2200: set the clock right first
// and the error of NewResendRequestId.
std::expected<ResendRequest, Error> MakeResendRequest(const ResendArgs& args, const std::vector<SiteRow>& sites,
                                                      std::int64_t now, TimeZone zone);

// The runs that carry out a stretch: consecutive slices [a, b] (b's second
// included) of at most twelve hours each, the first beginning at `from`, the
// last ending at `to`, each beginning the second after the one before ends,
// so that every second of the stretch is in exactly one slice. Empty when
// to < from.
std::vector<std::pair<std::int64_t, std::int64_t>> ResendSlices(std::int64_t from, std::int64_t to);

// The request files beside one state file.
class ResendQueue {
 public:
  // The requests of the state file `state_path`, in its directory, written
  // through `env`, which must outlive the queue.
  explicit ResendQueue(std::string state_path, FileEnv& env = RealFileEnv());

  // The file of request `id`: "<state_path>.resend-<id>.json".
  std::string PathFor(std::string_view id) const;

  // Writes `request`'s file, made or replaced whole and atomically, mode
  // 0600 (WriteFileAtomically). A request that ResendRequestFromJson would
  // not read back is refused before anything is written (its error, with
  // "request <id>: " before it), so that nothing is put that List leaves
  // alone. Otherwise the errors of WriteFileAtomically; the old file stays
  // as it was.
  std::expected<void, Error> Put(const ResendRequest& request);

  struct Listing {
    std::vector<ResendRequest> requests;  // oldest first: by requestedAt, then id
    std::vector<std::string> notes;       // one per file left alone
  };
  // Reads every file of the exact name pattern in the directory, without
  // following anything planted there: each must be a regular file (not a
  // link, a FIFO, a directory), the calling user's, not writable by group or
  // others, at most kMaxResendFileBytes, readable by ResendRequestFromJson,
  // and hold the id of its name. A file that is not is left alone and gives
  // one note: its path and what is wrong, never its content, e.g.
  // "dir/websrv.state.json.resend-3f9a0c1b2d4e5f60.json: not a regular file
  // (a symbolic link); left alone". Other names, the temporary files of the
  // writes among them, are not looked at; a file removed while the
  // directory is read is simply not listed. A directory that does not exist
  // holds no request. Error (kIO): the directory cannot be read, "open
  // <dir>: <system text>" or "read <dir>: <system text>".
  std::expected<Listing, Error> List() const;

  // Removes request `id`'s file, and syncs the directory (as
  // WriteFileAtomically, a failed sync is not an error). A file that is not
  // there is removed already. Errors: "remove <path>: <system text>" (kIO),
  // or a text that is no id.
  std::expected<void, Error> Remove(const std::string& id);

  // Removes the ended requests (done or failed) that ended more than 30
  // days before `now`, and of the other ended ones all but the 50 that
  // ended last; queued requests and files that List leaves alone stay.
  // The count removed. Errors: those of List, or of the first Remove that
  // failed (the rest are left for the next time).
  std::expected<std::size_t, Error> Prune(std::int64_t now);

 private:
  std::string dir_;     // the directory, for opening and syncing it
  std::string prefix_;  // every request file's path up to its id
  FileEnv& env_;
};

}  // namespace websrv
