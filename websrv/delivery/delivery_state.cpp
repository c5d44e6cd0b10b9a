// The delivery state file.
#include "websrv/delivery/delivery_state.h"

#include <algorithm>
#include <initializer_list>

#include "MyProj/wrapper/json_number.h"
#include "MyProj/wrapper/json_quote.h"
#include "MyProj/wrapper/supervalue.h"
#include "utils/utf8.h"
#include "websrv/run/query_window.h"
#include "websrv/schedule/pass_schedule.h"
#include "websrv/run/site_run.h"

namespace websrv {
namespace {

constexpr std::int64_t kVersion = 1;
constexpr mode_t kStateFileMode = 0600;
constexpr std::int64_t kMaxCount = std::int64_t{1} << 53;

using NumberOrProblem = std::expected<std::optional<std::int64_t>, std::string>;

std::optional<std::string> Text(const SuperValue& entry, std::string_view name) {
  auto v = entry.ValueByName(name);
  if (!v || !v->IsString()) return std::nullopt;
  return v->ValueText();
}

// Member `name` of station entry `where` as Unix seconds from 2000 to 2200;
// with `never_ok` also 0, which stands for "never".
NumberOrProblem TimeMember(const SuperValue& entry, std::string_view name, const std::string& where,
                           bool never_ok) {
  const std::string path = where + "." + std::string(name);
  auto t = WholeNumberMember(entry, name, path, kEarliestStateTime, kLatestStateTime);
  if (t || !never_ok) return t;
  if (WholeNumberMember(entry, name, path, 0, 0)) return std::optional<std::int64_t>(0);
  return std::unexpected(t.error() + ", or 0");
}

void AddMember(std::string& out, std::string_view name, std::string_view quoted_value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += quoted_value;
}

}  // namespace

// JsonQuote's standard escapes, and two more for the document's reader, which
// decodes "%" with two hexadecimal digits after it and reads a string of the
// dated form ("Date(5)", "/Date(5)/") as a date-time unless an escape stands
// in it.
std::string StateQuote(std::string_view text) {
  const std::string quoted = JsonQuote(text);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '%') {
      out += "\\u0025";
    } else {
      out += c;
    }
  }
  if (out.starts_with("\"Date(")) {
    out.replace(1, 1, "\\u0044");
  } else if (out.starts_with("\"/Date(")) {
    out.replace(1, 1, "\\/");
  }
  return out;
}

std::string CapStateText(std::string_view text) {
  constexpr std::string_view kMark = "\xE2\x80\xA6";         // U+2026 HORIZONTAL ELLIPSIS
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(std::min(text.size(), kMaxStateText));
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8SequenceAt(text, i);
    const std::string_view ch = n > 0 ? text.substr(i, n) : kReplacement;
    if (out.size() + ch.size() > kMaxStateText) {
      // Room for the mark, cut before a whole character.
      while (out.size() > kMaxStateText - kMark.size()) {
        std::size_t k = out.size() - 1;
        while (k > 0 && (static_cast<unsigned char>(out[k]) & 0xC0) == 0x80) --k;
        out.resize(k);
      }
      out += kMark;
      return out;
    }
    out += ch;
    i += n > 0 ? n : 1;
  }
  return out;
}

std::int64_t CertainCoverage(const StationState& st, std::int64_t now) {
  const bool ahead = st.coveredUntil > now;
  if (!ahead && st.lastAttempt <= now + kClockBackTolerance) return st.coveredUntil;
  // The start of the window of the last scheduled pass at or before now: the
  // same moment however late in its twelve hours this is read, so that what
  // a station first seen on the clock before owes does not move on while no
  // pass has set it.
  std::optional<std::int64_t> last;
  for (auto next = NextServicePass(now - 26 * 3600); next && *next <= now; next = NextServicePass(*next)) last = next;
  const std::int64_t anchor = WindowAt(last.value_or(now)).from;
  std::int64_t back = ahead ? anchor : st.coveredUntil;
  if (st.certainUntil && *st.certainUntil <= now) back = ahead ? *st.certainUntil : std::min(back, *st.certainUntil);
  // Never later than that window's start: a pass reads it whatever
  // coverage says, and a station first seen on the clock before owes at
  // least its first true window.
  back = std::min(back, anchor);
  return std::min(back, st.coveredUntil);
}

std::optional<StationState> DeliveryState::Find(const StationKey& key) const {
  auto it = stations_.find(key);
  if (it == stations_.end()) return std::nullopt;
  return it->second;
}

std::int64_t WallDayOf(std::int64_t wall_seconds) {
  return wall_seconds >= 0 ? wall_seconds / 86400 : (wall_seconds - 86399) / 86400;
}

std::int64_t DeliveredOnDay(const StationState& st, std::int64_t day) {
  auto it = st.ledger.days.find(day);
  std::int64_t rows = it == st.ledger.days.end() ? 0 : it->second;
  const std::int64_t from = day * 86400, until = from + 86400;
  for (auto b = st.prints.buckets.lower_bound(std::max(from, st.ledger.until));
       b != st.prints.buckets.end() && b->first < until; ++b) {
    rows += b->second.count;
    if (auto r = st.ledger.refused.find(b->first); r != st.ledger.refused.end()) rows -= r->second;
  }
  return std::max<std::int64_t>(rows, 0);
}

namespace {

// "YYYY-MM-DD" of a wall day, and back (none for any other text).
std::string DayText(std::int64_t day) { return WallText(day * 86400).substr(0, 10); }
std::optional<std::int64_t> DayOfText(const std::string& text) {
  if (text.size() != 10) return std::nullopt;
  auto wall = WallSecondsOfText(text + " 00:00:00");
  if (!wall) return std::nullopt;
  return *wall / 86400;
}

// The ledger as the file keeps it: "ledgerSince", "ledgerFrom" and the rows
// of each day from there on, 0 for a day without, in one array.
void AddLedger(std::string& out, const DayLedger& ledger) {
  if (ledger.since) AddMember(out, "ledgerSince", "\"" + DayText(*ledger.since) + "\"");
  if (ledger.until != 0) AddMember(out, "ledgerUntil", std::to_string(ledger.until));
  if (!ledger.refused.empty()) {
    std::string days = "[";
    for (const auto& [b, n] : ledger.refused) {
      days += (days.size() > 1 ? ",[" : "[") + std::to_string(b) + "," + std::to_string(n) + "]";
    }
    AddMember(out, "ledgerRefused", days + "]");
  }
  if (!ledger.partial.empty()) {
    std::string days = "[";
    for (std::int64_t d : ledger.partial) days += (days.size() > 1 ? ",\"" : "\"") + DayText(d) + "\"";
    AddMember(out, "ledgerPartial", days + "]");
  }
  if (ledger.days.empty()) return;
  const std::int64_t first = ledger.days.begin()->first, last = ledger.days.rbegin()->first;
  AddMember(out, "ledgerFrom", "\"" + DayText(first) + "\"");
  std::string rows = "[";
  auto it = ledger.days.begin();
  for (std::int64_t d = first; d <= last; ++d) {
    if (d > first) rows += ',';
    if (it != ledger.days.end() && it->first == d) {
      rows += std::to_string(it->second);
      ++it;
    } else {
      rows += '0';
    }
  }
  rows += ']';
  AddMember(out, "ledger", rows);
}

// Reads what AddLedger wrote; the error names the member.
std::expected<DayLedger, std::string> ReadLedger(const SuperValue& e, const std::string& where) {
  DayLedger ledger;
  if (auto since = e.ValueByName("ledgerSince")) {
    auto day = since->IsString() ? DayOfText(since->ValueText()) : std::nullopt;
    if (!day) return std::unexpected(where + ".ledgerSince must be a day \"YYYY-MM-DD\"");
    ledger.since = *day;
  }
  auto until = WholeNumberMember(e, "ledgerUntil", where + ".ledgerUntil", kEarliestStateTime - 86400,
                                 kLatestStateTime + 86400);
  if (!until) return std::unexpected(until.error());
  ledger.until = until->value_or(0);
  if (auto refused = e.ValueByName("ledgerRefused")) {
    const std::string why = where + ".ledgerRefused must be an array of [bucket, rows]";
    if (!refused->IsArray() || refused->Length() > 366 * 96) return std::unexpected(why);
    for (std::int64_t i = 0; i < refused->Length(); ++i) {
      const SuperValue e2 = refused->ValueByIndex(i);
      if (!e2.IsArray() || e2.Length() != 2) return std::unexpected(why);
      auto bucket = e2.ValueByIndex(0).ExactInteger();
      auto n = e2.ValueByIndex(1).ExactInteger();
      if (!bucket || *bucket % kBucketSeconds != 0 || !n || *n < 0 || *n > kMaxCount) return std::unexpected(why);
      ledger.refused[*bucket] = *n;
    }
  }
  if (auto partial = e.ValueByName("ledgerPartial")) {
    if (!partial->IsArray() || partial->Length() > 3660) {
      return std::unexpected(where + ".ledgerPartial must be an array of days \"YYYY-MM-DD\"");
    }
    for (std::int64_t i = 0; i < partial->Length(); ++i) {
      const SuperValue d = partial->ValueByIndex(i);
      auto day = d.IsString() ? DayOfText(d.ValueText()) : std::nullopt;
      if (!day) return std::unexpected(where + ".ledgerPartial[" + std::to_string(i) + "] must be a day \"YYYY-MM-DD\"");
      ledger.partial.insert(*day);
    }
  }
  auto from = e.ValueByName("ledgerFrom");
  auto rows = e.ValueByName("ledger");
  if (!from && !rows) return ledger;
  auto first = from && from->IsString() ? DayOfText(from->ValueText()) : std::nullopt;
  if (!first) return std::unexpected(where + ".ledgerFrom must be a day \"YYYY-MM-DD\"");
  if (!rows || !rows->IsArray() || rows->Length() > 3660 * 2) {
    return std::unexpected(where + ".ledger must be an array of the rows of each day from ledgerFrom");
  }
  for (std::int64_t i = 0; i < rows->Length(); ++i) {
    auto n = rows->ValueByIndex(i).ExactInteger();
    if (!n || *n < 0 || *n > kMaxCount) {
      return std::unexpected(where + ".ledger[" + std::to_string(i) + "] must be a whole number from 0 to " +
                             std::to_string(kMaxCount));
    }
    if (*n > 0) ledger.days[*first + i] = *n;
  }
  return ledger;
}

}  // namespace

std::string DeliveryState::ToJson() const {
  std::string out = "{\"version\":" + std::to_string(kVersion) + ",\"stations\":[";
  bool first = true;
  for (const auto& [key, st] : stations_) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "{\"datasource\":" + StateQuote(key.datasource);
    AddMember(out, "platformDatabase", StateQuote(key.platformDatabase));
    AddMember(out, "station", StateQuote(key.station));
    AddMember(out, "coveredUntil", std::to_string(st.coveredUntil));
    // For the operator reading the file; not read back.
    AddMember(out, "coveredUntilLocal", StateQuote(LocalDateTimeText(st.coveredUntil)));
    if (st.certainUntil) AddMember(out, "certainUntil", std::to_string(*st.certainUntil));
    AddMember(out, "lastAttempt", std::to_string(st.lastAttempt));
    if (st.lastError) AddMember(out, "lastError", StateQuote(CapStateText(*st.lastError)));
    if (st.retryAt) AddMember(out, "retryAt", std::to_string(*st.retryAt));
    if (st.dueUntil) AddMember(out, "dueUntil", std::to_string(*st.dueUntil));
    if (st.lateRowsSent > 0) AddMember(out, "lateRowsSent", std::to_string(st.lateRowsSent));
    if (st.unreadableTimes > 0) AddMember(out, "unreadableTimes", std::to_string(st.unreadableTimes));
    if (st.lastLateRun) {
      AddMember(out, "lastLateRun", std::to_string(*st.lastLateRun));
      AddMember(out, "lastLateRows", std::to_string(st.lastLateRows));
    }
    if (st.resentRows > 0) AddMember(out, "resentRows", std::to_string(st.resentRows));
    if (st.lastResend) {
      AddMember(out, "lastResend", std::to_string(*st.lastResend));
      AddMember(out, "lastResendRows", std::to_string(st.lastResendRows));
    }
    if (st.lastSweep) AddMember(out, "lastSweep", std::to_string(*st.lastSweep));
    AddLedger(out, st.ledger);
    if (st.printed) {
      AddMember(out, "printsFrom", std::to_string(st.printed->from));
      AddMember(out, "printsUntil", std::to_string(st.printed->until));
      AddMember(out, "prints", PrintsToJson(st.prints));
    }
    out += "}";
  }
  out += first ? "]}\n" : "\n]}\n";
  return out;
}

std::expected<DeliveryState, Error> DeliveryState::FromJson(std::string_view text) {
  auto parsed = ParseJsonText(text);
  if (!parsed) return std::unexpected(parsed.error());
  const SuperValue& doc = *parsed;
  auto bad = [](const std::string& why) { return std::unexpected(Error{why, ErrorKind::kParse}); };
  auto version = WholeNumberMember(doc, "version", "version", kVersion, kVersion);
  if (!doc.IsObject() || !version || !*version) return bad("not a state file of version 1");
  auto list = doc.ValueByName("stations");
  if (!list || !list->IsArray()) return bad("\"stations\" must be an array");
  DeliveryState state;
  for (std::int64_t i = 0; i < list->Length(); ++i) {
    const SuperValue e = list->AsRecord(i);
    const std::string where = "\"stations\"[" + std::to_string(i) + "]";
    auto ds = Text(e, "datasource");
    auto db = Text(e, "platformDatabase");
    auto code = Text(e, "station");
    auto covered = TimeMember(e, "coveredUntil", where, false);
    if (!e.IsObject() || !ds || !db || !code || !covered || !*covered) {
      std::string why = where + " needs \"datasource\", \"platformDatabase\", \"station\" and \"coveredUntil\"";
      if (e.IsObject() && !covered) why += ": " + covered.error();
      return bad(why);
    }
    auto attempt = TimeMember(e, "lastAttempt", where, true);
    auto retry = TimeMember(e, "retryAt", where, false);
    auto due = TimeMember(e, "dueUntil", where, false);
    auto certain = TimeMember(e, "certainUntil", where, false);
    for (const NumberOrProblem* t : {&attempt, &retry, &due}) {
      if (!*t) return bad(t->error());
    }
    StationState& st = state.stations_[StationKey{*ds, *db, *code}];
    st.coveredUntil = **covered;
    st.lastAttempt = attempt->value_or(0);
    st.lastError = Text(e, "lastError");
    if (st.lastError) st.lastError = CapStateText(*st.lastError);
    st.retryAt = *retry;
    st.dueUntil = *due;
    // The parts below only add to what the station's coverage says: one
    // that is broken is dropped for this station alone, with a note, and the
    // rest of the state stands.
    auto drop = [&](const std::string& why, std::string_view what_goes) {
      state.notes_.push_back(*ds + " station " + *code + ": " + why + "; its " + std::string(what_goes) +
                             ", its coverage is kept");
    };
    if (!certain) {
      drop(certain.error(), "certain coverage is dropped");
    } else {
      st.certainUntil = *certain;
    }
    auto sweep = TimeMember(e, "lastSweep", where, false);
    if (!sweep) {
      drop(sweep.error(), "last sweep is dropped (the next pass sweeps)");
    } else {
      st.lastSweep = *sweep;
    }
    auto late_run = TimeMember(e, "lastLateRun", where, false);
    auto late_rows = WholeNumberMember(e, "lastLateRows", where + ".lastLateRows", 0, kMaxCount);
    auto late_sent = WholeNumberMember(e, "lateRowsSent", where + ".lateRowsSent", 0, kMaxCount);
    if (const auto* broken = !late_run ? &late_run : !late_rows ? &late_rows : !late_sent ? &late_sent : nullptr) {
      drop(broken->error(), "late-row counts are dropped");
    } else {
      st.lastLateRun = *late_run;
      st.lastLateRows = late_rows->value_or(0);
      st.lateRowsSent = late_sent->value_or(0);
    }
    auto resend = TimeMember(e, "lastResend", where, false);
    auto resend_rows = WholeNumberMember(e, "lastResendRows", where + ".lastResendRows", 0, kMaxCount);
    auto resent = WholeNumberMember(e, "resentRows", where + ".resentRows", 0, kMaxCount);
    if (const auto* broken = !resend ? &resend : !resend_rows ? &resend_rows : !resent ? &resent : nullptr) {
      drop(broken->error(), "resend counts are dropped");
    } else {
      st.lastResend = *resend;
      st.lastResendRows = resend_rows->value_or(0);
      st.resentRows = resent->value_or(0);
    }
    auto unreadable = WholeNumberMember(e, "unreadableTimes", where + ".unreadableTimes", 0, kMaxCount);
    if (!unreadable) {
      drop(unreadable.error(), "count of unreadable times is dropped");
    } else {
      st.unreadableTimes = unreadable->value_or(0);
    }
    auto ledger = ReadLedger(e, where);
    if (!ledger) {
      drop(ledger.error(), "ledger of delivered days is dropped");
    } else {
      st.ledger = std::move(*ledger);
    }
    // Wall seconds lie within a day of the Unix seconds of the same moment.
    auto prints_from = WholeNumberMember(e, "printsFrom", where + ".printsFrom", kEarliestStateTime - 86400,
                                         kLatestStateTime + 86400);
    auto prints_until = WholeNumberMember(e, "printsUntil", where + ".printsUntil", kEarliestStateTime - 86400,
                                          kLatestStateTime + 86400);
    auto prints = e.ValueByName("prints");
    if (!prints_from || !prints_until) {
      drop(!prints_from ? prints_from.error() : prints_until.error(), "bucket prints are dropped");
    } else if (*prints_from && *prints_until && prints) {
      auto read = PrintsFromJsonValue(*prints);
      if (!read) {
        drop(where + ".prints: " + read.error().message, "bucket prints are dropped");
      } else if (**prints_until < **prints_from) {
        drop(where + ".printsUntil lies before printsFrom", "bucket prints are dropped");
      } else {
        st.printed = PrintRange{**prints_from, **prints_until};
        st.prints = std::move(*read);
      }
    } else if (*prints_from || *prints_until || prints) {
      drop(where + " needs \"printsFrom\", \"printsUntil\" and \"prints\" together", "bucket prints are dropped");
    }
  }
  return state;
}

std::expected<DeliveryState, Error> DeliveryState::Load(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) {
    if (text.error().kind == ErrorKind::kNotFound) return DeliveryState{};
    return std::unexpected(text.error());
  }
  auto state = FromJson(*text);
  if (!state) return std::unexpected(Error{path + ": " + state.error().message, state.error().kind});
  return state;
}

std::expected<void, Error> DeliveryState::Save(const std::string& path, FileEnv& env) const {
  return WriteFileAtomically(env, path, ToJson(), kStateFileMode);
}

}  // namespace websrv
