// The delivery state file: standard JSON whatever its texts hold, texts
// capped, numbers read exactly and times kept to a sensible range, files of
// earlier versions still read, and nothing planted beside it followed.
#include "websrv/delivery/delivery_state.h"

#include <sys/stat.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fault_env.h"
#include "testing/test_io.h"
#include "utils/utf8.h"

namespace websrv {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr std::int64_t k2022 = 1650254400;  // 2022-04-18 04:00:00 UTC
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kReplacement = "\xEF\xBF\xBD";

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// What Python's json module reads from the file: per station, the station
// code and lastError as hexadecimal UTF-8, one line each, in file order. The
// file is decoded as strict UTF-8 and read by the strict reader (which
// refuses raw control characters in strings). Error: Python's complaint.
std::expected<std::vector<std::string>, std::string> ReadWithPython(const std::string& path) {
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys\n"
      "d = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"))\n"
      "for s in d[\"stations\"]: print(s[\"station\"].encode().hex(), s.get(\"lastError\", \"\").encode().hex())' " +
      path + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::unexpected("cannot start python3");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return std::unexpected("python3 refused the file: " + out);
  return testing::SplitLines(out);
}

TEST(DeliveryStateFileTest, HostileTextsRoundTripAndStandardJsonReadersTakeTheFile) {
  const struct {
    std::string station;
    std::string error;  // as kept
    std::string want;   // as read back; empty: the same
  } kCases[] = {
      {"JY01", "Error 2003 (HY000): Can't connect to MySQL server on '127.0.0.1' (111)", ""},
      {"JY'02", "quotes \" and \\ backslashes \\' \\u0041 \\U0001F600 \\", ""},
      {"JY03", "controls \x01\x07\x08\x0b\x0c\x1f\x7f\n\r\t and NUL \0 end"s, ""},
      {"站04", "non-ASCII: 中文, é, \U0001F600, U+2028 \xE2\x80\xA8", ""},
      {"JY05", "bad UTF-8: \xff\xfe \xc3 \xed\xa0\x80 end",
       "bad UTF-8: " + kReplacement + kReplacement + " " + kReplacement + " " + kReplacement + kReplacement +
           kReplacement + " end"},
      {"JY%2F06", "percent: 50%2F 100%41 %0A %zz %", ""},
      {"JY07", "Date(1650000000)", ""},
      {"JY08", "/Date(1650000000000)/", ""},
      {"JY09", "", ""},
  };
  testing::TempDir dir;
  const std::string path = dir.path() + "/websrv.state.json";
  DeliveryState state;
  for (const auto& c : kCases) {
    state.At({"pellagrove", "ARD'project", c.station}) = {
        .coveredUntil = k2022, .lastAttempt = k2022 + 1, .lastError = c.error, .retryAt = k2022 + 60,
        .dueUntil = k2022 - 3600};
  }
  ASSERT_TRUE(state.Save(path));

  auto loaded = DeliveryState::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::vector<std::string> want_python;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.station);
    const std::string want = c.want.empty() ? c.error : c.want;
    auto st = loaded->Find({"pellagrove", "ARD'project", c.station});
    ASSERT_TRUE(st);
    EXPECT_EQ(Hex(st->lastError.value_or("(none)")), Hex(want));
    EXPECT_EQ(st->coveredUntil, k2022);
    EXPECT_EQ(st->lastAttempt, k2022 + 1);
    EXPECT_EQ(st->retryAt, k2022 + 60);
    EXPECT_EQ(st->dueUntil, k2022 - 3600);
  }
  for (const auto& [key, st] : loaded->stations()) want_python.push_back(Hex(key.station) + " " + Hex(*st.lastError));
  // Written again, the loaded state gives the same file.
  EXPECT_EQ(loaded->ToJson(), testing::ReadWholeFile(path));

  auto python = ReadWithPython(path);
  ASSERT_TRUE(python) << python.error() << "\n" << testing::ReadWholeFile(path);
  EXPECT_EQ(*python, want_python);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
}

TEST(DeliveryStateFileTest, FilesOfEarlierVersionsStillLoad) {
  // As the document's compact writer wrote them: \' and \a escapes, \u with
  // capital hexadecimal digits, no dueUntil, lastAttempt 0 for a station
  // never attempted.
  const std::string text =
      R"({"version":1,"stations":[{"datasource":"pellagrove","platformDatabase":"ARDproject","station":"JY03",)"
      R"("coveredUntil":1650254400,"coveredUntilLocal":"2022-04-18 12:00:00","lastAttempt":1650254401,)"
      R"("lastError":"Can\'t connect to MySQL server on \'127.0.0.1\' (111) \u4E2D\u6587\a","retryAt":1650254460},)"
      R"({"datasource":"pellagrove","platformDatabase":"ARDproject","station":"JY05","coveredUntil":1650254400,)"
      R"("coveredUntilLocal":"2022-04-18 12:00:00","lastAttempt":0}]})";
  auto state = DeliveryState::FromJson(text);
  ASSERT_TRUE(state) << state.error().message;
  auto jy03 = state->Find({"pellagrove", "ARDproject", "JY03"});
  ASSERT_TRUE(jy03);
  EXPECT_EQ(jy03->lastError, "Can't connect to MySQL server on '127.0.0.1' (111) 中文\a");
  EXPECT_EQ(jy03->retryAt, 1650254460);
  EXPECT_EQ(jy03->dueUntil, std::nullopt);
  auto jy05 = state->Find({"pellagrove", "ARDproject", "JY05"});
  ASSERT_TRUE(jy05);
  EXPECT_EQ(jy05->lastAttempt, 0);
  EXPECT_EQ(jy05->lastError, std::nullopt);
}

TEST(DeliveryStateFileTest, LongTextsAreCutOnACharacterBoundaryWithAMark) {
  const std::string a1021(1021, 'a');
  const struct {
    std::string text;
    std::string want;
  } kCases[] = {
      {"", ""},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), a1021 + kEllipsis},
      {std::string(2 << 20, 'x'), std::string(1021, 'x') + kEllipsis},
      // 中 is three bytes: the cut never splits one.
      {std::string(1020, 'a') + "中中中", std::string(1020, 'a') + kEllipsis},
      {std::string(1018, 'a') + "中中", std::string(1018, 'a') + "中中"},
      {"\U0001F600" + std::string(1020, 'a') + "\U0001F600", "\U0001F600" + std::string(1017, 'a') + kEllipsis},
      // Bytes that are not UTF-8 count as the three bytes of U+FFFD.
      {std::string(1020, 'a') + "\xff\xff", std::string(1020, 'a') + kEllipsis},
      {std::string(1021, 'a') + "\xff", a1021 + kReplacement},
      // A capped text stays as it is.
      {a1021 + kEllipsis, a1021 + kEllipsis},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(c.text.size() > 8 ? c.text.size() - 8 : 0));
    const std::string got = CapStateText(c.text);
    EXPECT_EQ(Hex(got.substr(got.size() > 16 ? got.size() - 16 : 0)),
              Hex(c.want.substr(c.want.size() > 16 ? c.want.size() - 16 : 0)));
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_LE(got.size(), kMaxStateText);
  }

  // An upload answered with a 2 MB message for every station: the file
  // stays small, and a file that holds such a text is capped when read.
  testing::TempDir dir;
  const std::string path = dir.path() + "/websrv.state.json";
  const std::string huge = "503 Service Unavailable: " + std::string(2 << 20, 'm');
  DeliveryState state;
  for (int i = 0; i < 10; ++i) {
    state.At({"pellagrove", "ARDproject", "JY0" + std::to_string(i)}) = {
        .coveredUntil = k2022, .lastAttempt = k2022, .lastError = huge};
  }
  ASSERT_TRUE(state.Save(path));
  EXPECT_LT(fs::file_size(path), 10 * (kMaxStateText + 300));
  auto loaded = DeliveryState::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->Find({"pellagrove", "ARDproject", "JY03"})->lastError, CapStateText(huge));

  dir.Write("big.json", R"({"version":1,"stations":[{"datasource":"a","platformDatabase":"b","station":"c",)"
                        R"("coveredUntil":1650254400,"lastError":")" + huge + "\"}]}");
  auto big = DeliveryState::Load(dir.path() + "/big.json");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->Find({"a", "b", "c"})->lastError, CapStateText(huge));
}

TEST(DeliveryStateFileTest, NumbersAreExactAndTimesWithinTwoCenturies) {
  // The members of one station entry after its names; "" when it loads.
  const struct {
    const char* members;
    const char* error;
  } kCases[] = {
      {R"("coveredUntil":1797432001)", ""},
      {R"("coveredUntil":946684800,"lastAttempt":7258118400,"retryAt":946684800,"dueUntil":7258118400)", ""},
      {R"("coveredUntil":1797432000,"lastAttempt":0)", ""},
      {R"("coveredUntil":1797432000.0)",
       R"("stations"[0] needs "datasource", "platformDatabase", "station" and "coveredUntil": )"
       R"("stations"[0].coveredUntil must be a whole number from 946684800 to 7258118400)"},
      {R"("coveredUntil":1e2)", R"("stations"[0].coveredUntil must be a whole number)"},
      {R"("coveredUntil":1.797432e9)", R"("stations"[0].coveredUntil must be a whole number)"},
      {R"("coveredUntil":-9223372036854775808)", R"("stations"[0].coveredUntil must be a whole number)"},
      {R"("coveredUntil":99999999999999999999)", R"("stations"[0].coveredUntil must be a whole number)"},
      {R"("coveredUntil":946684799)", R"("stations"[0].coveredUntil must be a whole number)"},
      {R"("coveredUntil":7258118401)", R"("stations"[0].coveredUntil must be a whole number)"},
      {R"("coveredUntil":0)", R"("stations"[0].coveredUntil must be a whole number)"},
      {R"("coveredUntil":"1797432000")", R"("stations"[0].coveredUntil must be a whole number)"},
      {R"("coveredUntil":1797432000,"lastAttempt":5)",
       R"("stations"[0].lastAttempt must be a whole number from 946684800 to 7258118400, or 0)"},
      {R"("coveredUntil":1797432000,"lastAttempt":1e12)", R"("stations"[0].lastAttempt must be)"},
      {R"("coveredUntil":1797432000,"retryAt":-9223372036854775808)",
       R"("stations"[0].retryAt must be a whole number from 946684800 to 7258118400)"},
      {R"("coveredUntil":1797432000,"retryAt":null)", R"("stations"[0].retryAt must be)"},
      {R"("coveredUntil":1797432000,"dueUntil":0)", R"("stations"[0].dueUntil must be)"},
      {R"("coveredUntil":1797432000,"dueUntil":"soon")", R"("stations"[0].dueUntil must be)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.members);
    const std::string text =
        std::string(R"({"version":1,"stations":[{"datasource":"a","platformDatabase":"b","station":"c",)") +
        c.members + "}]}";
    auto state = DeliveryState::FromJson(text);
    if (*c.error == '\0') {
      ASSERT_TRUE(state) << state.error().message;
      // Read exactly: no rounding through single precision.
      auto doc_state = state->Find({"a", "b", "c"});
      ASSERT_TRUE(doc_state);
      EXPECT_THAT(text, HasSubstr("\"coveredUntil\":" + std::to_string(doc_state->coveredUntil)));
    } else {
      ASSERT_FALSE(state);
      EXPECT_THAT(state.error().message, HasSubstr(c.error));
      EXPECT_EQ(state.error().kind, ErrorKind::kParse);
    }
  }
  for (const char* version : {"1.0", "1e0", "01", "\"1\""}) {
    SCOPED_TRACE(version);
    auto state = DeliveryState::FromJson(std::string(R"({"version":)") + version + R"(,"stations":[]})");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "not a state file of version 1");
  }
}

// A broken part that only adds to a station's coverage (its bucket prints,
// its late-row counts, its last row time) is dropped for that station alone,
// with one note; its coverage and every other station stand.
TEST(DeliveryStateFileTest, ABrokenOptionalPartIsDroppedAloneAndCoverageKept) {
  const std::string kGood = R"({"datasource":"a","platformDatabase":"b","station":"OK01","coveredUntil":1797432000,)"
                            R"("printsFrom":1797400800,"printsUntil":1797432000,"prints":[[1797400800,3,"7"]]})";
  const struct {
    const char* members;  // of station BAD1, after its coveredUntil
    const char* note;     // a part of the one note
  } kCases[] = {
      {R"("printsFrom":1797400800,"printsUntil":1797432000,"prints":"[[1797400800,1]]")",
       "[1].prints: the bucket prints must be an array of [bucket,count,\"digest\"]; its bucket prints are "
       "dropped, its coverage is kept"},
      {R"("printsFrom":1797400800,"printsUntil":1797432000,"prints":[[-900,1,"5"],[-900,1,"5"]])",
       "element 1: the bucket -900 is there twice; its bucket prints are dropped"},
      {R"("printsFrom":1797400800,"printsUntil":1797432000,"prints":[[1797400800,-1,"5"]])",
       "element 0: the count must be"},
      {R"("printsFrom":1797400800,"printsUntil":1797432000,"prints":[[[1797400800],1,"5"]])",
       "element 0: the bucket must be"},
      {R"("printsFrom":1797400800,"printsUntil":1797432000,"prints":[[1797400800,9223372036854775807,"5"]])",
       "element 0: the count must be a whole number from 0 to 9007199254740992"},
      {R"("printsFrom":"soon","printsUntil":1797432000,"prints":[])", "printsFrom must be a whole number"},
      {R"("prints":[])", "needs \"printsFrom\", \"printsUntil\" and \"prints\" together"},
      {R"("printsFrom":1797432000,"printsUntil":1797400800,"prints":[])", "printsUntil lies before printsFrom"},
      {R"("lastLateRun":1797432000,"lastLateRows":"many")", "lastLateRows must be a whole number"},
      {R"("lateRowsSent":-3)", "its late-row counts are dropped"},
      {R"("lastResend":1797432000,"lastResendRows":"many")", "lastResendRows must be a whole number"},
      {R"("resentRows":-3,"lastResend":1797432000,"lastResendRows":5)", "its resend counts are dropped"},
      {R"("certainUntil":5)",
       "certainUntil must be a whole number from 946684800 to 7258118400; its certain coverage is dropped"},
      {R"("unreadableTimes":1.5)", "unreadableTimes must be a whole number"},
      {R"("ledgerFrom":"2026-02-30","ledger":[5])", "ledgerFrom must be a day \"YYYY-MM-DD\"; its ledger of delivered days is dropped"},
      {R"("ledgerFrom":"2026-02-01","ledger":[5,-1])", "ledger[1] must be a whole number from 0 to"},
      {R"("ledgerSince":20260201)", "ledgerSince must be a day"},
      {R"("ledgerRefused":[[1797400801,1]])", "ledgerRefused must be an array of [bucket, rows]"},
      {R"("lastSweep":"yesterday")", "lastSweep must be a whole number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.members);
    const std::string text = R"({"version":1,"stations":[)" + kGood +
                             R"(,{"datasource":"a","platformDatabase":"b","station":"BAD1","coveredUntil":1797430000,)" +
                             c.members + "}]}";
    auto state = DeliveryState::FromJson(text);
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_EQ(state->LoadNotes().size(), 1u);
    EXPECT_THAT(state->LoadNotes()[0], HasSubstr("a station BAD1: "));
    EXPECT_THAT(state->LoadNotes()[0], HasSubstr(c.note));
    const auto bad = state->Find({"a", "b", "BAD1"});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->coveredUntil, 1797430000);
    EXPECT_FALSE(bad->printed);
    EXPECT_EQ(bad->lateRowsSent, 0);
    EXPECT_EQ(bad->resentRows, 0);
    EXPECT_FALSE(bad->lastResend);
    const auto good = state->Find({"a", "b", "OK01"});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->coveredUntil, 1797432000);
    EXPECT_EQ(good->printed, (PrintRange{1797400800, 1797432000}));
    EXPECT_EQ(good->prints.buckets.size(), 1u);
  }
  // The ledger as the file keeps it: the days in one array from ledgerFrom.
  StationState st{.coveredUntil = 1797432000};
  st.ledger.since = 20400;
  st.ledger.until = 20402 * 86400;
  st.ledger.days = {{20400, 86400}, {20401, 7}};
  st.ledger.partial = {20401};
  // A late-rows run of the bucket 00:15 of 20402 was refused: 2 of its 4 rows.
  st.printed = PrintRange{20402 * 86400, 20402 * 86400 + 1800};
  st.prints.buckets = {{20402 * 86400 + 900, {4, 11}}};
  st.ledger.refused = {{20402 * 86400 + 900, 2}};
  DeliveryState with_ledger;
  with_ledger.At({"a", "b", "L1"}) = st;
  const std::string json = with_ledger.ToJson();
  EXPECT_THAT(json, HasSubstr(R"("ledgerSince":"2025-11-08","ledgerUntil":1762732800,"ledgerRefused":[[1762733700,2]],)"
                              R"("ledgerPartial":["2025-11-09"],"ledgerFrom":"2025-11-08","ledger":[86400,7])"));
  auto back = DeliveryState::FromJson(json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Find({"a", "b", "L1"})->ledger, st.ledger);
  EXPECT_EQ(DeliveredOnDay(*back->Find({"a", "b", "L1"}), 20402), 2);
  // A state without broken parts has no notes.
  auto clean = DeliveryState::FromJson(R"({"version":1,"stations":[)" + kGood + "]}");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->LoadNotes().empty());
}

TEST(DeliveryStateFileTest, SavingNeverWritesThroughAPlantedLink) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/websrv.state.json";
  const std::string victim = dir.Write("victim", "precious");
  fs::create_symlink(victim, path + ".tmp");
  DeliveryState state;
  state.At({"a", "b", "c"}).coveredUntil = k2022;
  ASSERT_TRUE(state.Save(path));
  EXPECT_EQ(testing::ReadWholeFile(victim), "precious");
  auto loaded = DeliveryState::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->Find({"a", "b", "c"})->coveredUntil, k2022);
}

// Two states a save goes between: a station moved on and one new.
struct OldAndNew {
  DeliveryState old_state, new_state;
  OldAndNew() {
    old_state.At({"pellagrove", "ARDproject", "JY01"}).coveredUntil = k2022;
    new_state = old_state;
    new_state.At({"pellagrove", "ARDproject", "JY01"}).coveredUntil = k2022 + 12 * 3600;
    new_state.At({"pellagrove", "ARDproject", "JY02"}).coveredUntil = k2022;
  }
  // "old" or "new" for a file's text; what else it holds, quoted.
  std::string Which(const std::optional<std::string>& text) const {
    if (text == old_state.ToJson()) return "old";
    if (text == new_state.ToJson()) return "new";
    return text ? "a third text: " + *text : "no file";
  }
};

// A save that fails at any of its steps, or that a kill cuts short there,
// leaves the state file that was, whole: after the kill it is the old state
// or the new one, never a third, and it loads as that.
TEST(DeliveryStateFileTest, AFailedOrKilledSaveLeavesTheOldStateOrTheNew) {
  using Op = testing::FaultFileEnv::Op;
  const struct {
    const char* name;
    Op op;
    bool kill;          // a kill at the operation, else it fails with EIO
    const char* error;  // how the save's error begins, before the file's name; "": saved
    const char* after;  // the state after the kill
  } kCases[] = {
      {"create fails", Op::kCreate, false, "create ", "old"},
      {"write fails", Op::kWrite, false, "write ", "old"},
      {"chmod fails", Op::kChmod, false, "chmod ", "old"},
      {"fsync fails", Op::kSync, false, "fsync ", "old"},
      {"close fails", Op::kClose, false, "close ", "old"},
      {"rename fails", Op::kRename, false, "rename ", "old"},
      {"the directory's sync fails", Op::kSyncDir, false, "", "old"},  // in place, not yet durable
      {"killed at create", Op::kCreate, true, "", "old"},
      {"killed at write", Op::kWrite, true, "", "old"},
      {"killed at fsync", Op::kSync, true, "", "old"},
      {"killed at rename", Op::kRename, true, "", "old"},
      {"killed at the directory's sync", Op::kSyncDir, true, "", "old"},
      {"killed after the save", Op::kRemove, true, "", "new"},  // a save removes nothing
  };
  const OldAndNew states;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.path() + "/websrv.state.json";
    testing::FaultFileEnv env;
    ASSERT_TRUE(states.old_state.Save(path, env));
    if (c.kill) {
      env.KillAt(c.op);
    } else {
      env.Inject({.op = c.op, .err = EIO});
    }
    auto saved = states.new_state.Save(path, env);
    SCOPED_TRACE(::testing::PrintToString(env.Operations()));
    if (*c.error == '\0') {
      EXPECT_TRUE(saved) << saved.error().message;
    } else {
      ASSERT_FALSE(saved);
      EXPECT_THAT(saved.error().message, ::testing::StartsWith(c.error + path + ".tmp-"));
      EXPECT_THAT(saved.error().message, ::testing::EndsWith(": Input/output error"));
      EXPECT_EQ(testing::ReadWholeFile(path), states.old_state.ToJson()) << "a failed save leaves the file as it was";
    }
    EXPECT_EQ(states.Which(env.Kill(path)), c.after);
    auto loaded = DeliveryState::Load(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(states.Which(loaded->ToJson()), c.after);
    EXPECT_EQ(std::vector<std::string>{"websrv.state.json"}, [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
      return names;
    }()) << "no temporary file is left";
  }
}

// The same for a kill at every operation of a save, whichever they are.
TEST(DeliveryStateFileTest, AKillAtAnyStepOfASaveLeavesTheOldStateOrTheNew) {
  using Op = testing::FaultFileEnv::Op;
  const OldAndNew states;
  int step = 0;
  for (;; ++step) {
    SCOPED_TRACE("killed at operation " + std::to_string(step));
    testing::TempDir dir;
    const std::string path = dir.path() + "/websrv.state.json";
    testing::FaultFileEnv env;
    ASSERT_TRUE(states.old_state.Save(path, env));
    env.KillAt(Op::kAny, step);
    ASSERT_TRUE(states.new_state.Save(path, env));
    SCOPED_TRACE(::testing::PrintToString(env.Operations()));
    const bool killed = env.Killed();
    const std::string after = states.Which(env.Kill(path));
    EXPECT_TRUE(after == "old" || after == "new") << after;
    if (!killed) {
      EXPECT_EQ(after, "new") << "past its last step the save is whole";
      break;
    }
    // Until the directory's sync is done, the rename may be lost.
    EXPECT_EQ(after, "old");
  }
  EXPECT_EQ(step, 7) << "create, write, chmod, fsync, close, rename and the directory's sync";
}

}  // namespace
}  // namespace websrv
