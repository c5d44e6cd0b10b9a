// The resend requests: their checking, their file text and their queue on
// disk beside the delivery state file.
#include "websrv/delivery/resend_requests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <tuple>

#include "utils/unique_fd.h"
#include "MyProj/wrapper/json_number.h"
#include "MyProj/wrapper/supervalue.h"
#include "date/date.h"
#include "date/tz.h"
#include "utils/escape.h"
#include "utils/utils_file.h"
#include "websrv/delivery/delivery_state.h"

namespace websrv {
namespace {

constexpr std::int64_t kVersion = 1;
constexpr mode_t kRequestFileMode = 0600;
constexpr std::int64_t kMaxCount = std::int64_t{1} << 53;
constexpr std::size_t kIdDigits = 16;
// How much of an operator's text a refusal shows.
constexpr std::size_t kMaxShownArg = 128;
constexpr std::string_view kTimeForm = "give it as 'YYYY-MM-DD hh:mm:ss' in the local zone";

std::string SystemText(int err) { return std::error_code(err, std::generic_category()).message(); }

// An operator's text, quoted, for one line of a refusal.
std::string Shown(std::string_view text) { return "\"" + stdlog::EscapeCapped(text, kMaxShownArg) + "\""; }

bool IsRequestId(std::string_view id) {
  return id.size() == kIdDigits &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "YYYY-MM-DD hh:mm:ss", digits where digits stand; the ranges are
// ReadTimeText's to check.
bool HasTimeTextShape(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

int Digits(std::string_view text, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

// The wall-clock seconds of a text of HasTimeTextShape.
LocalSeconds WallSeconds(std::string_view text) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  const date::year_month_day day{date::year{Digits(text, 0, 4)}, date::month{static_cast<unsigned>(Digits(text, 5, 2))},
                                 date::day{static_cast<unsigned>(Digits(text, 8, 2))}};
  return LocalSeconds{date::local_days{day}.time_since_epoch()} + hours{Digits(text, 11, 2)} +
         minutes{Digits(text, 14, 2)} + seconds{Digits(text, 17, 2)};
}

// -from or -to (`flag`) read in `zone`: for the start of a stretch (`end`
// false) or its end. See MakeResendRequest for the times the zone skips or
// gives twice.
std::expected<std::int64_t, Error> ReadStretchTime(std::string_view flag, const std::string& text, TimeZone zone,
                                                   bool end) {
  const std::string name = "-" + std::string(flag);
  if (text.empty()) return std::unexpected(Error{name + " is missing: " + std::string(kTimeForm)});
  std::optional<ZonedTime> read;
  if (HasTimeTextShape(text)) read = ReadTimeText(text, zone, TimeTextForms::kAny);
  if (!read) return std::unexpected(Error{name + " " + Shown(text) + " is no time: " + std::string(kTimeForm)});
  std::int64_t t = read->seconds;
  const date::local_info info = zone.Info(WallSeconds(text));
  if (info.result == date::local_info::nonexistent) {
    // Skipped by the clock: the moment of the change, which is where the
    // rows of that wall time would have been.
    t = info.second.begin.time_since_epoch().count() - (end ? 1 : 0);
  } else if (info.result == date::local_info::ambiguous && end) {
    t = (WallSeconds(text).time_since_epoch() - info.second.offset).count();
  }
  if (t < kEarliestStateTime || t > kLatestStateTime) {
    return std::unexpected(Error{name + " " + Shown(text) +
                                 " lies outside 2000-01-01 to 2200-01-01 (UTC): give a time within them"});
  }
  return t;
}

std::expected<const SiteRow*, Error> FindSite(const std::string& id, const std::vector<SiteRow>& sites) {
  std::string known;
  for (const auto& site : sites) {
    known += (known.empty() ? "" : ", ") + stdlog::EscapeCapped(site.datasource, kMaxShownArg);
  }
  if (id.empty()) {
    return std::unexpected(Error{"-site is missing: give the data source of a site (sites: " + known + ")"});
  }
  for (const auto& site : sites) {
    if (site.datasource == id) return &site;
  }
  return std::unexpected(
      Error{"-site " + Shown(id) + ": no site of the site table reads this data source (sites: " + known + ")"});
}

std::expected<std::vector<std::string>, Error> ChosenStations(const std::string& given, const SiteRow& site) {
  std::vector<std::string> all = SiteStations(site);
  if (given.empty()) return all;
  std::vector<std::string> chosen;
  std::size_t element = 0;
  for (std::size_t at = 0; at <= given.size(); ++element) {
    std::size_t comma = given.find(',', at);
    if (comma == std::string::npos) comma = given.size();
    const std::string code = given.substr(at, comma - at);
    at = comma + 1;
    if (code.empty()) {
      return std::unexpected(Error{"-stations " + Shown(given) + ": element " + std::to_string(element + 1) +
                                   " is empty: give station codes separated by commas, e.g. JY03,JY05"});
    }
    if (std::find(all.begin(), all.end(), code) == all.end()) {
      std::string known;
      for (const auto& s : all) known += (known.empty() ? "" : ", ") + s;
      return std::unexpected(Error{"-stations: the site " + Shown(site.datasource) + " has no station " + Shown(code) +
                                   " (its stations: " + known + ")"});
    }
    if (std::find(chosen.begin(), chosen.end(), code) != chosen.end()) {
      return std::unexpected(Error{"-stations: " + Shown(code) + " is given twice: give each station once"});
    }
    chosen.push_back(code);
  }
  return chosen;
}

// The reading of a request file's members.
using Problem = std::string;

std::expected<std::int64_t, Problem> RequiredNumber(const SuperValue& doc, std::string_view name, std::int64_t min,
                                                    std::int64_t max) {
  const std::string path = "\"" + std::string(name) + "\"";
  auto v = WholeNumberMember(doc, name, path, min, max);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(path + " is missing");
  return **v;
}

std::expected<std::optional<std::int64_t>, Problem> OptionalTime(const SuperValue& doc, std::string_view name) {
  return WholeNumberMember(doc, name, "\"" + std::string(name) + "\"", kEarliestStateTime, kLatestStateTime);
}

std::expected<std::string, Problem> RequiredText(const SuperValue& doc, std::string_view name) {
  auto v = doc.ValueByName(name);
  if (!v) return std::unexpected("\"" + std::string(name) + "\" is missing");
  if (!v->IsString()) return std::unexpected("\"" + std::string(name) + "\" must be a text");
  return v->ValueText();
}

std::expected<ResendRequest, Problem> ReadRequest(const SuperValue& doc) {
  auto version = WholeNumberMember(doc, "version", "version", kVersion, kVersion);
  if (!doc.IsObject() || !version || !*version) return std::unexpected("not a resend request of version 1");
  // A member given twice would be read one way here and another elsewhere.
  for (const char* name : {"id", "datasource", "stations", "from", "to", "fromText", "toText", "requestedAt", "status",
                           "reason", "attempts", "nextTry", "endedAt", "rowsSent"}) {
    if (doc.ValuesByName(name).size() > 1) return std::unexpected("\"" + std::string(name) + "\" is given twice");
  }
  ResendRequest r;
  auto id = RequiredText(doc, "id");
  if (!id) return std::unexpected(id.error());
  if (!IsRequestId(*id)) return std::unexpected("\"id\" must be 16 lowercase hexadecimal digits");
  r.id = *id;
  auto datasource = RequiredText(doc, "datasource");
  if (!datasource) return std::unexpected(datasource.error());
  if (datasource->empty()) return std::unexpected("\"datasource\" must not be empty");
  r.datasource = CapStateText(*datasource);

  auto stations = doc.ValueByName("stations");
  if (!stations) return std::unexpected("\"stations\" is missing");
  if (!stations->IsArray() || stations->Length() == 0) {
    return std::unexpected("\"stations\" must be a non-empty array of station codes");
  }
  for (std::int64_t i = 0; i < stations->Length(); ++i) {
    const SuperValue e = stations->AsRecord(i);
    const std::string where = "\"stations\"[" + std::to_string(i) + "]";
    std::string code = e.IsString() ? e.ValueText() : "";
    if (!IsValidStationCode(code)) {
      return std::unexpected(where + " must be a station code (1 to 64 letters, digits or _)");
    }
    if (auto seen = std::find(r.stations.begin(), r.stations.end(), code); seen != r.stations.end()) {
      return std::unexpected(where + " repeats \"stations\"[" + std::to_string(seen - r.stations.begin()) + "]");
    }
    r.stations.push_back(std::move(code));
  }

  auto from = RequiredNumber(doc, "from", kEarliestStateTime, kLatestStateTime);
  auto to = RequiredNumber(doc, "to", kEarliestStateTime, kLatestStateTime);
  if (!from) return std::unexpected(from.error());
  if (!to) return std::unexpected(to.error());
  if (*from >= *to) return std::unexpected("\"from\" must lie before \"to\"");
  if (*to - *from > kMaxResendStretch) return std::unexpected("\"to\" must lie at most 31 days after \"from\"");
  r.from = *from;
  r.to = *to;
  for (auto [name, target] : {std::pair{"fromText", &r.fromText}, std::pair{"toText", &r.toText}}) {
    auto text = RequiredText(doc, name);
    if (!text) return std::unexpected(text.error());
    if (!HasTimeTextShape(*text)) {
      return std::unexpected("\"" + std::string(name) + "\" must be a text of the form YYYY-MM-DD hh:mm:ss");
    }
    *target = *text;
  }
  auto requested = RequiredNumber(doc, "requestedAt", kEarliestStateTime, kLatestStateTime);
  if (!requested) return std::unexpected(requested.error());
  r.requestedAt = *requested;

  auto status = RequiredText(doc, "status");
  if (!status) return std::unexpected(status.error());
  if (*status == "queued") {
    r.status = ResendRequest::Status::kQueued;
  } else if (*status == "done") {
    r.status = ResendRequest::Status::kDone;
  } else if (*status == "failed") {
    r.status = ResendRequest::Status::kFailed;
  } else {
    return std::unexpected("\"status\" must be \"queued\", \"done\" or \"failed\"");
  }
  if (auto reason = doc.ValueByName("reason")) {
    if (!reason->IsString()) return std::unexpected("\"reason\" must be a text");
    r.reason = CapStateText(reason->ValueText());
  }
  auto attempts = RequiredNumber(doc, "attempts", 0, kMaxCount);
  if (!attempts) return std::unexpected(attempts.error());
  r.attempts = *attempts;
  auto rows = RequiredNumber(doc, "rowsSent", 0, kMaxCount);
  if (!rows) return std::unexpected(rows.error());
  r.rowsSent = *rows;
  auto next = OptionalTime(doc, "nextTry");
  if (!next) return std::unexpected(next.error());
  r.nextTry = *next;
  auto ended = OptionalTime(doc, "endedAt");
  if (!ended) return std::unexpected(ended.error());
  r.endedAt = *ended;
  if (r.endedAt.has_value() != (r.status != ResendRequest::Status::kQueued)) {
    return std::unexpected("\"endedAt\" must be set for a request done or failed, and only then");
  }
  return r;
}


std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

std::string ModeText(mode_t mode) {
  std::string out = "0";
  for (int shift = 6; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

// The request in the entry `name` of the directory `dfd`, or why it is left
// alone; none when the entry is gone.
std::expected<std::optional<ResendRequest>, Problem> ReadRequestFile(int dfd, const std::string& name,
                                                                     std::string_view id) {
  struct stat st {};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("cannot be examined: " + SystemText(errno));
  }
  // Nothing but a regular file is opened, so a FIFO cannot hang the reading
  // nor a link lead elsewhere; O_NOFOLLOW and O_NONBLOCK keep it so when the
  // entry is swapped in between.
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file (" + KindOf(st.st_mode) + ")");
  Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("cannot be opened: " + SystemText(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("cannot be examined: " + SystemText(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file (" + KindOf(st.st_mode) + ")");
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("writable by its group or others (mode " + ModeText(st.st_mode & 07777) +
                           "): make it 0600");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxResendFileBytes) return std::unexpected("larger than 64 KiB");
  std::string text(kMaxResendFileBytes + 1, '\0');
  auto got = ReadFileAt(fd.get(), 0, text.data(), text.size());
  if (!got) return std::unexpected("cannot be read: " + got.error().message);
  if (*got > kMaxResendFileBytes) return std::unexpected("larger than 64 KiB");
  text.resize(*got);
  auto request = ResendRequestFromJson(text);
  if (!request) return std::unexpected(request.error().message);
  if (request->id != id) return std::unexpected("holds the id of another request");
  return *request;
}

}  // namespace

std::string_view ResendStatusName(ResendRequest::Status status) {
  switch (status) {
    case ResendRequest::Status::kQueued:
      return "queued";
    case ResendRequest::Status::kDone:
      return "done";
    case ResendRequest::Status::kFailed:
      return "failed";
  }
  return "queued";
}

std::string ResendRequestToJson(const ResendRequest& r) {
  std::string out = "{\"version\":" + std::to_string(kVersion) + ",\"id\":" + StateQuote(r.id) +
                    ",\"datasource\":" + StateQuote(CapStateText(r.datasource)) + ",\"stations\":[";
  for (std::size_t i = 0; i < r.stations.size(); ++i) out += (i > 0 ? "," : "") + StateQuote(r.stations[i]);
  out += "],\"from\":" + std::to_string(r.from) + ",\"to\":" + std::to_string(r.to);
  out += ",\"fromText\":" + StateQuote(r.fromText) + ",\"toText\":" + StateQuote(r.toText);
  out += ",\"requestedAt\":" + std::to_string(r.requestedAt);
  out += ",\"status\":\"" + std::string(ResendStatusName(r.status)) + "\"";
  out += ",\"reason\":" + StateQuote(CapStateText(r.reason));
  out += ",\"attempts\":" + std::to_string(r.attempts);
  if (r.nextTry) out += ",\"nextTry\":" + std::to_string(*r.nextTry);
  if (r.endedAt) out += ",\"endedAt\":" + std::to_string(*r.endedAt);
  out += ",\"rowsSent\":" + std::to_string(r.rowsSent) + "}\n";
  return out;
}

std::expected<ResendRequest, Error> ResendRequestFromJson(std::string_view text) {
  auto parsed = ParseJsonText(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto request = ReadRequest(*parsed);
  if (!request) return std::unexpected(Error{request.error(), ErrorKind::kParse});
  return *request;
}

std::expected<std::string, Error> NewResendRequestId() {
  unsigned char bytes[kIdDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{"no random id: getrandom: " + SystemText(errno)});
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::expected<ResendRequest, Error> MakeResendRequest(const ResendArgs& args, const std::vector<SiteRow>& sites,
                                                      std::int64_t now, TimeZone zone) {
  // The file keeps its times to 2000-2200; a clock outside them is wrong.
  if (now < kEarliestStateTime || now > kLatestStateTime) {
    return std::unexpected(Error{"the clock reads " + FormatDateTime(now, zone) +
                                 ", outside 2000 to 2200: set the clock right first"});
  }
  auto site = FindSite(args.site, sites);
  if (!site) return std::unexpected(site.error());
  auto stations = ChosenStations(args.stations, **site);
  if (!stations) return std::unexpected(stations.error());
  auto from = ReadStretchTime("from", args.from, zone, false);
  if (!from) return std::unexpected(from.error());
  auto to = ReadStretchTime("to", args.to, zone, true);
  if (!to) return std::unexpected(to.error());
  if (*from >= *to) {
    return std::unexpected(Error{"-from " + Shown(args.from) + " is not before -to " + Shown(args.to) +
                                 ": give the stretch's start as -from and its end as -to"});
  }
  if (*to - *from > kMaxResendStretch) {
    return std::unexpected(Error{"-from " + Shown(args.from) + " to -to " + Shown(args.to) +
                                 " is longer than 31 days: resend at most 31 days at a time"});
  }
  if (*to > now + kMaxResendAhead) {
    return std::unexpected(Error{"-to " + Shown(args.to) + " lies more than an hour after now (" +
                                 FormatDateTime(now, zone) + "): give one at most an hour ahead"});
  }
  auto id = NewResendRequestId();
  if (!id) return std::unexpected(id.error());
  ResendRequest r;
  r.id = std::move(*id);
  r.datasource = (*site)->datasource;
  r.stations = std::move(*stations);
  r.from = *from;
  r.to = *to;
  r.fromText = args.from;
  r.toText = args.to;
  r.requestedAt = now;
  return r;
}

std::vector<std::pair<std::int64_t, std::int64_t>> ResendSlices(std::int64_t from, std::int64_t to) {
  constexpr std::int64_t kSlice = 12 * 3600;
  std::vector<std::pair<std::int64_t, std::int64_t>> slices;
  for (std::int64_t a = from; a <= to;) {
    const std::int64_t b = to - a < kSlice ? to : a + kSlice - 1;
    slices.emplace_back(a, b);
    if (b == to) break;
    a = b + 1;
  }
  return slices;
}

ResendQueue::ResendQueue(std::string state_path, FileEnv& env) : prefix_(state_path + ".resend-"), env_(env) {
  std::string dir = state_path;
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    dir.resize(slash);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir = "/";
  }
  dir_ = std::move(dir);
}

std::string ResendQueue::PathFor(std::string_view id) const { return prefix_ + std::string(id) + ".json"; }

std::expected<void, Error> ResendQueue::Put(const ResendRequest& request) {
  const std::string text = ResendRequestToJson(request);
  // The id becomes part of a file name: it must be an id, as all the rest
  // must be what List reads back.
  if (auto back = ResendRequestFromJson(text); !back) {
    const std::string who = IsRequestId(request.id) ? request.id : Shown(request.id);
    return std::unexpected(Error{"request " + who + ": " + back.error().message, back.error().kind});
  }
  return WriteFileAtomically(env_, PathFor(request.id), text, kRequestFileMode);
}

std::expected<ResendQueue::Listing, Error> ResendQueue::List() const {
  Listing out;
  Fd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(Error{"open " + dir_ + ": " + SystemText(errno), ErrorKind::kIO});
  }
  const std::size_t slash = prefix_.rfind('/');
  const std::string shown_dir = slash == std::string::npos ? "" : prefix_.substr(0, slash + 1);
  const std::string name_prefix = prefix_.substr(shown_dir.size());
  auto listed = NamesIn(dfd.get(), [&](std::string_view name) {
    return name.size() == name_prefix.size() + kIdDigits + 5 && name.starts_with(name_prefix) &&
           name.ends_with(".json") && IsRequestId(name.substr(name_prefix.size(), kIdDigits));
  });
  if (!listed) return std::unexpected(Error{"read " + dir_ + ": " + SystemText(listed.error()), ErrorKind::kIO});
  std::vector<std::string> names = std::move(*listed);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto read = ReadRequestFile(dfd.get(), name, std::string_view(name).substr(name_prefix.size(), kIdDigits));
    if (!read) {
      out.notes.push_back(shown_dir + name + ": " + read.error() + "; left alone");
    } else if (*read) {
      out.requests.push_back(std::move(**read));
    }
  }
  std::sort(out.requests.begin(), out.requests.end(), [](const ResendRequest& a, const ResendRequest& b) {
    return std::tie(a.requestedAt, a.id) < std::tie(b.requestedAt, b.id);
  });
  return out;
}

std::expected<void, Error> ResendQueue::Remove(const std::string& id) {
  if (!IsRequestId(id)) {
    return std::unexpected(Error{Shown(id) + " is no request id (16 lowercase hexadecimal digits)"});
  }
  const std::string path = PathFor(id);
  if (auto removed = env_.Remove(path); !removed) {
    if (removed.error() == ENOENT) return {};
    return std::unexpected(Error{"remove " + path + ": " + SystemText(removed.error()), ErrorKind::kIO});
  }
  // The removal must reach the disk, or an ended request comes back after a
  // power cut; it would only be pruned again.
  (void)env_.SyncDir(dir_);
  return {};
}

std::expected<std::size_t, Error> ResendQueue::Prune(std::int64_t now) {
  auto listing = List();
  if (!listing) return std::unexpected(listing.error());
  std::vector<const ResendRequest*> ended;
  for (const auto& r : listing->requests) {
    if (r.status != ResendRequest::Status::kQueued) ended.push_back(&r);
  }
  // The last to end first; those that ended at the same second by request.
  std::sort(ended.begin(), ended.end(), [](const ResendRequest* a, const ResendRequest* b) {
    return std::tie(*b->endedAt, b->requestedAt, b->id) < std::tie(*a->endedAt, a->requestedAt, a->id);
  });
  std::size_t removed = 0;
  for (std::size_t i = 0; i < ended.size(); ++i) {
    const bool old = now - *ended[i]->endedAt > kKeepEndedResend;
    if (i < kMaxEndedResends && !old) continue;
    if (auto done = Remove(ended[i]->id); !done) return std::unexpected(done.error());
    ++removed;
  }
  return removed;
}

}  // namespace websrv
