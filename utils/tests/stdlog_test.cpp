// The standard log: headers, outputs, threads, reopening its file after
// rotation, and the escaping of outside text.
#include "utils/stdlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <atomic>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace websrv::stdlog {
namespace {

// Points the standard log at a fresh temporary file and restores standard
// error, the default flags and TZ afterwards.
class StdLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/stdlog_test_XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    SetOutput(fd_);
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
  }
  void TearDown() override {
    SetOutput(2);
    SetFlags(kStdFlags);
    ::close(fd_);
    ::unlink(path_.c_str());
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::string Written() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int fd_ = -1;
  std::string path_;
  std::optional<std::string> old_tz_;
};

TEST_F(StdLogTest, StartsWithDateAndTimeOnStandardError) {
  // A fresh process has not been configured; the fixture restores the same.
  EXPECT_EQ(kStdFlags, 3);
  EXPECT_EQ(Flags(), kStdFlags);
}

TEST_F(StdLogTest, HeaderFieldsInTheLocalZone) {
  // 2022-04-18 04:00:03 UTC.
  const std::int64_t kWhen = 1650254403;
  const auto here = std::source_location::current();
  const std::string line = std::to_string(here.line());
  const struct {
    const char* tz;
    int flags;
    std::string want;
  } kCases[] = {
      {"Asia/Shanghai", kStdFlags, "2022/04/18 12:00:03 "},
      {"Asia/Shanghai", kDate | kTime | kShortFile, "2022/04/18 12:00:03 stdlog_test.cpp:" + line + ": "},
      {"Asia/Shanghai", kDate, "2022/04/18 "},
      {"Asia/Shanghai", kTime, "12:00:03 "},
      {"Asia/Shanghai", kShortFile, "stdlog_test.cpp:" + line + ": "},
      {"Asia/Shanghai", 0, ""},
      {"UTC", kStdFlags, "2022/04/18 04:00:03 "},
      {"America/New_York", kStdFlags, "2022/04/18 00:00:03 "},  // daylight saving, -4
      {"Pacific/Kiritimati", kStdFlags, "2022/04/18 18:00:03 "},
      // POSIX rules, as the C library reads them; a TZ that names no zone is UTC.
      {"CST-8", kStdFlags, "2022/04/18 12:00:03 "},
      {"EST5EDT,M3.2.0,M11.1.0", kStdFlags, "2022/04/18 00:00:03 "},
      {"<+0530>-5:30", kStdFlags, "2022/04/18 09:30:03 "},
      {"Asia/Shangai", kStdFlags, "2022/04/18 04:00:03 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " flags " + std::to_string(c.flags));
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(HeaderAt(c.flags, kWhen, here), c.want);
  }
}

TEST_F(StdLogTest, EntriesGetOneLineEnd) {
  ::setenv("TZ", "UTC", 1);
  SetFlags(0);
  Output("plain");
  Output("ends\n");
  Output("");
  Output("two\nlines");
  EXPECT_EQ(Written(), "plain\nends\n\ntwo\nlines\n");
}

TEST_F(StdLogTest, EntryInPartsIsOneEntry) {
  SetFlags(0);
  const struct {
    std::vector<std::string_view> parts;
    std::string want;
  } kCases[] = {
      {{"Submitted data:", "[1,2]"}, "Submitted data:[1,2]\n"},
      {{"a", "", "b\n"}, "ab\n"},
      {{"a\n", ""}, "a\n"},  // the last non-empty part decides the line end
      {{"", ""}, "\n"},
      {{}, "\n"},
  };
  std::string want;
  for (const auto& c : kCases) {
    if (c.parts.size() == 2) {
      OutputParts({c.parts[0], c.parts[1]});
    } else if (c.parts.size() == 3) {
      OutputParts({c.parts[0], c.parts[1], c.parts[2]});
    } else {
      OutputParts({});
    }
    want += c.want;
  }
  EXPECT_EQ(Written(), want);
  SetFlags(kShortFile);
  const int line = __LINE__ + 1;
  OutputParts({"x", "y"});
  EXPECT_EQ(Written(), want + "stdlog_test.cpp:" + std::to_string(line) + ": xy\n");
}

TEST_F(StdLogTest, LargeEntryInPartsArrivesWholeThroughAPipe) {
  // A pipe takes a few pages per write: the entry arrives in many pieces,
  // each of which must continue where the last one stopped.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  SetOutput(fds[1]);
  SetFlags(0);
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  OutputParts({"Submitted data:", big, "", big});
  SetOutput(fd_);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == "Submitted data:" + big + big + "\n") << "got " << got.size() << " bytes";
}

// An entry that ends with a file's bytes (a batch spooled to disk) arrives
// whole and as one entry wherever the log goes: a file opened for appending
// (which takes only plain writes), a plain file and a pipe (which the kernel
// can copy to).
TEST_F(StdLogTest, EntryEndingWithAFileArrivesWholeEverywhere) {
  std::FILE* spool = std::tmpfile();
  ASSERT_NE(spool, nullptr);
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(big.size(), std::fwrite(big.data(), 1, big.size(), spool));
  ASSERT_EQ(0, std::fflush(spool));
  SetFlags(0);
  for (const char* to : {"appending file", "plain file", "pipe"}) {
    SCOPED_TRACE(to);
    std::string got;
    if (std::string_view(to) == "pipe") {
      int fds[2];
      ASSERT_EQ(0, ::pipe(fds));
      SetOutput(fds[1]);
      std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      });
      Output("before");
      OutputFile("Submitted data:", fileno(spool), big.size());
      Output("after");
      SetOutput(fd_);
      ::close(fds[1]);
      reader.join();
      ::close(fds[0]);
    } else {
      const std::string path = path_ + ".to";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC |
                                              (std::string_view(to) == "plain file" ? 0 : O_APPEND), 0600);
      ASSERT_GE(fd, 0);
      SetOutput(fd);
      Output("before");
      OutputFile("Submitted data:", fileno(spool), big.size());
      Output("after");
      SetOutput(fd_);
      ::close(fd);
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      got = ss.str();
      ::unlink(path.c_str());
    }
    EXPECT_TRUE(got == "before\nSubmitted data:" + big + "\nafter\n") << "got " << got.size() << " bytes";
  }
  std::fclose(spool);
}

TEST_F(StdLogTest, EntryHeaderAtTheCallersPosition) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  SetFlags(kDate | kTime | kShortFile);
  const int line = __LINE__ + 1;
  Output("mistake:boom");
  const std::regex want(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} stdlog_test\.cpp:)" + std::to_string(line) +
                        R"(: mistake:boom\n)");
  EXPECT_TRUE(std::regex_match(Written(), want)) << Written();
}

TEST_F(StdLogTest, ConcurrentEntriesStayWhole) {
  SetFlags(kStdFlags);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines of one letter per thread: any interleaving mixes letters.
      const std::string body(300 + 97 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Output(body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Written());
  const std::regex line_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([a-z])\1*)");
  std::vector<int> per_thread(kThreads);
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    ++total;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "broken line: " << line.substr(0, 80);
    const int t = m[1].str()[0] - 'a';
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line.size(), 20u + 300 + 97 * t);
    ++per_thread[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines) << "thread " << t;
}

TEST_F(StdLogTest, FailedWritesAreIgnored) {
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  SetOutput(full);
  Output("lost");  // ENOSPC
  ::close(full);
  SetOutput(full);
  Output("lost");  // EBADF
  SetOutput(fd_);
  Output("kept");
  EXPECT_NE(Written().find("kept\n"), std::string::npos);
  EXPECT_EQ(Written().find("lost"), std::string::npos);
}

// Reads what arrives at the reading end of a pipe until every writer has
// closed it, on a thread of its own, so that no writer blocks on a full pipe.
class PipeReader {
 public:
  PipeReader() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; fds_[0] >= 0 && (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~PipeReader() { (void)Close(); }
  int fd() const { return fds_[1]; }
  // Closes the writing end and gives all that arrived.
  std::string Close() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
  std::thread reader_;
};

// JOURNAL_STREAM names standard error only when both numbers are those of
// fstat(2) of the descriptor, written as systemd writes them.
TEST(JournalStreamTest, NamesOnlyTheFileOpenAtTheDescriptor) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  struct stat st {};
  ASSERT_EQ(0, ::fstat(fds[1], &st));
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct stat other {};
  ASSERT_EQ(0, ::stat("/dev/null", &other));
  const struct {
    const char* name;
    std::optional<std::string> value;  // none: JOURNAL_STREAM unset
    bool names;
  } kCases[] = {
      {"device and inode", dev + ":" + ino, true},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"another file", std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino), false},
      {"the next inode", dev + ":" + std::to_string(st.st_ino + 1), false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"swapped", ino + ":" + dev, st.st_dev == st.st_ino},
      {"no colon", dev + ino, false},
      {"no inode", dev + ":", false},
      {"no device", ":" + ino, false},
      {"a third number", dev + ":" + ino + ":0", false},
      {"a line end after it", dev + ":" + ino + "\n", false},
      {"a space before it", " " + dev + ":" + ino, false},
      {"a sign", "+" + dev + ":" + ino, false},
      {"hexadecimal", "0x1:" + ino, false},
      {"beyond 64 bits", "184467440737095516160:" + ino, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JournalStreamNames(c.value ? c.value->c_str() : nullptr, fds[1]), c.names);
  }
  // The reading end of the same pipe is the same file; a closed descriptor is none.
  EXPECT_TRUE(JournalStreamNames((dev + ":" + ino).c_str(), fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(JournalStreamNames((dev + ":" + ino).c_str(), fds[1]));
}

// Every kind of entry the service writes, from one place, so that the
// headers of two rounds are the same.
void WriteEntriesOfEveryKind(int spool_fd, std::size_t spool_size) {
  Output("service: websrv 1.0.0 (build x), process 4242");
  Output("[proj.conf.local.cpp:0026][info]加载配置文件成功:app.config.json");
  Output("mistake:Error 1146 (42S02): Table 'q.JY13_24h_pro' doesn't exist");
  Output("op:success");
  Output("message:ok");
  OutputFile("Submitted data:", spool_fd, spool_size);
  OutputAt(Priority::kWarning, "run:quinmere start-up 2026-12-15 23:00:00..2026-12-16 12:00:00: not delivered: "
                               "station JY13: query failed: Error 1146 (42S02): ...; next retry 12:01");
  Output("run:pellagrove start-up 2026-12-15 23:00:00..2026-12-16 12:00:00: delivered; JY03 2 rows");
  OutputAt(Priority::kInfo, "run:pellagrove catch-up 2026-12-14 11:00:00..22:59:59: nothing to send");
  OutputParts({"mistake:", "quinmere: the platform refused the rows ", "for good (HTTP 400): they are given up"});
  Output("mistake:two\nlines\u001b[2J");
  Output("mistake:with its line end\n");
  OutputAt(Priority::kErr, "op:not an outcome, whatever its priority");
  Output("running: not an outcome");
  Output(" service: not at the start");
  Output("Submitted data:[{\"sjbh\":\"JY03-e\"}]");
}

TEST_F(StdLogTest, OutcomeEntriesGoToTheJournalOneLineEachAndTheFileStaysAsItIs) {
  std::FILE* spool = std::tmpfile();
  ASSERT_NE(spool, nullptr);
  const std::string batch = "[{\"sjbh\":\"JY03-e\",\"time\":1,\"f1\":\"1\",\"f2\":\"0\"}]";
  ASSERT_EQ(batch.size(), std::fwrite(batch.data(), 1, batch.size(), spool));
  ASSERT_EQ(0, std::fflush(spool));
  SetFlags(kShortFile);

  WriteEntriesOfEveryKind(fileno(spool), batch.size());
  const std::string without = Written();

  PipeReader journal;
  SetJournal(journal.fd());
  WriteEntriesOfEveryKind(fileno(spool), batch.size());
  SetJournal(-1);
  Output("mistake:after the journal was let go");
  const std::string with = Written().substr(without.size());
  const std::string copies = journal.Close();
  std::fclose(spool);

  const size_t last = with.rfind('\n', with.size() - 2) + 1;
  EXPECT_EQ(with.substr(0, last), without) << "the log file is written as without the journal";
  EXPECT_THAT(with.substr(last), ::testing::EndsWith(": mistake:after the journal was let go\n"));
  EXPECT_EQ(copies,
            "<6>service: websrv 1.0.0 (build x), process 4242\n"
            "<3>mistake:Error 1146 (42S02): Table 'q.JY13_24h_pro' doesn't exist\n"
            "<4>run:quinmere start-up 2026-12-15 23:00:00..2026-12-16 12:00:00: not delivered: station JY13: query "
            "failed: Error 1146 (42S02): ...; next retry 12:01\n"
            "<6>run:pellagrove start-up 2026-12-15 23:00:00..2026-12-16 12:00:00: delivered; JY03 2 rows\n"
            "<6>run:pellagrove catch-up 2026-12-14 11:00:00..22:59:59: nothing to send\n"
            "<3>mistake:quinmere: the platform refused the rows for good (HTTP 400): they are given up\n"
            "<3>mistake:two\\nlines\\u001b[2J\n"
            "<3>mistake:with its line end\n");
}

// Before the service points the log at its file, the log writes to standard
// error itself: its entries are not written there twice.
TEST_F(StdLogTest, NoCopyWhileTheLogWritesToTheJournalItself) {
  SetFlags(0);
  PipeReader stderr_stream;
  SetOutput(stderr_stream.fd());
  SetJournal(stderr_stream.fd());
  Output("[info]加载数据源:1,配置文件[datasource.config.json]");
  Output("mistake:said once");
  SetJournal(-1);
  SetOutput(fd_);
  EXPECT_EQ(stderr_stream.Close(), "[info]加载数据源:1,配置文件[datasource.config.json]\nmistake:said once\n");
}

// Copies of concurrent threads' entries are whole lines, in the order of
// the entries in the log.
TEST_F(StdLogTest, JournalCopiesOfConcurrentEntriesKeepTheLogsOrder) {
  SetFlags(0);
  PipeReader journal;
  SetJournal(journal.fd());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(100 + 37 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        Output((i % 2 ? "run:" : "mistake:") + std::to_string(t) + " " + std::to_string(i) + " " + body);
        Output("op:" + body);
      }
    });
  }
  for (auto& th : threads) th.join();
  SetJournal(-1);
  const std::vector<std::string> copies = [&] {
    std::vector<std::string> lines;
    std::istringstream in(journal.Close());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }();
  std::vector<std::string> outcomes;
  std::istringstream in(Written());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("run:")) outcomes.push_back("<6>" + line);
    if (line.starts_with("mistake:")) outcomes.push_back("<3>" + line);
  }
  EXPECT_EQ(outcomes.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_TRUE(copies == outcomes) << copies.size() << " copies of " << outcomes.size() << " outcome entries";
}

// Escape keeps a peer's text on one line of the log and out of the
// terminal's control sequences; every other byte stays as it came.
TEST(EscapeTest, WritesControlCharactersAsEscapesAndKeepsTheRest) {
  const struct {
    std::string text, want;
  } kCases[] = {
      {"", ""},
      {"plain 连接字符串为空", "plain 连接字符串为空"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("\0\x01\x1b[31m\x1f\x7f", 9), R"(\u0000\u0001\u001b[31m\u001f\u007f)"},
      // C1 controls as UTF-8: the next-line character, on which some readers
      // split lines, and the one-byte start of a terminal control sequence.
      {"ok\xC2\x85" "2022/04/18 12:00:03 transmission.cpp:57: op:forged",
       R"(ok\u00852022/04/18 12:00:03 transmission.cpp:57: op:forged)"},
      {"\xC2\x9B" "31m red", R"(\u009b31m red)"},
      {"\xC2\x80\xC2\x9F", R"(\u0080\u009f)"},
      // Line and paragraph separators.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"(a\u2028b\u2029c)"},
      // Their neighbours are characters like any other.
      {"\xC2\xA0\xC2\xBF\xE2\x80\xA7\xE2\x80\xAA\xE2\x81\xA8", "\xC2\xA0\xC2\xBF\xE2\x80\xA7\xE2\x80\xAA\xE2\x81\xA8"},
      // Bytes that are not UTF-8 are kept, also where they start like one of the above.
      {"\"q\" \\ \x80\xff", "\"q\" \\ \x80\xff"},
      {"\x9B\x85 cut \xC2", "\x9B\x85 cut \xC2"},
      {"cut \xE2\x80", "cut \xE2\x80"},
      {"\xE2\xC2\x85", "\xE2" R"(\u0085)"},  // a lead byte without its sequence, then U+0085
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Escape(c.text), c.want);
  }

  // No byte value survives as a control character.
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const std::string escaped = Escape(every);
  for (unsigned char c : escaped) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << static_cast<int>(c);
  // \n, \r and \t take two bytes; the other 29 below 0x20 and 0x7F take six.
  EXPECT_EQ(escaped.size(), every.size() + 3 * (2 - 1) + 30 * (6 - 1));
}

// Every character of the Basic Multilingual Plane in one text: after Escape
// no line end, separator or control character of any kind is left, and
// every other character is there as it was.
TEST(EscapeTest, NoCharacterThatEndsALineSurvives) {
  auto utf8 = [](char32_t cp) {
    std::string out;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  };
  auto escaped_form = [](char32_t cp) -> std::optional<std::string> {
    if (cp == '\n') return R"(\n)";
    if (cp == '\r') return R"(\r)";
    if (cp == '\t') return R"(\t)";
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      return std::string(buf);
    }
    return std::nullopt;
  };
  std::string text, want;
  for (char32_t cp = 0; cp <= 0xFFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // surrogates are no characters
    text += utf8(cp);
    want += escaped_form(cp).value_or(utf8(cp));
  }
  const std::string got = Escape(text);
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  for (const char* bad : {"\n", "\r", "\xC2\x85", "\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_EQ(got.find(bad), std::string::npos) << "left raw: " << testing::PrintToString(std::string(bad));
  }
}

// A peer's text is cut to 4 KiB of its escaped form, between two
// characters, and says how much more there was.
TEST(EscapeTest, CappedTextIsCutBetweenCharactersAndCountsTheRest) {
  const std::string a(4096, 'a');
  auto as = [](size_t n) { return std::string(n, 'a'); };
  const struct {
    const char* name;
    std::string text, want;
  } kCases[] = {
      {"empty", "", ""},
      {"short", "ok", "ok"},
      {"exactly 4096 bytes", a, a},
      {"4097 bytes", a + "b", a + "… (1 byte more)"},
      {"2 MiB", std::string(2 << 20, 'x'), std::string(4096, 'x') + "… (2093056 bytes more)"},
      {"a two-byte character across the cut", as(4095) + "é", as(4095) + "… (2 bytes more)"},
      {"a three-byte character across the cut", as(4094) + "数据", as(4094) + "… (6 bytes more)"},
      {"a four-byte character across the cut", as(4093) + "\xF0\x9F\x98\x80", as(4093) + "… (4 bytes more)"},
      {"a character that ends at the cut", as(4093) + "数", as(4093) + "数"},
      {"after it, the next one goes", as(4093) + "数b", as(4093) + "数… (1 byte more)"},
      // The escaped form counts: "\n" takes two bytes, "\u0001" six.
      {"an escape that ends at the cut", as(4094) + "\n", as(4094) + "\\n"},
      {"an escape across the cut", as(4095) + "\n", as(4095) + "… (2 bytes more)"},
      {"a six-byte escape across the cut", as(4092) + "\x01", as(4092) + "… (6 bytes more)"},
      {"a six-byte escape that fits", as(4090) + "\x01", as(4090) + "\\u0001"},
      {"a line separator across the cut", as(4091) + "\xE2\x80\xA8", as(4091) + "… (6 bytes more)"},
      {"escapes count in the rest", as(4096) + "\n\x1b", as(4096) + "… (8 bytes more)"},
      {"a text that grows past the cap by escaping", std::string(4096, '\n'),
       [] {
         std::string want;
         for (int i = 0; i < 2048; ++i) want += "\\n";
         return want + "… (4096 bytes more)";
       }()},
      // A byte that starts no sequence is a character of its own.
      {"bytes that are not UTF-8", as(4095) + "\xFF\xFE", as(4095) + "\xFF… (1 byte more)"},
      {"a sequence cut off in the text", as(4095) + "\xE6\x95", as(4095) + "\xE6… (1 byte more)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = EscapeCapped(c.text);
    EXPECT_TRUE(got == c.want) << got.size() << " bytes, ending "
                               << testing::PrintToString(got.substr(got.size() > 40 ? got.size() - 40 : 0));
    // What is shown is the start of Escape's text, at most the cap.
    const std::string escaped = Escape(c.text);
    const std::string shown = got == escaped ? got : got.substr(0, got.rfind("… ("));
    EXPECT_LE(shown.size(), kMaxPeerTextBytes);
    EXPECT_TRUE(escaped.starts_with(shown));
    if (shown.size() < escaped.size()) {
      EXPECT_TRUE(got.ends_with(" (" + std::to_string(escaped.size() - shown.size()) +
                                (escaped.size() - shown.size() == 1 ? " byte more)" : " bytes more)")));
    }
  }
  EXPECT_EQ(EscapeCapped("abcdef", 3), "abc… (3 bytes more)");
}

// The log's own file, given by name, in a fresh directory; standard error
// again afterwards.
class StdLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/stdlog_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    path_ = dir_ + "/cServer.log";
    SetFlags(0);
    fds_before_ = OpenFds();
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    SetOutputFile(fd, path_);
  }
  void TearDown() override {
    SetOutput(2);
    SetFlags(kStdFlags);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int OpenFds() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  }

  std::string dir_, path_;
  int fds_before_ = 0;
};

TEST_F(StdLogFileTest, ReopenAfterTheFileWasMovedWritesToAFreshFile) {
  Output("first");
  ASSERT_EQ(0, ::rename(path_.c_str(), (path_ + ".1").c_str()));
  Output("second");  // the moved file is still the one open
  const mode_t old_umask = ::umask(027);
  auto reopened = ReopenOutputFile();
  ::umask(old_umask);
  ASSERT_TRUE(reopened) << reopened.error().message;
  Output("third");
  EXPECT_EQ(Read(path_ + ".1"), "first\nsecond\n");
  EXPECT_EQ(Read(path_), "third\n");
  struct stat st {};
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "0666 less the umask";

  // A file that was not moved is appended to, not truncated.
  ASSERT_TRUE(ReopenOutputFile());
  Output("fourth");
  EXPECT_EQ(Read(path_), "third\nfourth\n");
  // Each reopen closed the file it replaced; SetOutput closes the last one.
  EXPECT_EQ(OpenFds(), fds_before_ + 1);
  SetOutput(2);
  EXPECT_EQ(OpenFds(), fds_before_);
}

TEST_F(StdLogFileTest, FailedReopenKeepsTheOldFile) {
  // The directory has gone: the file cannot be made again.
  const std::string moved = dir_ + "-moved";
  ASSERT_EQ(0, ::rename(dir_.c_str(), moved.c_str()));
  auto reopened = ReopenOutputFile();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message,
            "cannot reopen the log file \"" + path_ + "\": No such file or directory");
  Output("still logged");
  EXPECT_EQ(Read(moved + "/cServer.log"), "still logged\n");
  ASSERT_EQ(0, ::rename(moved.c_str(), dir_.c_str()));

  // A log that writes to a descriptor it was lent has no file to reopen.
  SetOutput(2);
  reopened = ReopenOutputFile();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message, "the log writes to no file of its own");
  EXPECT_EQ(OpenFds(), fds_before_);
}

// Rotation while several threads log: every entry lands whole in exactly one
// of the files, and each thread's entries keep their order within a file.
TEST_F(StdLogFileTest, RotationUnderConcurrentWritersLosesAndSplitsNothing) {
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  constexpr int kRotations = 25;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &running] {
      const std::string pad(150 + 40 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Output(std::to_string(t) + " " + std::to_string(i) + " " + pad);
      --running;
    });
  }
  int rotated = 0;
  while (rotated < kRotations) {
    const std::string to = path_ + "." + std::to_string(++rotated);
    ASSERT_EQ(0, ::rename(path_.c_str(), to.c_str()));
    auto reopened = ReopenOutputFile();
    ASSERT_TRUE(reopened) << reopened.error().message;
    if (running == 0 && rotated > 2) break;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (auto& th : threads) th.join();

  const std::regex line_re(R"(([0-9]) ([0-9]+) ([a-z]+))");
  std::map<std::pair<int, int>, int> seen;
  for (int f = 0; f <= rotated; ++f) {
    const std::string name = f == 0 ? path_ : path_ + "." + std::to_string(f);
    SCOPED_TRACE(name);
    std::istringstream in(Read(name));
    std::vector<int> last(kThreads, -1);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << "broken line: " << line.substr(0, 80);
      const int t = std::stoi(m[1]);
      const int i = std::stoi(m[2]);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(m[3].length(), static_cast<size_t>(150 + 40 * t));
      EXPECT_GT(i, last[t]) << "out of order in thread " << t;
      last[t] = i;
      ++seen[{t, i}];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << "thread " << key.first << " line " << key.second;
  EXPECT_EQ(OpenFds(), fds_before_ + 1);
}

}  // namespace
}  // namespace websrv::stdlog
