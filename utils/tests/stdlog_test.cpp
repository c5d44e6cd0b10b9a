// The standard log: headers, outputs, threads, and the escaping of outside text.
#include "utils/stdlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
      {"\"q\" \\ \x80\xff", "\"q\" \\ \x80\xff"},  // quotes, backslashes and bytes from 0x80 up are kept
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

}  // namespace
}  // namespace websrv::stdlog
